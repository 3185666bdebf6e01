// Reading the screen apart from the other fixture code: the X headers' macros
// clash with GoogleTest's and the standard library's names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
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

namespace {

// A window named by a window-type property of `owner`; 0 when there is none.
Window window_property(Display* d, Window owner, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d, owner, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &left, &data) ==
            Success &&
        data && type == XA_WINDOW && format == 32 && count == 1)
        w = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return w;
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

// The name a window manager gives itself: the root window names its check
// window, which names itself back and carries the manager's name.
std::string x_window_manager_name(const std::string& display_name) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d) return "";
    // The check window may go away between two reads: an error then only means "not yet".
    auto* previous = XSetErrorHandler(ignore_x_error);
    std::string name;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const Window w = window_property(d, DefaultRootWindow(d), check);
    if (w && window_property(d, w, check) == w) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 64, False,
                               XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &left, &data) == Success &&
            data && format == 8)
            name.assign(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
    }
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return name;
}

}  // namespace tw::shell::testing
