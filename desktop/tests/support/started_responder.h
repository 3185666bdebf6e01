#pragma once
// A STUN responder fake already started, for a test: nothing, and a test
// failure that says why, when it could not start.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/stun_responder_fake.h"

namespace tw::shell::testing {

inline std::unique_ptr<StunResponderFake> started_responder(const StunResponderOptions& options = {}) {
    auto fake = std::make_unique<StunResponderFake>();
    std::string error;
    if (!fake->start(options, error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return fake;
}

}  // namespace tw::shell::testing
