// Resident memory of the engine in a 1080p60 session with sound, measured from
// outside: the real tarnwhistle-stream against the agent simulator program
// streaming its moving picture at 20 Mbit/s and a tone, on this machine's X
// display and software GL (run under xvfb-run with a 1920x1080 screen).
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench_session_memory
//
// Once pictures are presented the session settles for 3 s; then the engine's
// resident set is sampled every 100 ms for 10 s (the steady figure is their
// median, with its anonymous part apart), and at the end the kernel's
// high-water mark (VmHWM) is the peak. Three runs: a quiet machine; a busy one
// (a spinning thread per processor in this program); and a busy one on which
// the engine's threads are held to one processor, beside a spinning thread, so
// that the decode falls behind, the decode queue overflows and withholds
// frames until the next keyframe (the count is printed). The share of the GL
// driver's own code (mapped by any GL program on this machine) is printed
// apart.
// Targets: peak at most 160 MB; peak within 10 % of the steady figure.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "engine_child.h"
#include "tests/support/free_port.h"

namespace {

using namespace std::chrono_literals;

// A "Key:   N kB" value of /proc/<pid>/status in MB; 0 when not readable.
double status_mb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    }
    return 0;
}

// Resident MB of the mappings of the GL driver's own code (the LLVM library
// llvmpipe compiles shaders with, and the DRI driver): first all of it, then
// the part that is anonymous (relocated data, counted in RssAnon as well).
std::pair<double, double> gl_driver_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool driver = false;
    double rss = 0, anon = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
            driver = line.find("/libLLVM") != std::string::npos || line.find("_dri.so") != std::string::npos;
        } else if (driver && line.rfind("Rss:", 0) == 0) {
            rss += std::strtod(line.c_str() + 4, nullptr);
        } else if (driver && line.rfind("Anonymous:", 0) == 0) {
            anon += std::strtod(line.c_str() + 10, nullptr);
        }
    }
    return {rss / 1024.0, anon / 1024.0};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Keeps every processor busy while it lives.
class MachineLoad {
public:
    explicit MachineLoad(bool on) {
        if (!on) return;
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
        }
    }
    ~MachineLoad() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Holds every thread of `pid` to processor 0 (threads it makes later inherit
// it); false when none could be.
bool hold_to_one_processor(pid_t pid) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    bool any = false;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const pid_t tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
        if (tid > 0 && sched_setaffinity(tid, sizeof(one), &one) == 0) any = true;
    }
    return any;
}

// state.range(0): 0 a quiet machine, 1 a busy one, 2 a busy one with the
// engine held to one processor.
void BM_SessionResidentMemory1080p60WithSound(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    const bool starved = state.range(0) == 2;
    const char* display = std::getenv("DISPLAY");
    if (!display) return state.SkipWithError("needs an X display (run under xvfb-run)");
    const std::uint16_t port = tw::test::free_udp_port();
    const std::uint16_t video = tw::bench::video_port_with_agent_ports();
    if (port == 0 || video == 0) return state.SkipWithError("no free ports");
    for (auto _ : state) {
        tw::e2e::TempDir dir;
        tw::e2e::ChildOptions a;
        a.args = {TW_SIM_AGENT_PROGRAM, "--control-port", std::to_string(port), "--video-picture", "moving",
                  "--video-size", "1920x1080", "--video-fps", "60", "--video-bitrate", "20000",
                  "--video-media-port", std::to_string(video + 4), "--audio-tone", "440,660", "--audio-packets",
                  "360000", "--audio-media-port", std::to_string(video + 5)};
        a.env = {{"PATH", "/usr/bin:/bin"}};
        tw::e2e::Child agent(a);
        if (!agent.start()) return state.SkipWithError("agent");
        // The agent listens first and then encodes its clip; it names its
        // video port once it can stream.
        const auto ready_by = std::chrono::steady_clock::now() + 120s;
        while (agent.out_so_far().find("video_port=") == std::string::npos &&
               std::chrono::steady_clock::now() < ready_by)
            std::this_thread::sleep_for(50ms);

        tw::e2e::ChildOptions e = tw::bench::direct_engine(
            display, dir.path(), port, video,
            {"--width", "1920", "--height", "1080", "--fps", "60", "--bitrate", "20000"});
        tw::e2e::Child engine(e);
        if (!engine.start()) return state.SkipWithError("engine");

        // Streaming: the first picture is on the screen.
        const std::string log = dir.path() + "/launcher.log";
        const auto streaming_by = std::chrono::steady_clock::now() + 60s;
        while (tw::e2e::read_file(log).find("first frame presented") == std::string::npos &&
               std::chrono::steady_clock::now() < streaming_by)
            std::this_thread::sleep_for(100ms);
        if (starved && !hold_to_one_processor(engine.pid())) return state.SkipWithError("affinity");
        MachineLoad load(busy);
        std::this_thread::sleep_for(3s);
        std::vector<double> rss, anon;
        for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            const double r = status_mb(engine.pid(), "VmRSS"), a = status_mb(engine.pid(), "RssAnon");
            if (r <= 0) break;  // the engine ended
            rss.push_back(r);
            anon.push_back(a);
            std::this_thread::sleep_for(100ms);
        }
        const double peak = status_mb(engine.pid(), "VmHWM");
        const double now = status_mb(engine.pid(), "VmRSS");
        const double file = status_mb(engine.pid(), "RssFile");
        const double shmem = status_mb(engine.pid(), "RssShmem");
        const auto [driver, driver_anon] = gl_driver_mb(engine.pid());
        kill(engine.pid(), SIGTERM);
        engine.wait(30000);
        kill(agent.pid(), SIGTERM);
        agent.wait(10000);

        const std::string text = tw::e2e::read_file(log);
        std::smatch m;
        std::string last_stats;
        for (auto at = text.find("Session stats:"); at != std::string::npos; at = text.find("Session stats:", at + 1))
            last_stats = text.substr(at, text.find('\n', at) - at);
        double presented = 0;
        if (std::regex_search(last_stats, m, std::regex("presented=([0-9.]+) fps"))) presented = std::stod(m[1]);
        // The decode queue's own counts since the start, from its last statistics line.
        std::string overflows = "0", withheld = "0";
        std::string pipeline;
        for (auto at = text.find("Launcher: pipeline "); at != std::string::npos;
             at = text.find("Launcher: pipeline ", at + 1))
            pipeline = text.substr(at, text.find('\n', at) - at);
        if (std::regex_search(pipeline, m, std::regex("overflow_drops=([0-9]+) withheld=([0-9]+)"))) {
            overflows = m[1];
            withheld = m[2];
        }
        if (peak <= 0 || rss.empty()) return state.SkipWithError("the engine ended before it was measured");
        const double steady = median(rss);
        state.counters["peak_MB"] = peak;
        state.counters["steady_rss_MB"] = steady;
        state.counters["steady_anon_MB"] = median(anon);
        state.counters["rss_at_end_MB"] = now;
        state.counters["presented_fps"] = presented;
        std::printf("\n%s: engine resident memory (MB)\n",
                    starved ? "busy machine, engine held to one processor" : busy ? "busy machine" : "quiet machine");
        std::printf("  peak (VmHWM)             %7.1f   target <= 160 MB: %s\n", peak, peak <= 160 ? "met" : "NOT met");
        std::printf("  steady (median of %3zu)   %7.1f   peak / steady %.3f, target <= 1.10: %s\n", rss.size(), steady,
                    peak / steady, peak <= 1.10 * steady ? "met" : "NOT met");
        std::printf("  anonymous part (median)  %7.1f   (min %.1f, max %.1f)\n", median(anon),
                    *std::min_element(anon.begin(), anon.end()), *std::max_element(anon.begin(), anon.end()));
        std::printf("  at the end: %.1f (files %.1f, shared memory %.1f); samples min %.1f max %.1f\n", now, file,
                    shmem, *std::min_element(rss.begin(), rss.end()), *std::max_element(rss.begin(), rss.end()));
        std::printf("  of it the GL driver's code (libLLVM, DRI driver) %.1f, %.1f of that anonymous (relocated data)\n",
                    driver, driver_anon);
        std::printf("  last stats: %s\n", last_stats.c_str());
        std::string reassembly_withheld = "0";
        if (std::regex_search(last_stats, m, std::regex(" withheld=([0-9]+)"))) reassembly_withheld = m[1];
        std::printf("  since the start: %s decode queue overflow(s); frames withheld until a keyframe: %s by the "
                    "reassembly, %s by the decode queue\n",
                    overflows.c_str(), reassembly_withheld.c_str(), withheld.c_str());
    }
}
BENCHMARK(BM_SessionResidentMemory1080p60WithSound)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
