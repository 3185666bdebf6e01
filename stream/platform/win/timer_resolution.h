#pragma once
// System timer resolution. Linux timers and sleeps already resolve well below
// a millisecond, so the request succeeds without changing anything.
namespace tw::win {

// Asks for a 1 ms timer resolution for the rest of the process; always succeeds.
bool request_timer_resolution_1ms();

}  // namespace tw::win
