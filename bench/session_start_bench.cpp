// The start of a session as a new user sees it: the time from the engine's
// exec to the moment the screen's centre shows the agent's picture. The real
// tarnwhistle-stream runs in direct mode against the agent simulator program
// on loopback, which sends a solid picture; the X server's screen is read
// every 2 ms. Per resolution (1280x720 at 30 fps, 1920x1080 at 60 fps) the
// median and the maximum over the runs, next to the targets (0.5 s and 0.7 s),
// and whether the start went without a glitch: no decode queue overflow and
// no keyframe request beyond the initial one in the session's first 3 s.
//
// Everything runs in a private network namespace (stun_network.h), in two
// cases: "stun_answered", the start a player with a working connection sees,
// where the engine's built-in STUN servers answer after a fixed internet
// round trip (the targets apply to it), and "no_network", where they never
// answer and each media socket's STUN budget runs out.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench_session_start
//   ... --benchmark_filter=no_network      one case only
//
// TW_START_RUNS sets the runs per resolution (default 5), TW_START_STUN_RTT_MS
// the STUN servers' round trip (default 20 ms); TW_START_KEEP_LOG=FILE appends
// each run's engine log to FILE, after a line with the moments of the exec and
// of the picture seen, in the log's clock. On a shared, busy machine the
// figures move with the load: report them with it.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "engine_child.h"
#include "screen_watch.h"
#include "session/stun_servers.h"
#include "stun_network.h"
#include "tests/support/free_port.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The agent's colour, and how far a channel may be off after YUV and back.
constexpr int kRed = 40, kGreen = 170, kBlue = 220, kTolerance = 24;
constexpr auto kGlitchWindow = 3s;

bool is_picture(int r, int g, int b) {
    return std::abs(r - kRed) <= kTolerance && std::abs(g - kGreen) <= kTolerance && std::abs(b - kBlue) <= kTolerance;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Runs {
    std::vector<double> seconds;
    std::size_t glitches = 0;  // runs with a queue overflow or an extra keyframe request
    std::size_t missed = 0;    // runs in which the picture never showed
};

std::map<std::string, Runs>& results() {
    static std::map<std::string, Runs> r;
    return r;
}

// "16:33:24.077" in local time, as the engine's log writes its times.
std::string wall_text(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long long>(ms));
    return text;
}

int env_int(const char* name, int fallback, int low, int high) {
    const char* v = std::getenv(name);
    return std::clamp(v != nullptr && *v != '\0' ? std::atoi(v) : fallback, low, high);
}

int runs_per_resolution() { return env_int("TW_START_RUNS", 5, 1, 100); }

std::chrono::milliseconds stun_round_trip() {
    return std::chrono::milliseconds(env_int("TW_START_STUN_RTT_MS", 20, 0, 1000));
}

const char* case_name(tw::bench::StunReach reach) {
    return reach == tw::bench::StunReach::answered ? "stun answered" : "no network";
}

void BM_ExecToFirstPicture(benchmark::State& state, tw::bench::StunReach reach) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const int fps = static_cast<int>(state.range(2));
    const char* display = std::getenv("DISPLAY");
    if (!display) return state.SkipWithError("needs an X display (run under xvfb-run)");
    // One connection for the whole run: an X server started without -noreset
    // resets when its last client leaves, and a connection opened during that
    // reset (between two cases) is refused.
    static tw::bench::ScreenWatch screen;
    if (!screen.open()) return state.SkipWithError("cannot open the X display");
    const int cx = screen.width() / 2, cy = screen.height() / 2;
    tw::bench::StunAnswers stun;
    std::string stun_error;
    if (!stun.start(reach, stun_round_trip(), stun_error)) return state.SkipWithError(stun_error.c_str());
    const std::string label = std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(fps) + " " +
                              case_name(reach);
    Runs& runs = results()[label];

    for (auto _ : state) {
        const std::uint16_t port = tw::test::free_udp_port();
        const std::uint16_t video = tw::bench::video_port_with_agent_ports();
        if (port == 0 || video == 0) return state.SkipWithError("no free ports");
        tw::e2e::TempDir dir;
        const std::string record = dir.path() + "/agent-control.txt";
        tw::e2e::ChildOptions a;
        a.args = {TW_SIM_AGENT_PROGRAM,
                  "--control-port", std::to_string(port),
                  "--video-picture", "solid:" + std::to_string(kRed) + "," + std::to_string(kGreen) + "," +
                                         std::to_string(kBlue),
                  "--video-size", std::to_string(width) + "x" + std::to_string(height),
                  "--video-fps", std::to_string(fps),
                  "--video-media-port", std::to_string(video + 4),
                  "--audio-media-port", std::to_string(video + 5),
                  "--record", record};
        a.env = {{"PATH", "/usr/bin:/bin"}};
        tw::e2e::Child agent(a);
        if (!agent.start()) return state.SkipWithError("agent");
        // A real agent streams already when a player connects: wait until the
        // simulator has listened, encoded its clip and bound its media ports
        // (it prints its control port last).
        const auto ready_by = Clock::now() + 60s;
        while (agent.out_so_far().find("control_port=") == std::string::npos && Clock::now() < ready_by)
            std::this_thread::sleep_for(20ms);
        if (Clock::now() >= ready_by) return state.SkipWithError("the agent simulator did not get ready");

        int r = 0, g = 0, b = 0;
        if (screen.pixel(cx, cy, r, g, b) && is_picture(r, g, b))
            return state.SkipWithError("the screen's centre shows the colour before the engine runs");

        tw::e2e::ChildOptions e = tw::bench::direct_engine(
            display, dir.path(), port, video,
            {"--width", std::to_string(width), "--height", std::to_string(height), "--fps", std::to_string(fps)});
        tw::e2e::Child engine(e);
        const std::size_t stun_before = stun.requests();
        const auto exec_at = Clock::now();
        const auto exec_wall = std::chrono::system_clock::now();
        if (!engine.start()) return state.SkipWithError("engine");
        double shown_s = -1;
        const auto give_up = exec_at + 15s;
        while (Clock::now() < give_up) {
            if (screen.pixel(cx, cy, r, g, b) && is_picture(r, g, b)) {
                shown_s = std::chrono::duration<double>(Clock::now() - exec_at).count();
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        // The first seconds of the session, for its glitches.
        std::this_thread::sleep_until(std::max(Clock::now(), exec_at + 1s + kGlitchWindow));
        const std::string log = tw::e2e::read_file(dir.path() + "/launcher.log");
        const std::string control = tw::e2e::read_file(record);
        if (const char* keep = std::getenv("TW_START_KEEP_LOG"); keep != nullptr && *keep != '\0') {
            // The bench's two moments in the log's own clock, to read the engine's steps against.
            const auto seen_wall = exec_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                   std::chrono::duration<double>(std::max(shown_s, 0.0)));
            std::ofstream(keep, std::ios::app) << "[bench] exec at " << wall_text(exec_wall) << ", picture seen at "
                                               << (shown_s < 0 ? std::string("never") : wall_text(seen_wall)) << "\n"
                                               << log;
        }
        kill(engine.pid(), SIGTERM);
        engine.wait(30000);
        kill(agent.pid(), SIGTERM);
        agent.wait(10000);

        const std::size_t overflows = count(log, "decode queue bound hit");
        const std::size_t recovery_requests = count(log, "waiting for IDR — request #");
        const std::size_t control_requests = count(control, "request_idr");
        const std::size_t extra_requests = recovery_requests + (control_requests > 1 ? control_requests - 1 : 0);
        if (shown_s < 0) {
            ++runs.missed;
        } else {
            runs.seconds.push_back(shown_s);
        }
        if (overflows > 0 || extra_requests > 0) ++runs.glitches;
        state.counters["first_picture_s"] = shown_s;
        state.counters["queue_overflows"] = static_cast<double>(overflows);
        state.counters["extra_keyframe_requests"] = static_cast<double>(extra_requests);
        std::printf("%s: first picture %.3f s after exec; %zu queue overflow(s), %zu keyframe request(s) beyond the "
                    "initial one; %zu STUN request(s) reached the servers\n",
                    label.c_str(), shown_s, overflows, extra_requests, stun.requests() - stun_before);
        std::fflush(stdout);
    }
}
BENCHMARK_CAPTURE(BM_ExecToFirstPicture, stun_answered, tw::bench::StunReach::answered)
    ->Args({1280, 720, 30})
    ->Args({1920, 1080, 60})
    ->Iterations(runs_per_resolution())
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ExecToFirstPicture, no_network, tw::bench::StunReach::unanswered)
    ->Args({1280, 720, 30})
    ->Args({1920, 1080, 60})
    ->Iterations(runs_per_resolution())
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

void print_summary() {
    std::printf("\nExec to the first picture on the screen (s), load average %.1f on %u cores\n", load_average(),
                std::thread::hardware_concurrency());
    std::printf("  stun answered: the engine's built-in STUN servers answer on loopback after %lld ms, an assumed\n"
                "                 internet round trip (the start a player with a working connection sees)\n"
                "  no network:    their names do not resolve and their address never answers (this machine\n"
                "                 without an outside network: each media socket waits out its STUN budget)\n",
                static_cast<long long>(stun_round_trip().count()));
    std::printf("  %-26s %5s %8s %8s %8s  %s\n", "session", "runs", "median", "max", "target", "verdict");
    // The targets are for a connected player's start.
    const std::map<std::string, double> targets{{"1280x720@30 stun answered", 0.5},
                                                {"1920x1080@60 stun answered", 0.7}};
    for (auto& [label, runs] : results()) {
        std::vector<double> s = runs.seconds;
        std::sort(s.begin(), s.end());
        const double median = s.empty() ? 0 : s[s.size() / 2];
        const double max = s.empty() ? 0 : s.back();
        const auto t = targets.find(label);
        const bool met = t != targets.end() && !s.empty() && runs.missed == 0 && median <= t->second &&
                         runs.glitches == 0;
        const std::string target = t != targets.end() ? std::to_string(t->second).substr(0, 4) : "-";
        std::printf("  %-26s %5zu %8.3f %8.3f %8s  %s (%zu run(s) with a glitch, %zu without a picture)\n",
                    label.c_str(), runs.seconds.size() + runs.missed, median, max, target.c_str(),
                    t == targets.end() ? "no target" : met ? "met" : "NOT met", runs.glitches, runs.missed);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: a user namespace can only be entered alone.
    std::string error;
    if (!tw::bench::enter_private_network(tw::builtin_stun_servers(), error)) {
        std::fprintf(stderr, "bench_session_start: no private network for the run: %s\n", error.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
