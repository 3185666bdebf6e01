#pragma once
// One pixel of the X server's screen (the root window), for tests that check
// what a program drew. Kept apart: the X headers' macros clash with GoogleTest.
namespace tw::e2e {

bool screen_pixel(int x, int y, int& r, int& g, int& b);

}  // namespace tw::e2e
