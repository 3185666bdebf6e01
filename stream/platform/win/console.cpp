/*
 * Reports success at once and touches no stream or state.
 */
#include "platform/win/console.h"

namespace tw::win {

bool attach_parent_console() { return true; }

}  // namespace tw::win
