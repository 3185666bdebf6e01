#pragma once
// Reads the player's mouse and keyboard as raw device packets on the session
// window and turns them into input records: relative motion, buttons, the
// wheel, key down and key up. Mouse records are made only while the mouse is
// in relative mode (emit_mouse); otherwise the client cursor sends absolute
// pointer events, and buttons pressed meanwhile are held back so that their
// releases do not reach the agent without the presses.
//
// handle_raw_input and the button fields run on the window's thread (the
// main thread); take_events runs on the pipeline thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "media/iinput_capture.h"
#include "platform/input/raw_input.h"
#include "transport/input_event.h"

namespace tw {

class RawInputWin : public IInputCapture {
public:
    RawInputWin();
    ~RawInputWin() override;
    RawInputWin(const RawInputWin&) = delete;
    RawInputWin& operator=(const RawInputWin&) = delete;

    bool start(rawinput::WindowHandle window) override;
    std::vector<InputEvent> take_events() override;
    void stop() override;
    std::string name() const override { return "RawInputWin"; }

    // Registers the mouse (also without focus) and the keyboard for the window.
    bool register_devices(rawinput::WindowHandle window);
    // Parses one raw input message of the window into records.
    void handle_raw_input(rawinput::Handle handle);

    bool started() const { return started_.load(std::memory_order_acquire); }
    rawinput::WindowHandle window() const { return window_; }

    // Button state, shared with the client cursor and the session's button
    // release on the window's thread (no lock).
    std::uint8_t buttons() const { return buttons_; }
    std::uint8_t held_mask() const { return held_mask_; }
    void set_held_mask(std::uint8_t mask) { held_mask_ = mask; }
    std::uint8_t last_sent_buttons() const { return last_sent_buttons_; }
    void set_last_sent_buttons(std::uint8_t b) { last_sent_buttons_ = b; }
    bool emit_mouse() const { return emit_mouse_; }
    void set_emit_mouse(bool on) { emit_mouse_ = on; }
    // The buttons the agent may see: pressed and not held back.
    std::uint8_t effective_buttons() const { return static_cast<std::uint8_t>(buttons_ & ~held_mask_); }

private:
    InputEvent next_record(InputEventType type);

    rawinput::WindowHandle window_ = nullptr;
    std::vector<InputEvent> events_;
    std::vector<InputEvent> spare_;
    std::mutex mutex_;
    std::atomic<std::uint16_t> sequence_{0};
    std::atomic<bool> started_{false};
    std::uint8_t buttons_ = 0;
    bool emit_mouse_ = true;
    std::uint8_t held_mask_ = 0;
    std::uint8_t last_sent_buttons_ = 0;
};

}  // namespace tw
