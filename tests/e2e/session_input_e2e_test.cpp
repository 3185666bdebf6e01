// The player's keyboard and mouse in a whole session of the real engine: the agent
// simulator program holds the control connection, xdotool types into the
// session window on the X server, and the agent's input port (this test's
// receiver, keyed with the input key the program printed) opens the sealed
// datagrams.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "engine_rig.h"
#include "program.h"
#include "sim/agent/input_receiver.h"

namespace tw {
namespace {

using e2e::base64_decode;
using e2e::eventually;
using e2e::Program;
using e2e::xdotool;

using namespace std::chrono_literals;

TEST(SessionInputE2E, TypedKeysReachTheAgentAsSealedDatagrams) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "run under xvfb-run";
    e2e::TempDir home;

    Program agent(TW_SIM_AGENT_PROGRAM, {"--control-port", "0"}, {});
    const std::string control_port = agent.value_of("control_port");
    ASSERT_FALSE(control_port.empty()) << "the agent program did not start";
    const std::vector<std::uint8_t> key = base64_decode(agent.value_of("input_key"));
    ASSERT_EQ(key.size(), 32u);
    std::array<std::uint8_t, 32> input_key{};
    std::copy(key.begin(), key.end(), input_key.begin());
    sim::InputReceiver receiver(input_key);
    ASSERT_TRUE(receiver.start());

    const char* xauthority = std::getenv("XAUTHORITY");
    const std::vector<std::string> env = {
        std::string("DISPLAY=") + display, std::string("XAUTHORITY=") + (xauthority ? xauthority : ""), "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config",
        "XDG_DATA_HOME=" + home.path() + "/data", "XDG_CACHE_HOME=" + home.path() + "/cache",
        "XDG_RUNTIME_DIR=" + home.path(), "SDL_AUDIODRIVER=dummy", "PATH=/usr/bin:/bin"};
    Program engine(TW_ENGINE_PATH,
                   {"--host", "127.0.0.1", "--token", "e2e-token", "--port", control_port, "--input",
                    std::to_string(receiver.port()), "--no-audio", "--width", "640", "--height", "360"},
                   env, home.path() + "/engine.out");
    // What the engine said, when something below fails.
    struct ShowLog {
        std::string path;
        ~ShowLog() {
            if (::testing::Test::HasFailure()) std::fprintf(stderr, "engine output:\n%s\n", e2e::read_file(path).c_str());
        }
    } show_log{home.path() + "/engine.out"};

    // The running session's link statistics arrive on the input port.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : receiver.events())
            if (r.type == 8) return true;
        return false;
    }, 30s)) << "no link statistics from the engine";

    std::string window;
    ASSERT_TRUE(eventually([&] {
        window = xdotool("search --name \"Tarn Whistle\"");
        return !window.empty();
    }, 30s)) << "no session window";
    window = window.substr(0, window.find('\n'));
    xdotool("windowactivate --sync " + window);
    xdotool("windowfocus --sync " + window);
    xdotool("key --window " + window + " --delay 30 a Right");

    const auto key_records = [&](std::uint8_t type, std::uint16_t vk) {
        std::size_t n = 0;
        for (const auto& r : receiver.events())
            if (r.type == type && r.virtual_key == vk) ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return key_records(4, 0x27) >= 2; }, 30s))
        << "typed keys never reached the agent";
    EXPECT_GE(key_records(3, 0x41), 2u) << "A pressed, twice";
    EXPECT_GE(key_records(4, 0x41), 2u) << "A released";
    for (const auto& r : receiver.events()) {
        if (r.type != 3 || r.virtual_key != 0x27) continue;
        EXPECT_EQ(r.scan, 0x4D);
        EXPECT_EQ(r.key_flags & 2, 2) << "the right arrow is extended";
    }

    // A click captures the mouse for the game; the button reaches the agent.
    xdotool("mousemove --window " + window + " 200 150");
    xdotool("click --window " + window + " 1");
    const auto buttons = [&](std::uint8_t mask) {
        std::size_t n = 0;
        for (const auto& r : receiver.events())
            if (r.type == 1 && r.buttons == mask) ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return buttons(1) >= 2 && buttons(0) >= 2; }, 30s))
        << "left button press and release: " << buttons(1) << " and " << buttons(0);
    EXPECT_EQ(receiver.rejected(), 0u);

    EXPECT_TRUE(engine.running());
    // The session ends on SIGTERM with code 0, after the exit-time checks of a
    // sanitizer build (a report ends it otherwise).
    EXPECT_EQ(engine.stop(20s), 0) << "the engine did not end with code 0 within 20 s of SIGTERM";
    agent.stop(5s);
    receiver.stop();
}

}  // namespace
}  // namespace tw
