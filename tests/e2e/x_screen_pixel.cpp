/*
 * Reads one root window pixel over an X connection opened and closed within the call; on failure
 * it returns false and leaves r, g and b unchanged.
 */
#include "x_screen_pixel.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tw::e2e {

bool screen_pixel(int x, int y, int& r, int& g, int& b) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    const bool ok = image != nullptr;
    if (image) {
        // Taken as 0xRRGGBB: 0xE67814 gives 230, 120, 20.
        const unsigned long p = XGetPixel(image, 0, 0);
        r = static_cast<int>((p >> 16) & 0xff);
        g = static_cast<int>((p >> 8) & 0xff);
        b = static_cast<int>(p & 0xff);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return ok;
}

}  // namespace tw::e2e
