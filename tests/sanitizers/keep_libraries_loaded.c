/* AddressSanitizer builds only (cmake/TwHelpers.cmake links this into every
 * target): a library that is unloaded takes its global variables with it, and
 * with them LeakSanitizer's view of the blocks they held, so everything the
 * library still holds at exit is reported as leaked, at addresses no longer
 * in any module (the system's GL driver, which the windowing layer loads and
 * unloads, is one). Here dlclose() leaves every library loaded until the
 * process ends; what our own code leaks is still reported. */
#include <dlfcn.h>

int dlclose(void *handle) {
    (void)handle;
    return 0;
}
