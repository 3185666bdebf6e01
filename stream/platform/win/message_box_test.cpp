/*
 * Checks when a display counts as present and where a message goes without one. The tests change
 * the process environment through EnvVar objects, which put the old values back at the end of each
 * test. Where a message is shown, standard error is captured around the call and its text is
 * checked.
 */
#include "platform/win/message_box.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace tw::win {
namespace {

// Restores one environment variable when it goes out of scope. The old value is copied, because
// setenv may invalidate what getenv returned, and the optional tells an absent variable from an
// empty one. Only the pointer to the name is kept, so the name must outlive the object.
class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* v = getenv(name)) old_ = v;
    }
    ~EnvVar() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    void set(const char* v) { v ? setenv(name_, v, 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MessageBox, DisplayDetection) {
    EnvVar display("DISPLAY"), wayland("WAYLAND_DISPLAY"), driver("SDL_VIDEODRIVER");
    display.set(nullptr);
    wayland.set(nullptr);
    driver.set(nullptr);
    EXPECT_FALSE(display_available());
    display.set("");
    EXPECT_FALSE(display_available());
    display.set(":7");
    EXPECT_TRUE(display_available());
    driver.set("offscreen");
    EXPECT_FALSE(display_available());
    driver.set("dummy");
    EXPECT_FALSE(display_available());
    driver.set("x11");
    EXPECT_TRUE(display_available());
    display.set(nullptr);
    // Either display variable is enough without the other.
    wayland.set("wayland-0");
    EXPECT_TRUE(display_available());
}

TEST(MessageBox, HeadlessGoesToStandardError) {
    EnvVar display("DISPLAY"), wayland("WAYLAND_DISPLAY");
    display.set(nullptr);
    wayland.set(nullptr);
    testing::internal::CaptureStderr();
    const auto shown = show_message_box(MessageBoxIcon::Information, "Tarnwhistle", "line one\n\nline two");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown, MessageBoxShown::OnStandardError);
    EXPECT_EQ(err, "Tarnwhistle: line one\n\nline two\n");
}

TEST(MessageBox, UnreachableDisplayFallsBackToStandardError) {
    // A display is named but no server answers there: the box fails, the text still reaches a person.
    EnvVar display("DISPLAY"), wayland("WAYLAND_DISPLAY"), driver("SDL_VIDEODRIVER");
    display.set(":4242");
    wayland.set(nullptr);
    driver.set(nullptr);
    testing::internal::CaptureStderr();
    const auto shown = show_message_box(MessageBoxIcon::Error, "T", "x");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown, MessageBoxShown::OnStandardError);
    // The text is searched for and not compared whole, so other output on standard error does no
    // harm.
    EXPECT_NE(err.find("T: x\n"), std::string::npos);
}

}  // namespace
}  // namespace tw::win
