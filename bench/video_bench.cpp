// Stage costs of the video path at 1080p60 H.264 on this machine, on the agent
// simulator's moving picture at 20 Mbit/s (what a game costs, not a still picture).
// Targets: decode (sync transform, into the device pool) plus draw (fit, into
// the back buffer, then present) of one frame stays well within the 16.7 ms
// frame interval, so the display keeps up with 60 frames per second.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "media/d3d11_renderer.h"
#include "media/dxva2_decoder.h"
#include "platform/mf/mf.h"
#include "sim/agent/video_source.h"

namespace {

struct Stage {
    SDL_Window* window = nullptr;
    std::unique_ptr<tw::D3d11Renderer> renderer;
    std::unique_ptr<tw::Dxva2Decoder> decoder;
    std::vector<tw::sim::EncodedFrame> frames;

    bool open(bool keyframes, benchmark::State& state) {
        spdlog::set_level(spdlog::level::warn);
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail(state, SDL_GetError());
        window = SDL_CreateWindow("bench", 0, 0, 1920, 1080, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        renderer = std::make_unique<tw::D3d11Renderer>();
        if (!window || !renderer->initialize(window, 1920, 1080)) return fail(state, "renderer");
        decoder = std::make_unique<tw::Dxva2Decoder>();
        if (!decoder->initialize(0, 1920, 1080, renderer->device())) return fail(state, "decoder");
        tw::sim::VideoSpec spec;
        spec.width = 1920;
        spec.height = 1080;
        spec.fps = 60;
        spec.bitrate_kbps = 20000;
        spec.picture.kind = tw::sim::PictureKind::moving;
        spec.keyframe_interval = keyframes ? 1 : 0;
        frames = tw::sim::VideoSource::encode_clip(spec, 30);
        return frames.empty() ? fail(state, "encoder") : true;
    }
    bool fail(benchmark::State& state, const char* what) {
        state.SkipWithError(what);
        return false;
    }
    ~Stage() {
        decoder.reset();
        renderer.reset();
        if (window) SDL_DestroyWindow(window);
    }
};

void decode(benchmark::State& state, bool keyframes) {
    Stage s;
    if (!s.open(keyframes, state)) return;
    std::uint32_t id = 0;
    for (auto _ : state) {
        const auto& f = s.frames[id % s.frames.size()];
        auto d = s.decoder->decode(f.bytes.data(), f.bytes.size(), id, f.key);
        benchmark::DoNotOptimize(d.texture);
        ++id;
    }
}
void BM_Decode1080pKeyframes(benchmark::State& state) { decode(state, true); }
void BM_Decode1080pReferencedFrames(benchmark::State& state) { decode(state, false); }

void BM_RenderAndPresent1080pFit(benchmark::State& state) {
    Stage s;
    if (!s.open(true, state)) return;
    tw::DecodedFrame picture;
    for (std::uint32_t i = 0; i < 4 && !picture.texture; ++i)
        picture = s.decoder->decode(s.frames[i].bytes.data(), s.frames[i].bytes.size(), i, true);
    if (!picture.texture) return (void)s.fail(state, "no picture");
    for (auto _ : state) {
        s.renderer->wait_for_slot(100);
        s.renderer->render(picture.texture, 1920, 1080);
        s.renderer->bind_target();
        s.renderer->present();
    }
}

BENCHMARK(BM_Decode1080pKeyframes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode1080pReferencedFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderAndPresent1080pFit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
