// Reading the screen apart from the other test code: the X headers' macros
// clash with GoogleTest's and the standard library's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

#include "site_host.h"

namespace tw::shell::testing {

bool screen_region(const std::string& display, const WindowBox& box, std::vector<unsigned>& pixels) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XImage* img = XGetImage(d, DefaultRootWindow(d), box.x, box.y, static_cast<unsigned>(box.width),
                            static_cast<unsigned>(box.height), AllPlanes, ZPixmap);
    bool ok = false;
    if (img) {
        pixels.resize(static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height));
        for (int y = 0; y < box.height; ++y)
            for (int x = 0; x < box.width; ++x)
                pixels[static_cast<std::size_t>(y) * box.width + x] =
                    static_cast<unsigned>(XGetPixel(img, x, y) & 0xFFFFFF);
        XDestroyImage(img);
        ok = true;
    }
    XCloseDisplay(d);
    return ok;
}

}  // namespace tw::shell::testing
