#pragma once
// One host of the fake service for the splash and link tests: the site or its
// mirror on a fixed loopback address, serving, answering errors, silent (a
// listener that never answers) or down. It records every request as
// "GET /path?query" and answers "/flag/<name>" with 200 once the test has
// raised that flag, so a page can wait for the test without timers.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell_fixture.h"

namespace tw::shell::testing {

class SiteHost {
public:
    enum class Mode {
        Serve,      // pages from page(), 200 for anything else
        Error500,   // every request answers 500
        BlackHole,  // connections are taken but never answered
        Down,       // nothing listens: connections are refused
    };

    SiteHost(const TestCertificate& cert, std::string address, int port, Mode mode);
    ~SiteHost();
    bool ok() const { return ok_; }

    void page(const std::string& path, const std::string& html);
    void raise(const std::string& flag);
    std::vector<std::string> requests() const;
    // Count of requests whose "GET /path?query" text equals `line`.
    int count(const std::string& line) const;
    bool wait_request(const std::string& line, int timeout_ms = kWaitMs) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    bool ok_ = false;
};

// The rectangle of an X window on the screen, through xdotool.
struct WindowBox {
    int x = 0, y = 0, width = 0, height = 0;
};
bool window_box(const std::string& display, const std::string& window_id, WindowBox& box);

// The screen's pixels in a rectangle, 0xRRGGBB row by row; false when it
// cannot be read.
bool screen_region(const std::string& display, const WindowBox& box, std::vector<unsigned>& pixels);

}  // namespace tw::shell::testing
