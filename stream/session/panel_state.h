#pragma once
// Whether an overlay panel (the session menu or the quality picker) is open,
// as the input gate sees it. The session window updates it once per turn of
// its event loop from the overlay controller; the gate reads it from the
// window thread and the pipeline thread.
#include <atomic>

namespace tw {

class PanelState {
public:
    virtual ~PanelState() = default;
    virtual bool panel_open() const = 0;
};

// The plain flag the session keeps.
class PanelOpenFlag : public PanelState {
public:
    void set(bool open) { open_.store(open, std::memory_order_release); }
    bool panel_open() const override { return open_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> open_{false};
};

}  // namespace tw
