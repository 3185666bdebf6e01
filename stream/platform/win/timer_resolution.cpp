/*
 * Reports success at once and leaves the timer settings alone.
 */
#include "platform/win/timer_resolution.h"

namespace tw::win {

bool request_timer_resolution_1ms() { return true; }

}  // namespace tw::win
