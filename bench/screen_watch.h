#pragma once
// Reads one pixel of the X server's screen (the root window) again and again
// over one connection, for a benchmark that waits for a picture to show.
// Kept apart: the X headers' macros clash with other headers.
namespace tw::bench {

class ScreenWatch {
public:
    ScreenWatch();  // opens $DISPLAY
    ~ScreenWatch();
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;

    bool open() const { return display_ != nullptr; }
    int width() const;
    int height() const;
    bool pixel(int x, int y, int& r, int& g, int& b);

private:
    void* display_ = nullptr;
};

}  // namespace tw::bench
