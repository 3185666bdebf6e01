// The session's video path at 1080p60 H.264, on the agent simulator's moving
// picture (fine detail, motion and noise at 20 Mbit/s, so a keyframe spans a
// few hundred datagrams), measured in one run and printed side by side:
//
//  - last datagram -> present: from the moment a frame's last datagram is
//    handed to the reassembly to the return of its present call (reassembly,
//    decode queue, decode thread, hand-off, render thread, draw and present),
//    median and 95th percentile, next to the decode alone and the draw +
//    present alone;
//  - the path's own waits, measured inside it per shown picture with the
//    session's clock: last datagram -> push into the decode queue, the wait in
//    the queue, decode end -> the render thread taking the picture, and apart
//    the render thread's wait for the swap chain's slot. Target: their sum at
//    most 1 ms at the median and 4 ms at the 95th percentile.
//  - showing a decoded 1080p picture the engine's way, from the planes the
//    software decoder hands over (planar 4:2:0: luma, Cb, Cr): their upload
//    into the device, the hand-over into the decoder's pool, the renderer's
//    draw straight into the window and present; next to the cheapest way
//    this machine can show the same planes: a minimal GL program of this
//    benchmark's own that uploads the three planes, draws them once into the
//    window and swaps. Target: within 1.15x of it.
//
// Both GL measurements end each picture with glFinish, so a frame's work is
// counted to the picture it belongs to on a renderer that queues work (the
// engine's present finishes its frame before it gives the swap chain's slot
// back).
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "media/d3d11_renderer.h"
#include "media/dxva2_decoder.h"
#include "platform/gpu/device.h"
#include "session/connection_params.h"
#include "session/launcher.h"
#include "session/launcher_video.h"
#include "sim/agent/media_fec.h"
#include "sim/agent/video_source.h"

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 60, kKbps = 20000;
constexpr auto kFrameInterval = std::chrono::microseconds(1000000 / kFps);

std::uint64_t steady_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

// Per-picture times of each measurement (ms), for the side-by-side summary.
std::map<std::string, std::vector<double>>& samples() {
    static std::map<std::string, std::vector<double>> s;
    return s;
}

// The path's own waits as the session measured them, per shown picture.
std::vector<tw::PathTimes>& path_records() {
    static std::vector<tw::PathTimes> r;
    return r;
}

// The first pictures of each measurement are left out: they pay for the GL
// driver's first shader compiles and the caches' first fill.
void report(benchmark::State& state, const std::string& name, std::vector<double> ms) {
    constexpr std::size_t kWarmUp = 5;
    if (ms.size() <= kWarmUp) return;
    ms.erase(ms.begin(), ms.begin() + kWarmUp);
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    auto& all = samples()[name];
    all.insert(all.end(), ms.begin(), ms.end());
}

// The moving picture, encoded once: a keyframe, then frames that each
// reference the one before.
const std::vector<tw::sim::EncodedFrame>& clip() {
    static const std::vector<tw::sim::EncodedFrame> frames = [] {
        tw::sim::VideoSpec spec;
        spec.width = kWidth;
        spec.height = kHeight;
        spec.fps = kFps;
        spec.bitrate_kbps = kKbps;
        spec.picture.kind = tw::sim::PictureKind::moving;
        return tw::sim::VideoSource::encode_clip(spec, 120);
    }();
    return frames;
}

// The clip decoded on the CPU, each picture's planes as the decoder hands
// them over (planar 4:2:0), packed: luma, then Cb, then Cr.
const std::vector<std::vector<std::uint8_t>>& i420_frames() {
    static const std::vector<std::vector<std::uint8_t>> frames = [] {
        std::vector<std::vector<std::uint8_t>> out;
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        if (avcodec_open2(ctx, codec, nullptr) < 0) return out;
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        for (std::size_t i = 0; i < clip().size() && out.size() < 30; ++i) {
            av_new_packet(packet, static_cast<int>(clip()[i].bytes.size()));
            std::memcpy(packet->data, clip()[i].bytes.data(), clip()[i].bytes.size());
            avcodec_send_packet(ctx, packet);
            av_packet_unref(packet);
            while (avcodec_receive_frame(ctx, frame) == 0) {
                if (frame->format != AV_PIX_FMT_YUV420P) {  // not what the engine's decoder hands over
                    av_frame_unref(frame);
                    continue;
                }
                std::vector<std::uint8_t> planes(kWidth * kHeight * 3 / 2);
                std::uint8_t* at = planes.data();
                for (int p = 0; p < 3; ++p) {
                    const std::uint32_t w = p == 0 ? kWidth : kWidth / 2, h = p == 0 ? kHeight : kHeight / 2;
                    for (std::uint32_t r = 0; r < h; ++r, at += w)
                        std::memcpy(at, frame->data[p] + r * frame->linesize[p], w);
                }
                out.push_back(std::move(planes));
                av_frame_unref(frame);
            }
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
        return out;
    }();
    return frames;
}

SDL_Window* open_window(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        state.SkipWithError(SDL_GetError());
        return nullptr;
    }
    SDL_Window* w = SDL_CreateWindow("bench", 0, 0, kWidth, kHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!w) state.SkipWithError(SDL_GetError());
    return w;
}

// ---- the whole path -------------------------------------------------------------

struct Pipeline {
    SDL_Window* window = nullptr;
    std::unique_ptr<tw::Launcher> launcher;
    tw::LauncherVideo* video = nullptr;
    std::array<std::uint8_t, 32> key{};
    std::vector<std::vector<std::vector<std::uint8_t>>> frames;  // sealed datagrams per frame

    bool open(benchmark::State& state) {
        window = open_window(state);
        if (!window) return false;
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3 + 1);
        if (clip().empty()) return fail(state, "encoder");
        for (std::size_t i = 0; i < clip().size(); ++i) {
            std::vector<std::vector<std::uint8_t>> sealed;
            for (const auto& p : tw::sim::packetize_video_frame(static_cast<std::uint32_t>(i + 1), clip()[i].bytes,
                                                                clip()[i].key, tw::sim::VideoFecOptions{})) {
                sealed.push_back(tw::sim::seal_media_packet(key, p));
            }
            frames.push_back(std::move(sealed));
        }
        launcher = std::make_unique<tw::Launcher>();
        launcher->install_video_pipeline();
        video = launcher->video();
        tw::ConnectionParams params;
        params.width = kWidth;
        params.height = kHeight;
        params.fps = kFps;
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
        // A frame refused at the decode queue's bound breaks the clip's only
        // reference chain: nothing after it is shown, and the run ends with
        // what it measured so far.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (p.video->pipeline_presented.load() == presented && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        if (p.video->pipeline_presented.load() == presented) {
            state.SkipWithError("a frame was not presented within 2 s (decode queue bound hit; machine too busy?)");
            break;
        }
        latency_ms.push_back((p.video->last_frame_us.load() - last) / 1000.0);
        // The agent's pace: one frame every 16.7 ms.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + kFrameInterval -
                                      std::chrono::microseconds(static_cast<long>(latency_ms.back() * 1000)));
    }
    report(state, "path", latency_ms);
    {
        // The same warm-up is left out of the session's own records.
        auto records = p.video->path_waits.snapshot();
        constexpr std::size_t kWarmUp = 5;
        if (records.size() > kWarmUp) records.erase(records.begin(), records.begin() + kWarmUp);
        path_records().insert(path_records().end(), records.begin(), records.end());
        const tw::PathWaitSummary w = tw::summarize_path_waits(records);
        state.counters["waits_p50_ms"] = w.waits.median_ms;
        state.counters["waits_p95_ms"] = w.waits.p95_ms;
    }
    if (!latency_ms.empty()) state.counters["receive_cpu_p50_us"] = percentile(receive_cpu_us, 0.5);
    state.counters["keyframe_datagrams"] = static_cast<double>(p.frames.front().size());
}
BENCHMARK(BM_LastDatagramToPresent)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the path's two big stages alone -----------------------------------------------

struct Stages {
    SDL_Window* window = nullptr;
    std::unique_ptr<tw::D3d11Renderer> renderer;
    std::unique_ptr<tw::Dxva2Decoder> decoder;

    bool open(benchmark::State& state) {
        window = open_window(state);
        if (!window) return false;
        renderer = std::make_unique<tw::D3d11Renderer>();
        if (!renderer->initialize(window, kWidth, kHeight)) return fail(state, "renderer");
        decoder = std::make_unique<tw::Dxva2Decoder>();
        if (!decoder->initialize(0, kWidth, kHeight, renderer->device())) return fail(state, "decoder");
        if (clip().empty()) return fail(state, "encoder");
        return true;
    }
    bool fail(benchmark::State& state, const char* what) {
        state.SkipWithError(what);
        return false;
    }
    ~Stages() {
        decoder.reset();
        renderer.reset();
        if (window) SDL_DestroyWindow(window);
    }
};

// Decoding the clip's frames in order, each into the device's pool.
void BM_DecodeAlone(benchmark::State& state) {
    Stages s;
    if (!s.open(state)) return;
    std::vector<double> ms;
    std::uint32_t id = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto& f = clip()[id % clip().size()];
        const auto t0 = std::chrono::steady_clock::now();
        auto d = s.decoder->decode(f.bytes.data(), f.bytes.size(), id, f.key);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(d.texture);
        ++id;
        std::this_thread::sleep_until(next += kFrameInterval);
    }
    report(state, "decode", ms);
}
BENCHMARK(BM_DecodeAlone)->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);

// Drawing and presenting decoded pictures (the render thread's work per picture).
void BM_DrawPresentAlone(benchmark::State& state) {
    Stages s;
    if (!s.open(state)) return;
    std::vector<tw::gpu::Texture*> pictures;
    for (std::uint32_t i = 0; i < clip().size() && pictures.size() < 6; ++i) {
        auto d = s.decoder->decode(clip()[i].bytes.data(), clip()[i].bytes.size(), i, clip()[i].key);
        if (d.texture) pictures.push_back(d.texture);
    }
    if (pictures.empty()) return (void)s.fail(state, "no picture");
    std::vector<double> ms;
    std::size_t i = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Exactly the render thread's calls for one picture.
        s.renderer->wait_for_slot(100);
        const auto t0 = std::chrono::steady_clock::now();
        s.renderer->render(pictures[i++ % pictures.size()], kWidth, kHeight);
        s.renderer->bind_target();
        s.renderer->present();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_until(next += kFrameInterval);
    }
    report(state, "draw", ms);
}
BENCHMARK(BM_DrawPresentAlone)->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- showing decoded planes: the engine's way next to the cheapest way -------------
//
// Both ways show the same frames in one loop, one picture each in turn, so a
// machine whose load changes from second to second weighs on both alike.

// A minimal GL program of its own, on its own window and context (this
// thread's): three plane textures, one BT.601 draw into the window, swap.
const char* const kMinimalVs = R"(#version 330 core
out vec2 uv;
void main() {
    vec2 c = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
    gl_Position = vec4(c * 2.0 - 1.0, 0.0, 1.0);
    uv = vec2(c.x, 1.0 - c.y);
}
)";
const char* const kMinimalFs = R"(#version 330 core
uniform sampler2D y_plane;
uniform sampler2D u_plane;
uniform sampler2D v_plane;
in vec2 uv;
out vec4 color;
void main() {
    float y = (texture(y_plane, uv).r - 16.0 / 255.0) * (255.0 / 219.0);
    vec2 c = (vec2(texture(u_plane, uv).r, texture(v_plane, uv).r) - vec2(128.0 / 255.0)) * (255.0 / 224.0);
    color = vec4(clamp(vec3(y + 1.402 * c.y, y - 0.344136 * c.x - 0.714136 * c.y, y + 1.772 * c.x), 0.0, 1.0), 1.0);
}
)";

struct MinimalGl {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    GLuint program = 0, vao = 0, tex[3] = {0, 0, 0};

    bool open(benchmark::State& state) {
        window = SDL_CreateWindow("minimal", 0, 0, kWidth, kHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!window) return fail(state, SDL_GetError());
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        context = SDL_GL_CreateContext(window);
        if (!context) return fail(state, SDL_GetError());
        SDL_GL_MakeCurrent(window, context);
        SDL_GL_SetSwapInterval(0);
        auto shader = [](GLenum kind, const char* text) {
            GLuint s = glCreateShader(kind);
            glShaderSource(s, 1, &text, nullptr);
            glCompileShader(s);
            return s;
        };
        program = glCreateProgram();
        glAttachShader(program, shader(GL_VERTEX_SHADER, kMinimalVs));
        glAttachShader(program, shader(GL_FRAGMENT_SHADER, kMinimalFs));
        glLinkProgram(program);
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "y_plane"), 0);
        glUniform1i(glGetUniformLocation(program, "u_plane"), 1);
        glUniform1i(glGetUniformLocation(program, "v_plane"), 2);
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenTextures(3, tex);
        for (int p = 0; p < 3; ++p) {
            glActiveTexture(GL_TEXTURE0 + p);
            glBindTexture(GL_TEXTURE_2D, tex[p]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, p == 0 ? kWidth : kWidth / 2, p == 0 ? kHeight : kHeight / 2, 0,
                         GL_RED, GL_UNSIGNED_BYTE, nullptr);
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glViewport(0, 0, kWidth, kHeight);
        return true;
    }
    void show(const std::vector<std::uint8_t>& f) {
        const std::uint8_t* at = f.data();
        for (int p = 0; p < 3; ++p) {
            const std::uint32_t w = p == 0 ? kWidth : kWidth / 2, h = p == 0 ? kHeight : kHeight / 2;
            glActiveTexture(GL_TEXTURE0 + p);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, at);
            at += std::size_t(w) * h;
        }
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        SDL_GL_SwapWindow(window);
        glFinish();
    }
    bool fail(benchmark::State& state, const char* what) {
        state.SkipWithError(what);
        return false;
    }
    ~MinimalGl() {
        if (context) {
            glDeleteTextures(3, tex);
            glDeleteVertexArrays(1, &vao);
            glDeleteProgram(program);
            SDL_GL_MakeCurrent(window, nullptr);
            SDL_GL_DeleteContext(context);
        }
        if (window) SDL_DestroyWindow(window);
    }
};

// The engine's GPU work for one picture: the decoder's upload of the picture
// into the device and its hand-over into its pool, then the renderer's draw into
// the window (which keeps the picture as its snapshot) and present; next to
// the minimal program's upload, draw and swap.
void BM_ShowEngineNextToMinimalGl(benchmark::State& state) {
    Stages s;
    if (!s.open(state)) return;
    const auto& frames = i420_frames();
    if (frames.empty()) return (void)s.fail(state, "no decoded planar 4:2:0 pictures");
    tw::gpu::Device* device = s.renderer->device();
    // The software decoder's surface and pool: planar, as its pictures come.
    tw::gpu::TexturePtr surface, pool[tw::Dxva2Decoder::kPoolSize];
    const tw::gpu::TextureDesc desc{kWidth, kHeight, tw::gpu::Format::i420,
                                    tw::gpu::kBindDecoder | tw::gpu::kBindShaderResource};
    if (tw::gpu::failed(device->create_texture(desc, surface))) return (void)s.fail(state, "texture");
    for (auto& t : pool) {
        if (tw::gpu::failed(device->create_texture({kWidth, kHeight, tw::gpu::Format::i420, 0}, t)))
            return (void)s.fail(state, "texture");
    }
    MinimalGl minimal;
    if (!minimal.open(state)) return;
    std::vector<double> engine_ms, minimal_ms;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& f = frames[i % frames.size()];
        const tw::gpu::TexturePtr& slot = pool[i % tw::Dxva2Decoder::kPoolSize];
        ++i;
        // Each way goes first every other picture: the first to read a
        // frame's bytes fetches them from memory, the second finds them in
        // the processor's cache.
        const auto engine = [&] {
            s.renderer->wait_for_slot(100);
            const auto t0 = std::chrono::steady_clock::now();
            // Queued as the decoder queues them, from the decoder's planes
            // as they are: the draw is made after both.
            const std::uint8_t* y = f.data();
            const std::uint8_t* u = y + kWidth * kHeight;
            const std::uint8_t* v = u + kWidth / 2 * (kHeight / 2);
            device->queue_write_i420(surface, y, kWidth, u, kWidth / 2, v, kWidth / 2, nullptr);
            device->queue_move_contents(slot, surface);
            s.renderer->render(slot.get(), kWidth, kHeight);
            s.renderer->bind_target();
            s.renderer->present();
            engine_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        };
        const auto cheapest = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            minimal.show(f);
            minimal_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        };
        if (i % 2 == 0) {
            engine();
            cheapest();
        } else {
            cheapest();
            engine();
        }
    }
    report(state, "show_minimal", minimal_ms);
    report(state, "show_engine", engine_ms);
}
BENCHMARK(BM_ShowEngineNextToMinimalGl)->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);

void print_summary() {
    auto& s = samples();
    const auto have = [&](const char* k) { return !s[k].empty(); };
    const auto row = [&](const char* label, const char* k) {
        if (have(k)) std::printf("  %-60s %7.2f %7.2f\n", label, percentile(s[k], 0.5), percentile(s[k], 0.95));
    };
    std::printf("\nVideo path at %ux%u@%u, %u kbit/s moving picture (ms)            median     p95\n", kWidth, kHeight,
                kFps, kKbps);
    row("last datagram -> present", "path");
    row("decode alone", "decode");
    row("draw + present alone", "draw");
    if (!path_records().empty()) {
        // Measured inside the path with the session's clock, per shown picture.
        const tw::PathWaitSummary w = tw::summarize_path_waits(path_records());
        const auto stage = [](const char* label, const tw::StageSpread& st) {
            if (st.samples > 0) std::printf("  %-60s %7.2f %7.2f\n", label, st.median_ms, st.p95_ms);
        };
        std::printf("  the path's own waits (%zu pictures):\n", w.waits.samples);
        stage("  last datagram -> pushed into the decode queue", w.receive);
        stage("  in the decode queue", w.queue);
        stage("  decode end -> taken by the render thread", w.handoff);
        stage("  sum of the waits", w.waits);
        const bool met = w.waits.samples > 0 && w.waits.median_ms <= 1.0 && w.waits.p95_ms <= 4.0;
        std::printf("  %-60s                  target <= 1 ms / <= 4 ms: %s\n", "", met ? "met" : "NOT met");
        stage("  render thread's wait for its slot (apart)", w.slot);
        stage("  decode, inside the path", w.decode);
        stage("  draw + present, inside the path", w.draw);
    }
    row("showing a picture: engine (upload, into the pool, draw, present)", "show_engine");
    row("showing a picture: minimal GL (upload 3 planes, draw, swap)", "show_minimal");
    if (have("show_engine") && have("show_minimal")) {
        const double ratio = percentile(s["show_engine"], 0.5) / percentile(s["show_minimal"], 0.5);
        std::printf("  %-60s %7.2fx         target <= 1.15x: %s\n", "engine / minimal (median)", ratio,
                    ratio <= 1.15 ? "met" : "NOT met");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
