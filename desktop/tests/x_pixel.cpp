// Reading the screen apart from the other fixture code: the X headers' macros
// clash with GoogleTest's and the standard library's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace tw::shell::testing {

bool read_screen_pixel(const std::string& display_name, int x, int y, int& r, int& g, int& b) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d) return false;
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    bool ok = false;
    if (img) {
        const unsigned long p = XGetPixel(img, 0, 0);
        r = static_cast<int>((p >> 16) & 0xFF);
        g = static_cast<int>((p >> 8) & 0xFF);
        b = static_cast<int>(p & 0xFF);
        XDestroyImage(img);
        ok = true;
    }
    XCloseDisplay(d);
    return ok;
}

bool x_display_ready(const std::string& display_name) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

}  // namespace tw::shell::testing
