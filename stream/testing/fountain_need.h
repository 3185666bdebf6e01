#pragma once
// Tests that encode or decode fountain blocks need the Wirehair library. A
// build without it (its configure warned) skips them; with CI=true, where the
// configure stops without the library, a missing one would fail them.
#include "fec/fountain.h"
#include "tests/support/need.h"

#define TW_NEED_FOUNTAIN() \
    TW_NEED(::tw::fec::fountain_built_in(), "the Wirehair library (configure with TW_WIREHAIR_SOURCE)")
