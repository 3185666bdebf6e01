#pragma once
// The page files compiled into the shell (generated at build time).
#include <vector>

#include "platform/app_context.h"

namespace tw::shell {

std::vector<EmbeddedAsset> embedded_pages();

}  // namespace tw::shell
