// The GPU device on OpenGL 3.3 (core profile) through SDL2.
#define GL_GLEXT_PROTOTYPES 1
#include "platform/gpu/device.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>

#include "platform/gpu/faults.h"
#include "platform/gpu/pixel_rows.h"
#include "platform/sdl/thread_storage.h"

namespace tw::gpu {

// Carries out OpenGL work for textures, copies, picture drawing and presenting on one render
// thread that owns the context. Other threads hand it tasks through call(), which waits for the
// result, or queue(), which returns early and keeps the first failure for later collection. Tasks
// run in the order they were handed over, so a call sees the effect of work queued before it.
// Queued 4:2:0 writes stay parked in the texture until its pixels are needed; VideoProcessor then
// converts them to RGB in a target and SwapChain shows the window. Fault counters let chosen
// operations fail on demand.
Faults& faults() {
    static Faults f;
    return f;
}

namespace {

// Uses up one unit of a fault counter. A failed exchange reloads n, so when two threads race for
// the last unit just one gets true, and the counter does not drop below zero. A counter of 2 gives
// true twice, then false.
bool take(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

// Draws a rectangle without a vertex buffer: vertex numbers 0 to 3 give the corners (0,0), (1,0),
// (0,1) and (1,1), which a triangle strip joins into two triangles. The same corner picks from
// both rectangles, so the first corner of u_src lands on the first corner of u_dst, and swapping
// edges in one of them mirrors the picture.
const char* const kVertexShader = R"(#version 330 core
uniform vec4 u_dst;  // x0, y0, x1, y1 in clip space
uniform vec4 u_src;  // u0, v0, u1, v1
out vec2 v_uv;
void main() {
    vec2 c = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
    gl_Position = vec4(mix(u_dst.xy, u_dst.zw, c), 0.0, 1.0);
    v_uv = mix(u_src.xy, u_src.zw, c);
}
)";

// BT.601 YCbCr to RGB; limited-range input is expanded first, limited-range
// output compressed last. The ranges are fixed when the program is made (one
// program per pair of ranges): a software rasteriser draws a picture
// markedly faster from constants than from uniforms or branches.
// The chroma comes interleaved from one plane (NV12) or from two planes
// (I420, PLANAR), as the picture was stored.
const char* const kPictureFragmentShader = R"(
uniform sampler2D u_y;
uniform sampler2D u_c1;  // NV12: Cb and Cr; I420: Cb
#if PLANAR
uniform sampler2D u_c2;  // I420: Cr
#endif
in vec2 v_uv;
out vec4 o_color;
void main() {
    float y = texture(u_y, v_uv).r;
#if PLANAR
    vec2 c = vec2(texture(u_c1, v_uv).r, texture(u_c2, v_uv).r) - vec2(128.0 / 255.0);
#else
    vec2 c = texture(u_c1, v_uv).rg - vec2(128.0 / 255.0);
#endif
#if IN_LIMITED
    y = (y - 16.0 / 255.0) * (255.0 / 219.0);
    c = c * (255.0 / 224.0);
#endif
    vec3 rgb = clamp(vec3(y + 1.402 * c.y,
                          y - 0.344136 * c.x - 0.714136 * c.y,
                          y + 1.772 * c.x), 0.0, 1.0);
#if OUT_LIMITED
    rgb = rgb * (219.0 / 255.0) + vec3(16.0 / 255.0);
#endif
    o_color = vec4(rgb, 1.0);
}
)";

// Returns 0 on failure, with the reason logged and the shader deleted. GL does not use 0 as a
// shader name, so callers can test for it.
GLuint compile(GLenum kind, const char* source) {
    GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        // Zeroed and one byte longer than the size given to GL, so the text is terminated even if
        // nothing is written.
        char log[1024] = {0};
        glGetShaderInfoLog(s, sizeof log - 1, nullptr, log);
        SDL_Log("gpu: shader compile failed: %s", log);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

// Both shaders are compiled before either result is looked at, so errors in both reach the log.
// The caller owns the returned program; 0 means failure and leaves nothing behind.
GLuint link_program(const char* vs_src, const char* fs_src) {
    GLuint vs = compile(GL_VERTEX_SHADER, vs_src);
    GLuint fs = compile(GL_FRAGMENT_SHADER, fs_src);
    if (!vs || !fs) {
        if (vs) glDeleteShader(vs);
        if (fs) glDeleteShader(fs);
        return 0;
    }
    GLuint p = glCreateProgram();
    glAttachShader(p, vs);
    glAttachShader(p, fs);
    glLinkProgram(p);
    // GL keeps an attached shader alive until its program goes, so after this the program is the
    // one name left to delete.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        glDeleteProgram(p);
        return 0;
    }
    return p;
}

// Empties GL's error state and reports the first error found; later ones are dropped. An invalid
// enum followed by an out-of-memory error therefore gives invalid_arg. Needs the current context,
// so it belongs on the render thread. Calling it and ignoring the result clears errors left by
// earlier work.
Result gl_result() {
    GLenum e = glGetError();
    Result r = Result::ok;
    while (e != GL_NO_ERROR) {
        if (r == Result::ok) r = (e == GL_OUT_OF_MEMORY) ? Result::out_of_memory : Result::invalid_arg;
        e = glGetError();
    }
    return r;
}

}  // namespace

namespace {

// Plane p of a 4:2:0 texture: its size, and its GL format with the bytes per pixel.
struct PlaneLayout {
    std::uint32_t width, height;
    // The format GL stores, then the format in which bytes are passed in and read out.
    GLenum internal, format;
    std::size_t bytes;
};
// For 1920 by 1080, plane 0 has 1920 by 1080 pixels of one byte. NV12 has one more plane of 960 by
// 540 with two bytes per pixel, I420 two more of 960 by 540 with one. The halves are exact because
// create_texture() refuses odd sizes for these formats.
PlaneLayout plane_layout(const TextureDesc& d, int p) {
    if (p == 0) return {d.width, d.height, GL_R8, GL_RED, 1};
    if (d.format == Format::nv12) return {d.width / 2, d.height / 2, GL_RG8, GL_RG, 2};
    return {d.width / 2, d.height / 2, GL_R8, GL_RED, 1};
}

}  // namespace

// Checks what can be checked without GL, so a bad write is refused on the calling thread. Each
// plane needs a pointer and a pitch of at least one row of bytes: at width 1920 that is 1920 for
// both NV12 planes, but 960 for the chroma planes of I420.
bool Device::write_ok(const Texture& t, Format format, const Texture::PendingWrite& w) {
    if (t.desc().format != format) return false;
    for (int p = 0; p < plane_count(format); ++p) {
        const PlaneLayout l = plane_layout(t.desc(), p);
        if (!w.plane[p] || w.pitch[p] < l.width * l.bytes) return false;
    }
    return true;
}

// Copies the bytes of a write that passed write_ok() into the planes, on the render thread.
// Storage has to exist first, because glTexSubImage2D fills an allocated image and does not create
// one.
Result Device::upload_planes(Texture& t, const Texture::PendingWrite& w) {
    make_storage(t);
    const auto& d = t.desc();
    for (int p = 0; p < plane_count(d.format); ++p) {
        const PlaneLayout l = plane_layout(d, p);
        glBindTexture(GL_TEXTURE_2D, t.gl_texture(p));
        // The pitch is passed on in pixels: an NV12 chroma pitch of 2048 bytes becomes 1024 pixels
        // of two bytes.
        set_unpack_rows(static_cast<int>(w.pitch[p] / l.bytes));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, l.width, l.height, l.format, GL_UNSIGNED_BYTE, w.plane[p]);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    return gl_result();
}

// Allocates the planes of a 4:2:0 texture on first use; their contents are undefined until
// written. Other formats are left alone, since create_texture() gives them storage at once and a
// window's texture has none.
void Device::make_storage(Texture& t) {
    if (t.storage_ || !is_yuv420(t.desc().format)) return;
    const auto& d = t.desc();
    for (int p = 0; p < plane_count(d.format); ++p) {
        const PlaneLayout l = plane_layout(d, p);
        glBindTexture(GL_TEXTURE_2D, t.tex_[p]);
        glTexImage2D(GL_TEXTURE_2D, 0, l.internal, l.width, l.height, 0, l.format, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    // Without this mark the next use would allocate again and throw the picture away.
    t.storage_ = true;
}

// State shared with the render thread; it can outlive the Device object for
// as long as the thread finishes its last task.
struct Device::Impl {
    // Guards the task list, the stop flag, the queue count and the kept failure. It is not held
    // while a task runs, so other threads can go on handing work over.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread thread;
    // Set before the first task is posted, so tasks can compare against it without touching the
    // std::thread object.
    std::thread::id thread_id;

    SDL_Window* own_window = nullptr;  // hidden window when made without one
    // The window the context is current on. It moves when a swap chain is made or presents to
    // another window.
    SDL_Window* context_window = nullptr;
    SDL_GLContext context = nullptr;
    // True when create() started SDL's video subsystem itself, so the destructor has to give that
    // count back.
    bool video_subsystem = false;

    // Stays empty; the core profile refuses to draw without a bound vertex array even when no
    // attributes are read.
    GLuint vao = 0;
    // The picture's programs by chroma layout (interleaved or planar) and
    // input and output range (limited or not), made on first use.
    struct PictureProgram {
        GLuint program = 0;
        // GL ignores a uniform set at location -1, which is what u_c2 keeps in an interleaved
        // program.
        GLint u_dst = -1, u_src = -1, u_y = -1, u_c1 = -1, u_c2 = -1;
    };
    PictureProgram pictures[2][2][2];
    // Scratch framebuffers to which planes are attached for the length of one copy or read-back.
    GLuint read_fbo = 0;
    GLuint draw_fbo = 0;
    int swap_interval = -1;  // the one last set on the context
    // Copies between textures without a draw (GL 4.3 or ARB_copy_image): a
    // software driver copies the bytes on the calling thread instead of
    // running its rasteriser threads over a blit.
    PFNGLCOPYIMAGESUBDATAPROC copy_image = nullptr;

    // Set when a present loses the device and not cleared again here. Creation, queued writes and
    // copies, resizing and presenting check it and give device_removed.
    std::atomic<bool> lost{false};
    std::atomic<bool> protect{true};

    // Queued work not yet run, and the first failure of queued work that
    // ran and was not reported yet (under `mutex`).
    std::uint32_t queued = 0;
    Result queued_failure = Result::ok;
    // Wakes threads waiting for room or for the queue to empty; cv wakes the render thread.
    std::condition_variable queued_cv;

    // The render thread's loop. Stopping ends it once the list is empty, so tasks posted before
    // the stop, including the one that deletes the GL objects, still run.
    static void run(const std::shared_ptr<Impl>& self) {
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            self->cv.wait(lock, [&] { return self->stopping || !self->tasks.empty(); });
            if (self->tasks.empty()) return;
            auto task = std::move(self->tasks.front());
            self->tasks.pop_front();
            lock.unlock();
            task();
            // Destroyed before the lock is taken again: its captures may hold the last reference
            // to a texture and through it to the device, whose destructor locks this same mutex.
            task = nullptr;
            lock.lock();
        }
    }

    // Not counted in `queued`, so a waiting call gets in line even when the queue of writes and
    // copies is full.
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back(std::move(task));
        }
        cv.notify_one();
    }

    // On the render thread: the program for a picture format and a pair of
    // ranges (null when it cannot be made).
    const PictureProgram* picture_program(Format format, bool in_limited, bool out_limited) {
        const bool planar = format == Format::i420;
        // Limited-range I420 drawn to full range, for instance, is pictures[1][1][0].
        PictureProgram& p = pictures[planar ? 1 : 0][in_limited ? 1 : 0][out_limited ? 1 : 0];
        if (p.program != 0) return &p;
        // The version directive has to precede the rest of a shader, so the switches go between it
        // and the body, which carries no version line itself.
        const std::string fragment = std::string("#version 330 core\n#define PLANAR ") + (planar ? "1" : "0") +
                                     "\n#define IN_LIMITED " + (in_limited ? "1" : "0") + "\n#define OUT_LIMITED " +
                                     (out_limited ? "1" : "0") + "\n" + kPictureFragmentShader;
        p.program = link_program(kVertexShader, fragment.c_str());
        // The slot still holds 0, so the next request for this combination tries again.
        if (p.program == 0) return nullptr;
        p.u_dst = glGetUniformLocation(p.program, "u_dst");
        p.u_src = glGetUniformLocation(p.program, "u_src");
        p.u_y = glGetUniformLocation(p.program, "u_y");
        p.u_c1 = glGetUniformLocation(p.program, "u_c1");
        p.u_c2 = glGetUniformLocation(p.program, "u_c2");
        return &p;
    }

    // Plane p of a texture on the given framebuffer target.
    void attach(GLenum target, GLuint fbo, const Texture& t, int plane) {
        // Leaves this framebuffer bound; the caller detaches the texture and puts the drawing
        // target back when it is done.
        glBindFramebuffer(target, fbo);
        glFramebufferTexture2D(target, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.gl_texture(plane), 0);
    }
};

// SDL reads these attributes when it creates a window and when it creates a context, so this has
// to run before both. Flat pictures need neither depth nor stencil.
void set_window_framebuffer_attributes() {
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
}

// ---- Device ----------------------------------------------------------------
Device::Device() : impl_(std::make_shared<Impl>()) {}

// Sets up window, thread and context in that order, and fills `out` once everything works. On an
// early return the local device is destroyed, and its destructor undoes whichever of these steps
// were reached.
Result Device::create(SDL_Window* window, std::shared_ptr<Device>& out) {
    out.reset();
    if (take(faults().fail_create_device)) return Result::unsupported;
    std::shared_ptr<Device> device(new Device());
    Impl& im = *device->impl_;
    if (!window) {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return Result::unsupported;
        im.video_subsystem = true;
        set_window_framebuffer_attributes();
        // SDL creates a GL context for a window, so a caller without one gets a small hidden
        // window.
        im.own_window = SDL_CreateWindow("tw-gpu", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 16, 16,
                                         SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!im.own_window) return Result::unsupported;  // the destructor undoes the rest
        window = im.own_window;
    }
    im.context_window = window;
    // The thread holds its own reference to the shared state, because the Device may be destroyed
    // by a task running on this very thread.
    auto shared = device->impl_;
    im.thread = std::thread([shared] {
        SdlThreadStorage sdl_storage;  // the thread's current GL context and window are SDL's thread-local values
        Impl::run(shared);
    });
    im.thread_id = im.thread.get_id();

    // The context is created on the render thread because a GL context is current on one thread at
    // a time and the later tasks use it there.
    Result r = device->call([&]() -> Result {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        set_window_framebuffer_attributes();
        im.context = SDL_GL_CreateContext(window);
        if (!im.context) return Result::unsupported;
        if (SDL_GL_MakeCurrent(window, im.context) != 0) return Result::unsupported;
        GLint major = 0, minor = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        if (major < 3 || (major == 3 && minor < 3)) return Result::unsupported;
        // Packs the version into hex digits: 3.3 becomes 0x3300 and 4.5 becomes 0x4500.
        device->feature_level_ = static_cast<std::uint32_t>((major & 0xF) << 12 | (minor & 0xF) << 8);
        // Presenting without waiting for the display's refresh.
        device->allow_tearing_ = SDL_GL_SetSwapInterval(0) == 0;
        im.swap_interval = 0;
        glGenVertexArrays(1, &im.vao);
        glGenFramebuffers(1, &im.read_fbo);
        glGenFramebuffers(1, &im.draw_fbo);
        // The pair the renderer draws pictures with (limited-range pictures
        // into a full-range window), for a software decoder's planar
        // pictures; the NV12 one is made on its first use.
        if (!im.picture_program(Format::i420, true, false)) return Result::unsupported;
        // Image copies are part of GL from 4.3 on; older contexts may offer them as an extension.
        // The names are fetched one at a time because the core profile has no single extension
        // string.
        bool copy_image = major > 4 || (major == 4 && minor >= 3);
        GLint extensions = 0;
        glGetIntegerv(GL_NUM_EXTENSIONS, &extensions);
        for (GLint i = 0; i < extensions && !copy_image; ++i) {
            const auto* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
            copy_image = name != nullptr && std::strcmp(name, "GL_ARB_copy_image") == 0;
        }
        if (copy_image)
            im.copy_image = reinterpret_cast<PFNGLCOPYIMAGESUBDATAPROC>(SDL_GL_GetProcAddress("glCopyImageSubData"));
        return gl_result();
    });
    if (failed(r)) return r;
    out = std::move(device);
    return Result::ok;
}

// Handles two cases. From another thread the clean-up is posted behind the remaining tasks and the
// thread is joined. When a task on the render thread drops the last reference, the clean-up runs
// at once and the thread is detached, since a thread cannot join itself; its own reference to the
// shared state carries it to the end of its loop.
Device::~Device() {
    Impl& im = *impl_;
    // Not joinable when create() gave up before starting the thread; then at most the window and
    // the video subsystem are left to undo.
    if (im.thread.joinable()) {
        auto shared = impl_;
        auto finish = [shared] {
            Impl& s = *shared;
            // Null when creating the context was what failed.
            if (s.context) {
                for (auto& by_in : s.pictures) {
                    for (auto& by_out : by_in) {
                        for (auto& p : by_out) {
                            if (p.program) glDeleteProgram(p.program);
                        }
                    }
                }
                if (s.vao) glDeleteVertexArrays(1, &s.vao);
                if (s.read_fbo) glDeleteFramebuffers(1, &s.read_fbo);
                if (s.draw_fbo) glDeleteFramebuffers(1, &s.draw_fbo);
                SDL_GL_MakeCurrent(s.context_window, nullptr);
                SDL_GL_DeleteContext(s.context);
                s.context = nullptr;
            }
        };
        if (on_render_thread()) {
            finish();
        } else {
            im.post(finish);
        }
        {
            std::lock_guard<std::mutex> lock(im.mutex);
            // Set after the clean-up was posted: the loop runs what is in the list before it obeys
            // this flag.
            im.stopping = true;
        }
        im.cv.notify_all();
        if (on_render_thread()) {
            im.thread.detach();
        } else {
            im.thread.join();
        }
    }
    // The context is already deleted on both paths above, so nothing draws into the window any
    // more.
    if (im.own_window) SDL_DestroyWindow(im.own_window);
    if (im.video_subsystem) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

bool Device::on_render_thread() const { return std::this_thread::get_id() == impl_->thread_id; }

// Returns the previous setting, so a caller can put it back.
bool Device::set_multithread_protected(bool on) { return impl_->protect.exchange(on); }
bool Device::multithread_protected() const { return impl_->protect.load(); }

Result Device::removed_reason() const { return impl_->lost.load() ? Result::device_removed : Result::ok; }

// Runs a function on the render thread and waits for its result. The function and its captures may
// refer to the caller's locals, because the caller does not leave before it has run.
Result Device::call(const std::function<Result()>& fn) {
    // Run directly, since waiting here for a task on this same thread would never end. It also
    // lets code inside one call use functions that make calls of their own.
    if (on_render_thread()) return fn();
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    Result result = Result::fail;
    {
        // Held while handing the call over: a caller that holds the lock
        // around several calls keeps them together; nobody waits behind a
        // call that is only running.
        std::unique_lock<std::recursive_mutex> guard(lock_, std::defer_lock);
        if (impl_->protect.load()) guard.lock();
        impl_->post([&] {
            Result r = fn();
            std::lock_guard<std::mutex> lock(done_mutex);
            result = r;
            done = true;
            // Notified with done_mutex held: the caller cannot return and destroy these locals
            // until the lock is released, so the condition variable still exists during this call.
            done_cv.notify_one();
        });
    }
    std::unique_lock<std::mutex> lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
    return result;
}

// Hands work over without waiting for it to run. The returned value is ok even if the work fails
// later; that failure is collected through take_queued_failure() or wait_queued(). The caller may
// still block here while the queue is full.
Result Device::queue(std::function<Result()> fn) {
    Impl& im = *impl_;
    if (on_render_thread()) {
        // Run at once; a failure is handed out as any queued work's is.
        const Result r = fn();
        std::lock_guard<std::mutex> lock(im.mutex);
        // Later failures do not replace the first one until it has been collected.
        if (failed(r) && im.queued_failure == Result::ok) im.queued_failure = r;
        return Result::ok;
    }
    for (;;) {
        {
            // A full queue holds the caller back, without the device-wide lock.
            std::unique_lock<std::mutex> lock(im.mutex);
            im.queued_cv.wait(lock, [&] { return im.queued < kMaxQueuedWork; });
        }
        std::unique_lock<std::recursive_mutex> guard(lock_, std::defer_lock);
        if (im.protect.load()) guard.lock();
        std::unique_lock<std::mutex> lock(im.mutex);
        // The room seen above was not reserved and the mutex was released in between, so it is
        // checked again. Going round releases both locks before waiting, which lets their other
        // users continue.
        if (im.queued >= kMaxQueuedWork) continue;  // another caller took the room
        ++im.queued;
        // Captures the shared state and not the Device: clearing `fn` may drop the last reference
        // to the device, and the count and the lock are still needed after that.
        im.tasks.push_back([shared = impl_, fn = std::move(fn)]() mutable {
            const Result r = fn();
            fn = nullptr;  // lets go of the textures and the bytes before the room is given back
            {
                std::lock_guard<std::mutex> done(shared->mutex);
                --shared->queued;
                if (failed(r) && shared->queued_failure == Result::ok) shared->queued_failure = r;
            }
            shared->queued_cv.notify_all();
        });
        break;
    }
    im.cv.notify_one();
    return Result::ok;
}

// Does not wait, so work still in the queue may fail after this. Reading clears the failure, so it
// is reported once.
Result Device::take_queued_failure() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return std::exchange(impl_->queued_failure, Result::ok);
}

void Device::wait_for_room(std::uint32_t items) {
    if (on_render_thread()) return;  // work queued there runs at once
    // Asking for more than the queue can hold would wait forever.
    items = std::min(items, kMaxQueuedWork);
    Impl& im = *impl_;
    std::unique_lock<std::mutex> lock(im.mutex);
    // The room is not reserved; another thread may fill it before the caller queues its own work.
    im.queued_cv.wait(lock, [&] { return im.queued + items <= kMaxQueuedWork; });
}

Result Device::wait_queued() {
    Impl& im = *impl_;
    std::unique_lock<std::mutex> lock(im.mutex);
    // On the render thread a queued task still counts itself while it runs, so waiting there for
    // zero would not end.
    if (!on_render_thread()) im.queued_cv.wait(lock, [&] { return im.queued == 0; });
    return std::exchange(im.queued_failure, Result::ok);
}

// Includes the item being run, since the count drops after its function has returned.
std::uint32_t Device::queued_work() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->queued;
}

Result Device::run(const std::function<void()>& fn) {
    return call([&]() -> Result {
        fn();
        return Result::ok;
    });
}

Result Device::create_texture(const TextureDesc& desc, TexturePtr& out) {
    out.reset();
    if (desc.width == 0 || desc.height == 0) return Result::invalid_arg;
    // Chroma planes have half the width and height, so an odd size would leave a last column or
    // row without chroma.
    if (is_yuv420(desc.format) && ((desc.width & 1) || (desc.height & 1))) return Result::invalid_arg;
    if (is_yuv420(desc.format) && (desc.bind & kBindRenderTarget)) return Result::invalid_arg;
    if (impl_->lost.load()) return Result::device_removed;
    // The object exists before its GL names, so its destructor can free whatever was made if a
    // later step fails.
    TexturePtr t(new Texture(shared_from_this(), desc));
    Result r = call([&]() -> Result {
        GLint max_size = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
        if (desc.width > static_cast<std::uint32_t>(max_size) || desc.height > static_cast<std::uint32_t>(max_size))
            return Result::invalid_arg;
        // Clears errors left by earlier work, so the result at the end speaks for this texture.
        gl_result();
        const int planes = plane_count(desc.format);
        glGenTextures(planes, t->tex_);
        for (int p = 0; p < planes; ++p) {
            glBindTexture(GL_TEXTURE_2D, t->tex_[p]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        }
        // A 4:2:0 texture's planes get their storage when it is first used
        // (the software renderer clears what it allocates): a decoder's
        // surface that only hands its pictures on never takes any.
        if (!is_yuv420(desc.format)) {
            glBindTexture(GL_TEXTURE_2D, t->tex_[0]);
            // Stored as RGBA, while the bytes passed in and out have blue first.
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, desc.width, desc.height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
            t->storage_ = true;
        }
        glBindTexture(GL_TEXTURE_2D, 0);
        if (desc.bind & kBindRenderTarget) {
            glGenFramebuffers(1, &t->fbo_);
            glBindFramebuffer(GL_FRAMEBUFFER, t->fbo_);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t->tex_[0], 0);
            // Read before the drawing target is put back, because the check applies to whichever
            // framebuffer is bound.
            GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
            rebind_target();
            if (status != GL_FRAMEBUFFER_COMPLETE) return Result::unsupported;
        }
        return gl_result();
    });
    if (failed(r)) return r;  // the texture's destructor frees what was made
    out = std::move(t);
    return Result::ok;
}

// Makes no GL objects. The window mark sends drawing to the window's own framebuffer, and the size
// is the swap chain's, which may differ from the window's drawable size.
TexturePtr Device::make_window_texture(std::uint32_t width, std::uint32_t height) {
    TexturePtr t(new Texture(shared_from_this(),
                             TextureDesc{width, height, Format::bgra8, kBindRenderTarget | kBindShaderResource}));
    t->window_ = true;
    return t;
}

// Converts a rectangle counted from the top into GL pixels. In a texture row 0 is GL's first row,
// so nothing changes. A window counts from the bottom: at a height of 720, rows 100 to 300 become
// 420 to 620. The result's top is then the lower GL row, which is what viewports and scissors
// start from.
Rect Device::framebuffer_rect(const Texture& target, const Rect& rect) const {
    if (!target.window_) return rect;
    const auto& d = target.desc();
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(impl_->context_window, &dw, &dh);
    // Without a usable drawable size the swap chain's size is taken, which means no scaling.
    if (dw <= 0 || dh <= 0 || d.width == 0 || d.height == 0) {
        dw = static_cast<int>(d.width);
        dh = static_cast<int>(d.height);
    }
    if (static_cast<std::uint32_t>(dw) == d.width && static_cast<std::uint32_t>(dh) == d.height)
        return Rect{rect.left, dh - rect.bottom, rect.right, dh - rect.top};
    // Scales from the swap chain to the drawable: with 1280 by 720 shown at 2560 by 1440, x 100
    // becomes 200 and y 100 becomes 1440 - 200 = 1240. Edges are rounded one by one, so
    // neighbouring rectangles still share an edge.
    const double sx = static_cast<double>(dw) / d.width, sy = static_cast<double>(dh) / d.height;
    auto x = [&](std::int32_t v) { return static_cast<std::int32_t>(std::lround(v * sx)); };
    auto y = [&](std::int32_t v) { return dh - static_cast<std::int32_t>(std::lround(v * sy)); };
    return Rect{x(rect.left), y(rect.bottom), x(rect.right), y(rect.top)};
}

Rect Device::target_to_framebuffer(const Rect& rect) const {
    const Texture* target = bound_target_.load();
    return target != nullptr ? framebuffer_rect(*target, rect) : rect;
}

bool Device::target_is_window() const {
    const Texture* target = bound_target_.load();
    return target != nullptr && target->window_;
}

void Device::release_texture_names(const unsigned (&tex)[3], unsigned fbo) {
    // A window's texture, or one whose creation failed early, has no names and needs no trip to
    // the render thread.
    if (!tex[0] && !tex[1] && !tex[2] && !fbo) return;
    auto job = [&tex, fbo] {
        GLuint names[3] = {tex[0], tex[1], tex[2]};
        // GL ignores zero names, so unused plane entries can be passed along.
        glDeleteTextures(3, names);
        if (fbo) {
            GLuint f = fbo;
            glDeleteFramebuffers(1, &f);
        }
    };
    // Called from the texture's destructor; the texture keeps the device alive.
    call([&]() -> Result {
        job();
        return Result::ok;
    });
}

// May run on any thread; the GL names are deleted on the render thread before this returns.
Texture::~Texture() {
    if (device_) {
        Texture* self = this;
        // Clears the bound target if it is this texture and leaves another one alone. Otherwise
        // rebind_target() would follow a pointer to a destroyed object.
        device_->bound_target_.compare_exchange_strong(self, nullptr);
        device_->release_texture_names(tex_, fbo_);
    }
}

// Uploads the parked bytes of one texture into the same or another one. Both need the same size
// and format, because the planes are laid out by the receiving texture.
Result Device::upload_pending(Texture& from, Texture& into) {
    // Taken out first: the bytes are let go once uploaded, also on a failure.
    const Texture::PendingWrite w = std::move(*from.pending_);
    from.pending_.reset();
    return upload_planes(into, w);
}

// Brings a texture up to date before its pixels are read, drawn or copied. If nothing was parked
// it still makes sure of storage, though the contents may then be undefined.
Result Device::settle(Texture& t) {
    if (t.pending_) return upload_pending(t, t);
    make_storage(t);
    return Result::ok;
}

// Waits for the upload, so the caller's bytes are needed just until this returns.
Result Device::write_now(Texture& t, const Texture::PendingWrite& w) {
    return call([&]() -> Result {
        // An older parked write would otherwise be uploaded at the next use, over these newer
        // bytes.
        t.pending_.reset();  // written over whole
        return upload_planes(t, w);
    });
}

Result Device::queue_write(TexturePtr t, Texture::PendingWrite w) {
    if (impl_->lost.load()) return Result::device_removed;
    // The task does no GL work. A second write before the texture is used replaces the first,
    // which is then not uploaded at all.
    return queue([t = std::move(t), w = std::move(w)]() mutable -> Result {
        // Uploaded where the texture is next used: a decoder's surface that
        // hands its picture on is never written itself.
        t->pending_ = std::move(w);
        return Result::ok;
    });
}

Result Device::write_nv12(Texture& t, const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* uv,
                          std::size_t uv_pitch) {
    const Texture::PendingWrite w{{y, uv, nullptr}, {y_pitch, uv_pitch, 0}, nullptr};
    if (!write_ok(t, Format::nv12, w)) return Result::invalid_arg;
    return write_now(t, w);
}

Result Device::write_i420(Texture& t, const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* u,
                          std::size_t u_pitch, const std::uint8_t* v, std::size_t v_pitch) {
    const Texture::PendingWrite w{{y, u, v}, {y_pitch, u_pitch, v_pitch}, nullptr};
    if (!write_ok(t, Format::i420, w)) return Result::invalid_arg;
    return write_now(t, w);
}

// The pointers are read after this returns, when the texture is used. `keep` has to own the bytes
// behind them; it is let go after the upload or when the parked write is dropped.
Result Device::queue_write_nv12(TexturePtr t, const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* uv,
                                std::size_t uv_pitch, std::shared_ptr<const void> keep) {
    Texture::PendingWrite w{{y, uv, nullptr}, {y_pitch, uv_pitch, 0}, std::move(keep)};
    // GL names are valid in the context that made them, so a texture of another device is refused.
    if (!t || t->device_.get() != this || !write_ok(*t, Format::nv12, w)) return Result::invalid_arg;
    return queue_write(std::move(t), std::move(w));
}

Result Device::queue_write_i420(TexturePtr t, const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* u,
                                std::size_t u_pitch, const std::uint8_t* v, std::size_t v_pitch,
                                std::shared_ptr<const void> keep) {
    Texture::PendingWrite w{{y, u, v}, {y_pitch, u_pitch, v_pitch}, std::move(keep)};
    if (!t || t->device_.get() != this || !write_ok(*t, Format::i420, w)) return Result::invalid_arg;
    return queue_write(std::move(t), std::move(w));
}

Result Device::write_bgra(Texture& t, const std::uint8_t* pixels, std::size_t pitch) {
    if (t.desc().format != Format::bgra8 || !pixels || pitch < t.desc().width * 4u) return Result::invalid_arg;
    return call([&]() -> Result {
        const auto& d = t.desc();
        // The window has no texture of its own: the pixels go through a
        // passing one, turned upright on the way.
        GLuint passing = 0;
        if (t.window_) glGenTextures(1, &passing);
        glBindTexture(GL_TEXTURE_2D, t.window_ ? passing : t.tex_[0]);
        set_unpack_rows(static_cast<int>(pitch / 4));
        if (t.window_) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, d.width, d.height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, d.width, d.height, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        }
        glBindTexture(GL_TEXTURE_2D, 0);
        if (t.window_) {
            Impl& im = *impl_;
            glBindFramebuffer(GL_READ_FRAMEBUFFER, im.read_fbo);
            glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, passing, 0);
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
            // A scissor left enabled would cut the blit too.
            glDisable(GL_SCISSOR_TEST);
            const Rect fb = framebuffer_rect(t, {0, 0, static_cast<std::int32_t>(d.width),
                                                 static_cast<std::int32_t>(d.height)});
            // Source row 0 goes to fb.bottom, the larger GL row and so the window's upper edge.
            // With 720 rows the target runs from 720 down to 0, which turns the picture upright.
            glBlitFramebuffer(0, 0, d.width, d.height, fb.left, fb.bottom, fb.right, fb.top, GL_COLOR_BUFFER_BIT,
                              GL_NEAREST);
            // Detached first: a deleted texture stays alive while a framebuffer that is not bound
            // refers to it.
            glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
            glDeleteTextures(1, &passing);
            rebind_target();
        }
        return gl_result();
    });
}

// Work of other threads (the decoder's copies, new textures) runs between the
// render thread's binding of its target and its drawing: each call that
// borrows the framebuffer binding puts the bound target back, or that drawing
// would land in the window's own buffer and the frame would show without it.
void Device::rebind_target() {
    Texture* target = bound_target_.load();
    glBindFramebuffer(GL_FRAMEBUFFER, target != nullptr ? target->fbo_ : 0);
}

Result Device::read_texture(Texture& t, std::vector<std::uint8_t>& out) {
    const auto& d = t.desc();
    const std::size_t w = d.width, h = d.height;
    // Rows are packed without gaps. 1920 by 1080 takes 2073600 bytes of luma plus 1036800 of
    // chroma in 4:2:0, or 8294400 in BGRA.
    out.assign(is_yuv420(d.format) ? w * h + 2 * (w / 2) * (h / 2) : w * h * 4, 0);
    return call([&]() -> Result {
        Impl& im = *impl_;
        set_pack_rows(0);
        if (t.window_) {
            // What was drawn since the last present, rows turned top first; a
            // window of another size than its swap chain is read back to the
            // swap chain's size, as it was stretched.
            int dw = 0, dh = 0;
            SDL_GL_GetDrawableSize(im.context_window, &dw, &dh);
            if (dw <= 0 || dh <= 0) return Result::invalid_call;
            std::vector<std::uint8_t> fb(static_cast<std::size_t>(dw) * dh * 4);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, dw, dh, GL_BGRA, GL_UNSIGNED_BYTE, fb.data());
            for (std::size_t y = 0; y < h; ++y) {
                // Picks the nearest row, counted from the bottom. For 720 rows read from 1440, y 0
                // takes row 1439 and y 719 takes row 1. Multiplying before dividing keeps the
                // fraction until the end.
                const std::size_t fy = static_cast<std::size_t>(dh) - 1 - y * static_cast<std::size_t>(dh) / h;
                for (std::size_t x = 0; x < w; ++x) {
                    const std::size_t fx = x * static_cast<std::size_t>(dw) / w;
                    std::memcpy(&out[(y * w + x) * 4], &fb[(fy * dw + fx) * 4], 4);
                }
            }
            rebind_target();
            return gl_result();
        }
        if (is_yuv420(d.format)) {
            if (Result r = settle(t); failed(r)) return r;
            std::size_t at = 0;
            for (int p = 0; p < plane_count(d.format); ++p) {
                const PlaneLayout l = plane_layout(d, p);
                im.attach(GL_READ_FRAMEBUFFER, im.read_fbo, t, p);
                glReadPixels(0, 0, l.width, l.height, l.format, GL_UNSIGNED_BYTE, out.data() + at);
                // The planes follow one another in the output, luma first.
                at += std::size_t(l.width) * l.height * l.bytes;
            }
        } else {
            im.attach(GL_READ_FRAMEBUFFER, im.read_fbo, t, 0);
            glReadPixels(0, 0, d.width, d.height, GL_BGRA, GL_UNSIGNED_BYTE, out.data());
        }
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        rebind_target();
        return gl_result();
    });
}

Result Device::copy_resource(Texture& dst, Texture& src) {
    const auto& a = dst.desc();
    const auto& b = src.desc();
    if (a.width != b.width || a.height != b.height || a.format != b.format) return Result::invalid_arg;
    return copy_region(dst, 0, 0, src, nullptr);
}

// Looks at descriptions alone, so both copy functions can refuse a bad request on the calling
// thread. It fills in the source box and the size left after clipping; the box itself is not
// shortened, so the copy must use w and h.
Result Device::check_copy(const Texture& dst, std::uint32_t dst_x, std::uint32_t dst_y, const Texture& src,
                          const Rect* src_box, Rect& box, std::int32_t& w, std::int32_t& h) {
    if (dst.desc().format != src.desc().format) return Result::invalid_arg;
    if (dst.window_ || src.window_) return Result::invalid_call;  // draw into the window, read it back
    box = Rect{0, 0, static_cast<std::int32_t>(src.desc().width), static_cast<std::int32_t>(src.desc().height)};
    if (src_box) box = *src_box;
    if (box.left < 0 || box.top < 0 || box.right <= box.left || box.bottom <= box.top ||
        box.right > static_cast<std::int32_t>(src.desc().width) ||
        box.bottom > static_cast<std::int32_t>(src.desc().height))
        return Result::invalid_arg;
    // Clipped to the destination, as a region copy is.
    w = std::min<std::int32_t>(box.right - box.left,
                               static_cast<std::int32_t>(dst.desc().width) - static_cast<std::int32_t>(dst_x));
    h = std::min<std::int32_t>(box.bottom - box.top,
                               static_cast<std::int32_t>(dst.desc().height) - static_cast<std::int32_t>(dst_y));
    // With a destination 100 wide, a box 50 wide placed at x 80 is cut to 20. At x 100 nothing is
    // left, which counts as an error and not as an empty copy.
    if (w <= 0 || h <= 0) return Result::invalid_arg;
    return Result::ok;
}

Result Device::copy_region(Texture& dst, std::uint32_t dst_x, std::uint32_t dst_y, Texture& src,
                           const Rect* src_box) {
    Rect box;
    std::int32_t w = 0, h = 0;
    if (Result r = check_copy(dst, dst_x, dst_y, src, src_box, box, w, h); failed(r)) return r;
    return call([&]() -> Result { return copy_now(dst, dst_x, dst_y, src, box, w, h); });
}

Result Device::queue_copy_region(TexturePtr dst, std::uint32_t dst_x, std::uint32_t dst_y, TexturePtr src,
                                 const Rect* src_box) {
    if (!dst || !src || dst->device_.get() != this || src->device_.get() != this) return Result::invalid_arg;
    Rect box;
    std::int32_t w = 0, h = 0;
    if (Result r = check_copy(*dst, dst_x, dst_y, *src, src_box, box, w, h); failed(r)) return r;
    if (impl_->lost.load()) return Result::device_removed;
    // Everything is captured by value because the caller may be gone when this runs. The two
    // textures keep the device behind `this` alive.
    return queue([this, dst = std::move(dst), dst_x, dst_y, src = std::move(src), box, w, h]() -> Result {
        return copy_now(*dst, dst_x, dst_y, *src, box, w, h);
    });
}

// Hands a picture from one texture to another without copying pixels where it can. Afterwards src
// holds no defined picture of its own: it has what dst held before, or nothing new.
Result Device::queue_move_contents(TexturePtr dst, TexturePtr src) {
    if (!dst || !src || dst == src || dst->device_.get() != this || src->device_.get() != this)
        return Result::invalid_arg;
    const auto& dd = dst->desc();
    const auto& sd = src->desc();
    if (dd.width != sd.width || dd.height != sd.height || dd.format != sd.format) return Result::invalid_arg;
    // A render target's framebuffer is attached to its texture name, so after a swap it would draw
    // into the other texture.
    if (dst->render_target() || src->render_target()) return Result::invalid_call;
    if (impl_->lost.load()) return Result::device_removed;
    if (take(faults().refuse_queued_move)) return Result::unsupported;
    return queue([dst = std::move(dst), src = std::move(src)]() -> Result {
        // What dst held is let go either way.
        dst->pending_.reset();
        // Bytes still parked in src go straight into dst, and src is not uploaded.
        if (src->pending_) return upload_pending(*src, *dst);
        std::swap(dst->tex_, src->tex_);
        // The storage mark belongs to the names. Left behind, it would make a later use skip an
        // allocation it needs, or repeat one and lose the picture.
        std::swap(dst->storage_, src->storage_);
        return Result::ok;
    });
}

Result Device::copy_now(Texture& dst, std::uint32_t dst_x, std::uint32_t dst_y, Texture& src, const Rect& box,
                        std::int32_t w, std::int32_t h) {
    Impl& im = *impl_;
    if (Result r = settle(src); failed(r)) return r;
    // The destination is settled as well: a write still parked there would later be uploaded over
    // the copied region, and a partial copy has to land on the older picture.
    if (Result r = settle(dst); failed(r)) return r;
    const int planes = plane_count(src.desc().format);
    if (im.copy_image) {
        for (int p = 0; p < planes; ++p) {
            // Chroma planes have half the size, so positions and sizes are halved: a box at x 16
            // with width 64 starts at 8 and is 32 wide there.
            const int div = p == 0 ? 1 : 2;
            im.copy_image(src.tex_[p], GL_TEXTURE_2D, 0, box.left / div, box.top / div, 0, dst.tex_[p], GL_TEXTURE_2D,
                          0, static_cast<GLint>(dst_x) / div, static_cast<GLint>(dst_y) / div, 0, w / div, h / div,
                          1);
        }
        return gl_result();
    }
    for (int p = 0; p < planes; ++p) {
        const int div = p == 0 ? 1 : 2;
        im.attach(GL_READ_FRAMEBUFFER, im.read_fbo, src, p);
        im.attach(GL_DRAW_FRAMEBUFFER, im.draw_fbo, dst, p);
        const GLint sx = box.left / div, sy = box.top / div;
        const GLint dx = static_cast<GLint>(dst_x) / div, dy = static_cast<GLint>(dst_y) / div;
        glBlitFramebuffer(sx, sy, sx + w / div, sy + h / div, dx, dy, dx + w / div, dy + h / div, GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
    }
    // Detached so that the scratch framebuffers do not hold on to textures that are deleted later.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    rebind_target();
    return gl_result();
}

Result Device::clear_render_target(Texture& target, const float rgba[4]) {
    if (!target.render_target()) return Result::invalid_arg;
    const float c[4] = {rgba[0], rgba[1], rgba[2], rgba[3]};
    return call([&]() -> Result {
        glBindFramebuffer(GL_FRAMEBUFFER, target.fbo_);
        // glClear respects the scissor, so one left enabled would clear just a part.
        glDisable(GL_SCISSOR_TEST);
        glClearColor(c[0], c[1], c[2], c[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, bound_target_.load() ? bound_target_.load()->fbo_ : 0);
        return gl_result();
    });
}

// Remembers the target as well as binding it, because other tasks borrow the framebuffer binding
// and restore it from bound_target_. The pointer does not own the texture; the texture's
// destructor clears it.
void Device::bind_render_target(Texture* target, std::int32_t x, std::int32_t y, std::int32_t width,
                                std::int32_t height) {
    call([&]() -> Result {
        // A texture that is no render target is treated like null: framebuffer 0 is bound and the
        // viewport is taken as given, without conversion.
        Texture* bound = (target && target->render_target()) ? target : nullptr;
        bound_target_ = bound;
        glBindFramebuffer(GL_FRAMEBUFFER, bound ? bound->fbo_ : 0);
        const Rect r = bound ? framebuffer_rect(*bound, {x, y, x + width, y + height}) : Rect{x, y, x + width, y + height};
        glViewport(r.left, r.top, r.right - r.left, r.bottom - r.top);
        glDepthRange(0.0, 1.0);
        return Result::ok;
    });
}

void Device::clear_state() {
    call([&]() -> Result {
        // Later calls that restore the target now go back to framebuffer 0.
        bound_target_ = nullptr;
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glUseProgram(0);
        glBindVertexArray(0);
        glBindTexture(GL_TEXTURE_2D, 0);
        return Result::ok;
    });
}

// Work queued before this runs first, and glFinish then waits until the driver has carried it out.
void Device::flush() {
    call([]() -> Result {
        glFinish();
        return Result::ok;
    });
}

// ---- video processor --------------------------------------------------------
Result Device::create_video_processor(const VideoContentDesc& content, std::unique_ptr<VideoProcessor>& out) {
    out.reset();
    if (take(faults().fail_video_processor)) return Result::unsupported;
    if (content.input_width == 0 || content.input_height == 0 || content.output_width == 0 ||
        content.output_height == 0)
        return Result::invalid_arg;
    if (impl_->lost.load()) return Result::device_removed;
    out.reset(new VideoProcessor(shared_from_this(), content));
    return Result::ok;
}

VideoProcessor::~VideoProcessor() = default;

Result VideoProcessor::create_input_view(Texture* texture, std::unique_ptr<VideoInputView>& out) {
    out.reset();
    if (!texture || !is_yuv420(texture->desc().format) || &texture->device() != device_.get())
        return Result::invalid_arg;
    out.reset(new VideoInputView(texture));
    return Result::ok;
}

Result VideoProcessor::create_output_view(Texture* texture, std::unique_ptr<VideoOutputView>& out) {
    out.reset();
    if (!texture || texture->desc().format != Format::bgra8 || !texture->render_target() ||
        &texture->device() != device_.get())
        return Result::invalid_arg;
    out.reset(new VideoOutputView(texture));
    return Result::ok;
}

// This and the following setters just store values for the next blt(), which is also where empty
// source and destination rectangles are refused.
void VideoProcessor::set_stream_source_rect(bool enable, const Rect& rect) {
    src_enabled_ = enable;
    src_ = rect;
}
void VideoProcessor::set_stream_dest_rect(bool enable, const Rect& rect) {
    dst_enabled_ = enable;
    dst_ = rect;
}
void VideoProcessor::set_output_target_rect(bool enable, const Rect& rect) {
    target_enabled_ = enable;
    target_ = rect;
}
void VideoProcessor::set_output_background(float r, float g, float b, float a) {
    background_[0] = r;
    background_[1] = g;
    background_[2] = b;
    background_[3] = a;
}
void VideoProcessor::set_stream_color_range(ColorRange range) { in_range_ = range; }
void VideoProcessor::set_output_color_range(ColorRange range) { out_range_ = range; }

// Draws the input's source area into the destination area of the output. Areas that are not
// enabled have defaults: the target is the whole output, the destination is the target, the source
// is the whole input. With just a target set, the picture is stretched to fill it.
Result VideoProcessor::blt(VideoOutputView& output, VideoInputView& input) {
    Texture& out_tex = *output.texture();
    Texture& in_tex = *input.texture();
    const auto& od = out_tex.desc();
    const auto& id = in_tex.desc();
    Rect target = target_enabled_ ? target_ : Rect{0, 0, (std::int32_t)od.width, (std::int32_t)od.height};
    Rect src = src_enabled_ ? src_ : Rect{0, 0, (std::int32_t)id.width, (std::int32_t)id.height};
    Rect dst = dst_enabled_ ? dst_ : target;
    if (src.right <= src.left || src.bottom <= src.top || dst.right <= dst.left || dst.bottom <= dst.top)
        return Result::invalid_arg;
    Device& dev = *device_;
    return dev.call([&]() -> Result {
        Device::Impl& im = *dev.impl_;
        // The input may still have its bytes parked, and sampling needs them in the planes.
        if (Result r = Device::settle(in_tex); failed(r)) return r;
        glBindFramebuffer(GL_FRAMEBUFFER, out_tex.gl_framebuffer());
        const Rect vp =
            dev.framebuffer_rect(out_tex, {0, 0, static_cast<std::int32_t>(od.width), static_cast<std::int32_t>(od.height)});
        glViewport(vp.left, vp.top, vp.right - vp.left, vp.bottom - vp.top);
        const Rect sc = dev.framebuffer_rect(out_tex, target);
        // Background over the target area, the picture inside the destination.
        // The picture is opaque: when it covers the whole target area there is
        // no background to fill, and a software renderer saves a full pass.
        const bool covered = dst.left <= target.left && dst.top <= target.top && dst.right >= target.right &&
                             dst.bottom >= target.bottom;
        // A target area that is the whole output needs no scissor: the
        // viewport already bounds the drawing.
        const bool whole = target.left <= 0 && target.top <= 0 && target.right >= static_cast<std::int32_t>(od.width) &&
                           target.bottom >= static_cast<std::int32_t>(od.height);
        if (whole) {
            glDisable(GL_SCISSOR_TEST);
        } else {
            glEnable(GL_SCISSOR_TEST);
            glScissor(sc.left, sc.top, sc.right - sc.left, sc.bottom - sc.top);
        }
        if (!covered) {
            glClearColor(background_[0], background_[1], background_[2], background_[3]);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        glDisable(GL_BLEND);
        const Device::Impl::PictureProgram* program =
            im.picture_program(id.format, in_range_ == ColorRange::limited_16_235,
                               out_range_ == ColorRange::limited_16_235);
        if (program == nullptr) {
            // An early way out has to restore the scissor and the framebuffer just as the end of
            // the drawing does.
            glDisable(GL_SCISSOR_TEST);
            glBindFramebuffer(GL_FRAMEBUFFER,
                              dev.bound_target_.load() ? dev.bound_target_.load()->gl_framebuffer() : 0);
            return Result::unsupported;
        }
        glUseProgram(program->program);
        const float ow = static_cast<float>(od.width), oh = static_cast<float>(od.height);
        // Row 0 at the top: a texture's row 0 is GL's first row, the window's its last.
        const float up = out_tex.is_window() ? -1.0f : 1.0f;
        // Pixels to clip space, which runs from -1 to 1: in a 1280 by 720 output, left 320 gives 2
        // * 320 / 1280 - 1 = -0.5, and top 180 gives -0.5, which `up` turns into 0.5 for a window.
        glUniform4f(program->u_dst, 2.0f * dst.left / ow - 1.0f, up * (2.0f * dst.top / oh - 1.0f),
                    2.0f * dst.right / ow - 1.0f, up * (2.0f * dst.bottom / oh - 1.0f));
        const float iw = static_cast<float>(id.width), ih = static_cast<float>(id.height);
        // Fractions of the picture, so the same coordinates fit the luma plane and the smaller
        // chroma planes.
        glUniform4f(program->u_src, src.left / iw, src.top / ih, src.right / iw, src.bottom / ih);
        const int planes = plane_count(id.format);
        const GLint samplers[3] = {program->u_y, program->u_c1, program->u_c2};
        for (int p = 0; p < planes; ++p) {
            // Plane p is bound to texture unit p and its sampler told to read there; NV12 uses two
            // units, I420 three.
            glUniform1i(samplers[p], p);
            glActiveTexture(GL_TEXTURE0 + p);
            glBindTexture(GL_TEXTURE_2D, in_tex.gl_texture(p));
        }
        glBindVertexArray(im.vao);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glBindVertexArray(0);
        // Counts down so that unit 0 is the active one at the end; the other functions here bind
        // textures without choosing a unit and rely on that.
        for (int p = planes - 1; p >= 0; --p) {
            glActiveTexture(GL_TEXTURE0 + p);
            glBindTexture(GL_TEXTURE_2D, 0);
        }
        glUseProgram(0);
        glDisable(GL_SCISSOR_TEST);
        glBindFramebuffer(GL_FRAMEBUFFER, dev.bound_target_.load() ? dev.bound_target_.load()->gl_framebuffer() : 0);
        return gl_result();
    });
}

// ---- swap chain ---------------------------------------------------------------
bool FrameLatencySlot::wait(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for a free slot and takes it. A wait of 0 ms just looks, and a timeout takes nothing.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return count_ > 0; })) return false;
    --count_;
    return true;
}

void FrameLatencySlot::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The cap keeps surplus releases from adding up to more frames in flight than allowed.
        if (count_ < max_) ++count_;
    }
    cv_.notify_all();
}

// Lowering the limit cuts the free slots at once: 3 free with a new limit of 1 leaves 1. Raising
// it adds none; they appear through later releases. A limit of 0 would block every wait, so it
// counts as 1.
void FrameLatencySlot::set_max_latency(std::uint32_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    max_ = n == 0 ? 1 : n;
    if (count_ > max_) count_ = max_;
}

Result Device::create_swap_chain(SDL_Window* window, const SwapChainDesc& desc, std::unique_ptr<SwapChain>& out) {
    out.reset();
    if (!window || desc.width == 0 || desc.height == 0 || desc.format != Format::bgra8 || desc.buffer_count < 1)
        return Result::invalid_arg;
    if (desc.frame_latency_waitable && take(faults().refuse_waitable_swap_chain)) return Result::invalid_arg;
    if (take(faults().fail_swap_chain)) return Result::fail;
    if (impl_->lost.load()) return Result::device_removed;
    // The context can be made current just on a window created for OpenGL.
    if (!(SDL_GetWindowFlags(window) & SDL_WINDOW_OPENGL)) return Result::invalid_call;
    Result r = call([&]() -> Result {
        Impl& im = *impl_;
        // The device's context moves to this window, and drawing to framebuffer 0 lands there from
        // now on.
        if (SDL_GL_MakeCurrent(window, im.context) != 0) return Result::invalid_call;
        im.context_window = window;
        SDL_GL_SetSwapInterval(0);
        im.swap_interval = 0;
        return Result::ok;
    });
    if (failed(r)) return r;
    std::unique_ptr<SwapChain> chain(new SwapChain(shared_from_this(), window, desc));
    chain->back_buffer_ = make_window_texture(desc.width, desc.height);
    if (desc.frame_latency_waitable) chain->slot_ = std::make_shared<FrameLatencySlot>(1);
    out = std::move(chain);
    return Result::ok;
}

SwapChain::~SwapChain() {
    back_buffer_.reset();
    if (slot_) slot_->release();  // nobody waits on a swap chain that is gone
}

Result SwapChain::get_buffer(std::uint32_t index, TexturePtr& out) {
    out.reset();
    if (index != 0 || !back_buffer_) return Result::invalid_arg;
    out = back_buffer_;
    // resize_buffers() counts references through this to find out whether someone outside still
    // holds the back buffer.
    handed_out_ = back_buffer_;
    return Result::ok;
}

// The old back buffer and size are replaced after the last check, so a refused resize changes
// nothing. The new buffer needs no GL work, since a window's texture has no storage.
Result SwapChain::resize_buffers(std::uint32_t width, std::uint32_t height) {
    if (take(faults().fail_resize_buffers)) return Result::fail;
    if (width == 0 || height == 0) return Result::invalid_arg;
    // Every outside reference to the back buffer must have been released.
    if (handed_out_.use_count() > 1) return Result::invalid_call;
    if (device_->impl_->lost.load()) return Result::device_removed;
    back_buffer_ = device_->make_window_texture(width, height);
    desc_.width = width;
    desc_.height = height;
    return Result::ok;
}

Result SwapChain::present(std::uint32_t sync_interval, bool allow_tearing) {
    if (take(faults().lose_device_on_present)) device_->impl_->lost = true;
    if (device_->impl_->lost.load()) return Result::device_removed;
    Texture* bb = back_buffer_.get();
    SDL_Window* window = window_;
    Result r = device_->call([&]() -> Result {
        if (!bb) return Result::invalid_call;
        Device::Impl& im = *device_->impl_;
        // Another swap chain may have taken the context to its own window since the last present.
        if (im.context_window != window) {
            if (SDL_GL_MakeCurrent(window, im.context) != 0) return Result::invalid_call;
            im.context_window = window;
        }
        // The picture was drawn into the window's framebuffer: swapping shows it.
        (void)allow_tearing;  // interval 0 already presents at once
        // The interval is set when it differs from the last one, which spares a driver call per
        // frame.
        if (im.swap_interval != static_cast<int>(sync_interval)) {
            SDL_GL_SetSwapInterval(static_cast<int>(sync_interval));
            im.swap_interval = static_cast<int>(sync_interval);
        }
        SDL_GL_SwapWindow(window);
        // The frame is finished before its frame-latency slot is given back,
        // as a swap chain of latency 1 does; a surface whose swap shows
        // nothing (an offscreen one) would otherwise keep gathering frames
        // until something waits for all of them at once. A software driver
        // then draws the next frame's picture while nothing else of the
        // frame before still competes for the processors.
        glFinish();
        return gl_result();
    });
    // Given back even when presenting failed inside the call, so a client waiting for its next
    // frame is not left stuck.
    if (slot_) slot_->release();
    return r;
}

Result SwapChain::set_maximum_frame_latency(std::uint32_t frames) {
    // Without the waitable option there is no slot, and so no latency to set.
    if (!slot_) return Result::invalid_call;
    if (frames == 0 || frames > 16) return Result::invalid_arg;
    slot_->set_max_latency(frames);
    return Result::ok;
}

}  // namespace tw::gpu
