#pragma once
// The page files compiled into the shell (generated at build time).
#include <vector>

#include "platform/app_context.h"

namespace tw::shell {

std::vector<EmbeddedAsset> embedded_pages();
// The program's icons (desktop/icons), Brotli-compressed like the pages.
std::vector<EmbeddedAsset> embedded_icons();

}  // namespace tw::shell
