/*
 * Each reading fetches a fresh 1x1 image of the root window over the constructor's connection;
 * without one, sizes are 0 and readings fail.
 */
#include "screen_watch.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tw::bench {

ScreenWatch::ScreenWatch() : display_(XOpenDisplay(nullptr)) {}

ScreenWatch::~ScreenWatch() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

int ScreenWatch::width() const {
    auto* d = static_cast<Display*>(display_);
    return d ? DisplayWidth(d, DefaultScreen(d)) : 0;
}

int ScreenWatch::height() const {
    auto* d = static_cast<Display*>(display_);
    return d ? DisplayHeight(d, DefaultScreen(d)) : 0;
}

bool ScreenWatch::pixel(int x, int y, int& r, int& g, int& b) {
    auto* d = static_cast<Display*>(display_);
    if (!d) return false;
    // The point must lie on the screen: otherwise the server raises BadMatch, and Xlib's default
    // handler ends the process.
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long p = XGetPixel(image, 0, 0);
    // Assumes 8-bit channels with red highest: 0x28AADC gives 40, 170, 220.
    r = static_cast<int>((p >> 16) & 0xff);
    g = static_cast<int>((p >> 8) & 0xff);
    b = static_cast<int>(p & 0xff);
    XDestroyImage(image);
    return true;
}

}  // namespace tw::bench
