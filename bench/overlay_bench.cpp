// What the overlay costs a frame at 1080p: the statistics panel brought up to
// date, laid out and drawn on the renderer's back buffer, next to the
// renderer's own clear-and-present of that frame.
// Target: the statistics panel with a changed figure every frame costs well
// under half of the renderer's present time (llvmpipe here: about 3 ms against
// 12 ms), so showing it does not cost the stream its frame rate.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "media/d3d11_renderer.h"
#include "overlay/overlay_texts.h"
#include "overlay/overlay_ui.h"
#include "ui/gl_render_interface.h"

namespace {

struct Stage {
    SDL_Window* window = nullptr;
    std::unique_ptr<tw::D3d11Renderer> renderer;
    std::unique_ptr<tw::ui::GlRenderInterface> render;
    tw::overlay::OverlayUi ui;

    bool open(benchmark::State& state) {
        spdlog::set_level(spdlog::level::warn);
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail(state, SDL_GetError());
        window = SDL_CreateWindow("bench", 0, 0, 1920, 1080, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        renderer = std::make_unique<tw::D3d11Renderer>();
        if (!window || !renderer->initialize(window, 1920, 1080)) return fail(state, "renderer");
        render = std::make_unique<tw::ui::GlRenderInterface>(renderer->device()->shared_from_this());
        if (!render->ok() || !ui.init(render.get(), 1920, 1080, 1.0f)) return fail(state, "overlay");
        using tw::overlay::hud_text;
        using tw::overlay::text;
        ui.set_flag("stats", true);
        ui.set_text("hud_see", "0");
        ui.set_text("stats_title", text(206, true));
        ui.set_text("elapsed", "12:34");
        ui.set_text("fps_label", hud_text(0, true));
        ui.set_text("ping_label", hud_text(1, true));
        ui.set_text("ping", "18");
        ui.set_text("rate_label", text(256, true));
        ui.set_text("rate", "25");
        std::vector<tw::overlay::Row> rows;
        for (int n : {238, 239, 186, 231, 188, 237, 192, 193, 194, 198}) rows.push_back({text(n, true), "1234 мс", false});
        ui.set_rows(rows);
        return true;
    }
    bool fail(benchmark::State& state, const char* what) {
        state.SkipWithError(what);
        return false;
    }
    void frame(bool overlay) {
        renderer->wait_for_slot(100);
        renderer->clear();
        renderer->bind_target();
        if (overlay) {
            render->set_viewport(1920, 1080);
            render->begin_frame();
            ui.update();
            render->end_frame();
        }
        renderer->present();
    }
    ~Stage() {
        ui.shutdown();
        render.reset();
        renderer.reset();
        if (window) SDL_DestroyWindow(window);
    }
};

void BM_RendererClearAndPresent1080p(benchmark::State& state) {
    Stage s;
    if (!s.open(state)) return;
    for (auto _ : state) s.frame(false);
}

// The figures change every frame: bindings, style and layout run each time.
void BM_PresentWithStatisticsChangingEveryFrame1080p(benchmark::State& state) {
    Stage s;
    if (!s.open(state)) return;
    int fps = 0;
    for (auto _ : state) {
        s.ui.set_text("fps", std::to_string(50 + (fps++ % 10)));
        s.frame(true);
    }
}

void BM_PresentWithSteadyStatistics1080p(benchmark::State& state) {
    Stage s;
    if (!s.open(state)) return;
    s.ui.set_text("fps", "60");
    for (auto _ : state) s.frame(true);
}

// The overlay's own work alone (no present), with a changed figure each time.
void BM_StatisticsUpdateAndDraw1080p(benchmark::State& state) {
    Stage s;
    if (!s.open(state)) return;
    int fps = 0;
    s.renderer->bind_target();
    s.render->set_viewport(1920, 1080);
    for (auto _ : state) {
        s.ui.set_text("fps", std::to_string(50 + (fps++ % 10)));
        s.render->begin_frame();
        s.ui.update();
        s.render->end_frame();
        s.renderer->device()->flush();
    }
}

BENCHMARK(BM_RendererClearAndPresent1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PresentWithStatisticsChangingEveryFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PresentWithSteadyStatistics1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatisticsUpdateAndDraw1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
