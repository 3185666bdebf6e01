/*
 * Tests the chain of window procedures, raw input delivery and window properties on a hidden SDL
 * window. push_key and inject_packet feed the two kinds of message, and the procedures write to
 * the log behind g_seen, so a test can compare the order of calls. second_proc passes each message
 * to g_previous_of_second, which the tests fill with what set_window_proc returned. Messages are
 * handled inside the call that sends them, so the log is checked without pumping events.
 */
#include "platform/win/window_proc.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

namespace tw::win {
namespace {

struct Seen {
    std::vector<std::string> log;
};
// A WindowProc is a plain function pointer with no context argument, so the procedures reach the
// fixture through globals. Null switches the logging off.
Seen* g_seen = nullptr;
WindowProc g_previous_of_second = nullptr;

std::intptr_t first_proc(SDL_Window*, const WindowMessage& m) {
    if (g_seen) g_seen->log.push_back(m.kind == MessageKind::Event ? "first:event" : "first:input");
    return 7;
}

std::intptr_t second_proc(SDL_Window* w, const WindowMessage& m) {
    if (g_seen) {
        if (m.kind == MessageKind::Input) {
            // The packet can be read while the message is being handled.
            rawinput::Packet p;
            std::uint32_t size = sizeof(p);
            const auto got = rawinput::get_data(m.input, rawinput::kCommandInput, &p, &size,
                                                sizeof(rawinput::PacketHeader));
            // A good read returns the size of the header plus the keyboard part, not of the whole
            // Packet, and the key must be the 0x41 that the test injects.
            g_seen->log.push_back(got == sizeof(rawinput::PacketHeader) + sizeof(rawinput::KeyboardPacket) &&
                                          p.data.keyboard.virtual_key == 0x41
                                      ? "second:input A"
                                      : "second:input ?");
        } else {
            g_seen->log.push_back(m.event->type == SDL_KEYDOWN ? "second:keydown" : "second:event");
        }
    }
    // Adding 1 shows that the result came back through this procedure and not straight from the
    // one before it.
    return call_window_proc(g_previous_of_second, w, m) + 1;
}

class WindowProcTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
        window_ = SDL_CreateWindow("t", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        g_seen = &seen_;
    }
    void TearDown() override {
        // Logging stops first, since destroying a window can raise events. The procedure is then
        // removed while the window still exists, so the registry keeps no pointer to a destroyed
        // window.
        g_seen = nullptr;
        set_window_proc(window_, nullptr);
        // window_ is null when SetUp failed before creating it; set_window_proc refuses null, and
        // the destroy is skipped.
        if (window_) SDL_DestroyWindow(window_);
        SDL_Quit();
    }

    void push_key() {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        // The id routes the event: with 0 the watch would treat it as an event of no window.
        e.key.windowID = SDL_GetWindowID(window_);
        e.key.keysym.sym = SDLK_a;
        e.key.keysym.scancode = SDL_SCANCODE_A;
        // SDL runs event watches inside SDL_PushEvent, so the procedures are done when it returns.
        SDL_PushEvent(&e);
    }

    SDL_Window* window_ = nullptr;
    Seen seen_;
};

TEST_F(WindowProcTest, SubclassSeesEventsAndHandsThemOn) {
    bool ok = false;
    EXPECT_EQ(set_window_proc(window_, first_proc, &ok), nullptr);
    EXPECT_TRUE(ok);
    g_previous_of_second = set_window_proc(window_, second_proc);
    EXPECT_EQ(g_previous_of_second, &first_proc);
    EXPECT_EQ(window_proc(window_), &second_proc);

    push_key();
    // second_proc logs before it hands the event on, so the procedure it replaced comes after it.
    EXPECT_EQ(seen_.log, (std::vector<std::string>{"second:keydown", "first:event"}));

    // An event of no window reaches no procedure.
    seen_.log.clear();
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_TRUE(seen_.log.empty());

    // Restoring the procedure it replaced, then the default: nothing more arrives.
    EXPECT_EQ(set_window_proc(window_, g_previous_of_second), &second_proc);
    seen_.log.clear();
    push_key();
    EXPECT_EQ(seen_.log, (std::vector<std::string>{"first:event"}));
    EXPECT_EQ(set_window_proc(window_, nullptr), &first_proc);
    seen_.log.clear();
    push_key();
    EXPECT_TRUE(seen_.log.empty());
    // The default procedure is reported as null, the same as for a window that never had another.
    EXPECT_EQ(window_proc(window_), nullptr);
}

TEST_F(WindowProcTest, RawInputArrivesAsInputMessage) {
    const rawinput::DeviceRegistration keyboard{rawinput::kUsagePageGenericDesktop, rawinput::kUsageKeyboard, 0,
                                                window_};
    ASSERT_TRUE(rawinput::register_devices(&keyboard, 1));
    g_previous_of_second = set_window_proc(window_, second_proc);
    rawinput::Packet p;
    p.header.type = rawinput::kTypeKeyboard;
    // The size covers the header and the keyboard part, the same sum that second_proc checks.
    p.header.size = sizeof(rawinput::PacketHeader) + sizeof(rawinput::KeyboardPacket);
    p.data.keyboard.virtual_key = 0x41;
    p.data.keyboard.make_code = 0x1e;
    p.data.keyboard.message = 0x100;
    rawinput::testing::inject_packet(window_, p);
    EXPECT_EQ(seen_.log, (std::vector<std::string>{"second:input A"}));

    // Back on the default procedure the window gets no input messages.
    set_window_proc(window_, nullptr);
    seen_.log.clear();
    rawinput::testing::inject_packet(window_, p);
    EXPECT_TRUE(seen_.log.empty());
    // The removal names the same usage page and usage as the registration, but no window.
    const rawinput::DeviceRegistration remove{rawinput::kUsagePageGenericDesktop, rawinput::kUsageKeyboard,
                                              rawinput::kRegisterRemove, nullptr};
    rawinput::register_devices(&remove, 1);
}

TEST_F(WindowProcTest, ResultOfTheChainIsReturned) {
    set_window_proc(window_, first_proc);
    g_previous_of_second = set_window_proc(window_, second_proc);
    WindowMessage m;
    SDL_Event e{};
    // No window id is needed, since the procedure is called directly and the watch is not
    // involved.
    e.type = SDL_WINDOWEVENT;
    m.event = &e;
    // first_proc returns 7 and second_proc adds 1, which makes 8; a null procedure runs the
    // default, which returns 0.
    EXPECT_EQ(call_window_proc(window_proc(window_), window_, m), 8);
    EXPECT_EQ(call_window_proc(nullptr, window_, m), 0);
}

TEST_F(WindowProcTest, NullWindowIsRefused) {
    // Starts as true so that the check below proves the call cleared it.
    bool ok = true;
    EXPECT_EQ(set_window_proc(nullptr, first_proc, &ok), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(window_proc(nullptr), nullptr);
}

TEST_F(WindowProcTest, PropertiesAreKeptByName) {
    int a = 1, b = 2;
    EXPECT_EQ(get_window_property(window_, "Tarnwhistle_LauncherCtx"), nullptr);
    EXPECT_TRUE(set_window_property(window_, "Tarnwhistle_LauncherCtx", &a));
    EXPECT_TRUE(set_window_property(window_, "other", &b));
    EXPECT_EQ(get_window_property(window_, "Tarnwhistle_LauncherCtx"), &a);
    // The first removal returns the stored pointer and the second finds nothing, while the
    // property under the other name stays.
    EXPECT_EQ(remove_window_property(window_, "Tarnwhistle_LauncherCtx"), &a);
    EXPECT_EQ(get_window_property(window_, "Tarnwhistle_LauncherCtx"), nullptr);
    EXPECT_EQ(remove_window_property(window_, "Tarnwhistle_LauncherCtx"), nullptr);
    EXPECT_EQ(get_window_property(window_, "other"), &b);
    EXPECT_FALSE(set_window_property(nullptr, "x", &a));
    EXPECT_FALSE(set_window_property(window_, "x", nullptr));
}

}  // namespace
}  // namespace tw::win
