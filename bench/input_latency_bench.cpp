// Time from an SDL input event to the send call of its datagram, through the
// whole client path: SDL's event queue and watch, the raw input layer, the
// capture, the panel gate and the sealing in the input sender. The first
// path the sender tries stands in for the socket and notes the moment.
// Target: median and 95th percentile under 1 ms.
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "media/raw_input_win.h"
#include "session/input_gate.h"
#include "transport/input_sender.h"

namespace {

using Clock = std::chrono::steady_clock;

// The order of the members matters: `sender` is built on `io`, and `gate` keeps working with
// `panel`, so each comes after what it needs. Nothing here runs `io`, so a sample exists only if
// the datagram goes out within the call that delivers the event.
struct Path {
    asio::io_context io;
    tw::InputSender sender{io};
    tw::RawInputWin capture;
    tw::PanelOpenFlag panel;
    tw::InputGate gate{&panel};
    SDL_Window* window = nullptr;
    // Meaningful only while `sent` is true; run() clears that flag before each event.
    Clock::time_point first_send{};
    bool sent = false;

    bool open() {
        // The last argument 0 keeps a video driver already chosen in the environment.
        setenv("SDL_VIDEODRIVER", "offscreen", 0);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
        window = SDL_CreateWindow("bench", 0, 0, 640, 480, SDL_WINDOW_SHOWN);
        if (window == nullptr) return false;
        // Carries one raw input message through the whole chain: the capture turns it into events,
        // the gate edits that list in place, and whatever is left is sent. An empty list causes no
        // send and so no sample.
        tw::rawinput::set_message_handler(window, [this](tw::rawinput::Handle h) {
            capture.handle_raw_input(h);
            auto events = capture.take_events();
            gate.filter(events);
            if (!events.empty()) sender.send_events(events);
        });
        if (!capture.start(window)) return false;
        if (!sender.connect("127.0.0.1", 9)) return false;
        std::uint8_t key[32] = {7};
        sender.set_key(key, sizeof key);
        // Notes the time of the first datagram only, so further datagrams for the same event do
        // not move the end point. Returning true reports the datagram as taken.
        sender.set_relay_path([this](const std::uint8_t*, std::size_t) {
            if (!sent) {
                first_send = Clock::now();
                sent = true;
            }
            return true;
        });
        return true;
    }
    // The handler captures this object, so it is removed while the window still exists and before
    // the members go away. SDL_Quit comes last because the window must be destroyed first.
    ~Path() {
        capture.stop();
        if (window != nullptr) {
            tw::rawinput::set_message_handler(window, nullptr);
            SDL_DestroyWindow(window);
        }
        SDL_Quit();
    }
};

void report(benchmark::State& state, std::vector<double>& latencies_us) {
    if (latencies_us.empty()) return;
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p95_us"] = latencies_us[(latencies_us.size() * 95) / 100];
    state.counters["max_us"] = latencies_us.back();
    // Only the 95th percentile decides the label, and exactly 1000 us already counts as missed.
    state.SetLabel(latencies_us[(latencies_us.size() * 95) / 100] < 1000.0 ? "p95 under 1 ms (target met)"
                                                                            : "p95 over 1 ms (target missed)");
}

template <typename MakeEvent>
void run(benchmark::State& state, MakeEvent make) {
    spdlog::set_level(spdlog::level::warn);
    Path path;
    if (!path.open()) {
        state.SkipWithError("no SDL window");
        return;
    }
    std::vector<double> latencies;
    // Room for 65536 samples up front, so the vector does not reallocate between events until
    // then.
    latencies.reserve(1 << 16);
    std::uint64_t n = 0;
    for (auto _ : state) {
        SDL_Event e = make(path, n++);
        path.sent = false;
        const auto start = Clock::now();
        // SDL calls its event watches on the pushing thread before SDL_PushEvent returns. That is
        // why `sent` can be checked right afterwards without waiting.
        SDL_PushEvent(&e);
        if (path.sent) latencies.push_back(std::chrono::duration<double, std::micro>(path.first_send - start).count());
        // Nothing polls the queue here, so it is emptied after each event to keep it from filling
        // up. This falls outside the sampled span but inside the benchmark's own loop time.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    report(state, latencies);
}

void BM_KeyEventToSend(benchmark::State& state) {
    run(state, [](Path& p, std::uint64_t n) {
        SDL_Event e{};
        // Alternates press and release (n = 0 down, n = 1 up), so the key is never pressed twice
        // in a row.
        e.type = (n % 2 == 0) ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = SDL_GetWindowID(p.window);
        e.key.keysym.scancode = SDL_SCANCODE_RCTRL;
        return e;
    });
}

void BM_MouseMotionToSend(benchmark::State& state) {
    run(state, [](Path& p, std::uint64_t n) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(p.window);
        // Cycles through 1 to 7 (n = 6 gives 7, n = 7 gives 1 again), so no event has zero
        // movement.
        e.motion.xrel = static_cast<Sint32>(n % 7) + 1;
        e.motion.yrel = -2;
        return e;
    });
}

BENCHMARK(BM_KeyEventToSend);
BENCHMARK(BM_MouseMotionToSend);

}  // namespace

BENCHMARK_MAIN();
