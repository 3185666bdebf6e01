// Added latency of the session's video path at 1080p60 H.264: from the moment
// a frame's last datagram is handed to the reassembly to the return of its
// present call (reassembly, decode queue, decode thread, hand-off, render
// thread, draw and present), median and 95th percentile. Target: the decode
// time plus under 2 ms. Also the CPU time per frame spent outside the decoder
// (datagram opening and reassembly on the receiving thread).
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "main/connection_params.h"
#include "session/launcher.h"
#include "session/launcher_video.h"
#include "sim/agent/media_fec.h"
#include "sim/agent/video_source.h"

namespace {

std::uint64_t steady_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

struct Pipeline {
    SDL_Window* window = nullptr;
    std::unique_ptr<tw::Launcher> launcher;
    tw::LauncherVideo* video = nullptr;
    std::array<std::uint8_t, 32> key{};
    std::vector<std::vector<std::vector<std::uint8_t>>> frames;  // sealed datagrams per frame

    bool open(benchmark::State& state) {
        spdlog::set_level(spdlog::level::warn);
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail(state, SDL_GetError());
        window = SDL_CreateWindow("bench", 0, 0, 1920, 1080, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!window) return fail(state, SDL_GetError());
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3 + 1);
        tw::sim::VideoSpec spec;
        spec.width = 1920;
        spec.height = 1080;
        spec.fps = 60;
        spec.bitrate_kbps = 20000;
        spec.picture.kind = tw::sim::PictureKind::quadrants;
        const auto clip = tw::sim::VideoSource::encode_clip(spec, 120);
        if (clip.empty()) return fail(state, "encoder");
        for (std::size_t i = 0; i < clip.size(); ++i) {
            std::vector<std::vector<std::uint8_t>> sealed;
            for (const auto& p : tw::sim::packetize_video_frame(static_cast<std::uint32_t>(i + 1), clip[i].bytes,
                                                                clip[i].key, tw::sim::VideoFecOptions{})) {
                sealed.push_back(tw::sim::seal_media_packet(key, p));
            }
            frames.push_back(std::move(sealed));
        }
        launcher = std::make_unique<tw::Launcher>();
        launcher->install_video_pipeline();
        video = launcher->video();
        tw::ConnectionParams params;
        params.width = 1920;
        params.height = 1080;
        params.fps = 60;
        if (!video->start_decode_path(params, window, std::vector<std::uint8_t>(key.begin(), key.end()))) {
            return fail(state, "pipeline");
        }
        return true;
    }
    bool fail(benchmark::State& state, const char* what) {
        state.SkipWithError(what);
        return false;
    }
    ~Pipeline() {
        if (launcher) launcher->shutdown();
        launcher.reset();
        if (window) SDL_DestroyWindow(window);
    }
};

void BM_LastDatagramToPresent(benchmark::State& state) {
    Pipeline p;
    if (!p.open(state)) return;
    std::vector<double> latency_ms, receive_cpu_us;
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == p.frames.size()) {
            state.SkipWithError("clip exhausted");
            break;
        }
        const std::uint64_t presented = p.video->pipeline_presented.load();
        const auto& datagrams = p.frames[i++];
        const auto cpu0 = std::chrono::steady_clock::now();
        for (std::size_t d = 0; d + 1 < datagrams.size(); ++d) {
            p.video->handle_video_datagram(datagrams[d].data(), datagrams[d].size());
        }
        const std::uint64_t last = steady_us();
        p.video->handle_video_datagram(datagrams.back().data(), datagrams.back().size());
        receive_cpu_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - cpu0).count());
        while (p.video->pipeline_presented.load() == presented) std::this_thread::yield();
        latency_ms.push_back((p.video->last_frame_us.load() - last) / 1000.0);
        // The agent's pace: one frame every 16.7 ms.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::microseconds(16667) -
                                      std::chrono::microseconds(static_cast<long>(latency_ms.back() * 1000)));
    }
    if (latency_ms.empty()) return;
    const auto percentile = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
    };
    state.counters["latency_p50_ms"] = percentile(latency_ms, 0.5);
    state.counters["latency_p95_ms"] = percentile(latency_ms, 0.95);
    state.counters["receive_cpu_p50_us"] = percentile(receive_cpu_us, 0.5);
    const double decode_total = static_cast<double>(p.video->queue_wait_count.load());
    state.counters["frames"] = decode_total;
}
BENCHMARK(BM_LastDatagramToPresent)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
