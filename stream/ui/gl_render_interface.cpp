// Draws lists of coloured, textured triangles with one OpenGL program and one streaming vertex
// buffer. The constructor builds the GL objects, and render() then sets up the state, refreshes
// the atlas texture if the font engine's version has moved, and draws the batches in order. All GL
// calls go through the device's run(), whose lambdas use members and locals by reference, so the
// code relies on run() finishing before it returns. set_viewport and begin_frame have to come
// before render(). The define must precede the GL headers, or they leave out the function
// prototypes.
#define GL_GLEXT_PROTOTYPES 1
#include "ui/gl_render_interface.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstddef>

#include "platform/gpu/pixel_rows.h"
#include "ui/log.h"

namespace tw::ui {
namespace {

// Positions arrive in pixels and atlas coordinates in texels; both are scaled here. On a 1920 wide
// viewport x 960 becomes 0, the centre.
const char* const kVertex = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_color;
uniform vec2 u_viewport;
uniform float u_up;
uniform float u_atlas_size;
out vec2 v_uv;
out vec4 v_color;
void main() {
    // Row 0 of a render target is the top of the picture: GL's first row in
    // a texture (u_up 1), its last in the window's framebuffer (u_up -1).
    gl_Position = vec4(a_pos.x / u_viewport.x * 2.0 - 1.0, u_up * (a_pos.y / u_viewport.y * 2.0 - 1.0), 0.0, 1.0);
    v_uv = a_uv / u_atlas_size;
    v_color = a_color;
}
)";

// The atlas supplies coverage that scales alpha alone. A rectangle samples the solid corner, reads
// 1 and keeps its own alpha.
const char* const kFragment = R"(#version 330 core
uniform sampler2D u_atlas;
in vec2 v_uv;
in vec4 v_color;
out vec4 o_color;
void main() {
    o_color = vec4(v_color.rgb, v_color.a * texture(u_atlas, v_uv).r);
}
)";

// Returns 0 after a failed compile, with the shader already deleted, so the caller has just the
// nonzero ones to free.
GLuint shader(GLenum kind, const char* src) {
    GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char buf[512] = {0};
        glGetShaderInfoLog(s, sizeof buf - 1, nullptr, buf);
        log(LogLevel::error, std::string("UI shader did not compile: ") + buf);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

}  // namespace

GlRenderInterface::GlRenderInterface(std::shared_ptr<gpu::Device> device) : device_(std::move(device)) {
    if (device_) device_->run([this] { init_gl(); });
}

// Members are set only once the program has linked. After any failure program_ stays 0, which
// makes ok() false and render() return at once.
void GlRenderInterface::init_gl() {
    const GLuint vs = shader(GL_VERTEX_SHADER, kVertex), fs = shader(GL_FRAGMENT_SHADER, kFragment);
    if (!vs || !fs) {
        if (vs) glDeleteShader(vs);
        if (fs) glDeleteShader(fs);
        return;
    }
    GLuint p = glCreateProgram();
    glAttachShader(p, vs);
    glAttachShader(p, fs);
    glLinkProgram(p);
    // Deleting an attached shader just marks it; GL frees it together with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        log(LogLevel::error, "UI shader did not link");
        glDeleteProgram(p);
        return;
    }
    program_ = p;
    u_viewport_ = glGetUniformLocation(p, "u_viewport");
    u_up_ = glGetUniformLocation(p, "u_up");
    u_atlas_size_ = glGetUniformLocation(p, "u_atlas_size");
    u_atlas_ = glGetUniformLocation(p, "u_atlas");
    GLuint vao = 0, vbo = 0, tex = 0;
    glGenVertexArrays(1, &vao);
    glGenBuffers(1, &vbo);
    // The vertex array records the attribute layout and the buffer bound at each
    // glVertexAttribPointer call, so render() has no need to describe the vertices again.
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, x)));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, u)));
    glEnableVertexAttribArray(2);
    // GL_TRUE maps the colour bytes 0 to 255 onto 0.0 to 1.0.
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, r)));
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Storage without contents. The first render() fills it, because atlas_version_ starts at 0
    // and the font engine's version at 1.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, FontEngine::kAtlasSize, FontEngine::kAtlasSize, 0, GL_RED, GL_UNSIGNED_BYTE,
                 nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    vao_ = vao;
    vbo_ = vbo;
    atlas_ = tex;
}

GlRenderInterface::~GlRenderInterface() {
    if (!device_) return;
    device_->run([this] {
        if (program_) glDeleteProgram(program_);
        // The glDelete calls take pointers to GLuint, hence the local copies.
        GLuint vao = vao_, vbo = vbo_, tex = atlas_;
        if (vao) glDeleteVertexArrays(1, &vao);
        if (vbo) glDeleteBuffers(1, &vbo);
        if (tex) glDeleteTextures(1, &tex);
    });
}

void GlRenderInterface::set_viewport(int width, int height) {
    width_ = width;
    height_ = height;
}

void GlRenderInterface::begin_frame() { in_frame_ = true; }

void GlRenderInterface::end_frame() { in_frame_ = false; }

void GlRenderInterface::render(const DrawList& list, const FontEngine& fonts) {
    // With a null device program_ stays 0, so this test also keeps device_ from being dereferenced
    // below.
    if (!in_frame_ || !program_ || width_ <= 0 || height_ <= 0 || list.vertex_count() == 0) return;
    device_->run([&] {
        const gpu::Rect vp = device_->target_to_framebuffer({0, 0, width_, height_});
        glViewport(vp.left, vp.top, vp.right - vp.left, vp.bottom - vp.top);
        glUseProgram(program_);
        glUniform2f(u_viewport_, static_cast<float>(width_), static_cast<float>(height_));
        // The window's framebuffer has its first row at the bottom, so y is flipped there: pixel
        // row 0 maps to +1 rather than -1.
        glUniform1f(u_up_, device_->target_is_window() ? -1.0f : 1.0f);
        glUniform1f(u_atlas_size_, static_cast<float>(FontEngine::kAtlasSize));
        glUniform1i(u_atlas_, 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, atlas_);
        if (fonts.atlas_version() != atlas_version_) {
            gpu::set_unpack_rows(0);
            // The whole atlas is sent, not just the new glyphs. This must happen before the
            // batches, which may already refer to glyphs added since the last upload.
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, FontEngine::kAtlasSize, FontEngine::kAtlasSize, GL_RED,
                            GL_UNSIGNED_BYTE, fonts.atlas().data());
            atlas_version_ = fonts.atlas_version();
        }
        glEnable(GL_BLEND);
        // Alpha gets its own factors so that coverage builds up in the target: 0.5 over 0.5 gives
        // 0.5 + 0.5 * 0.5 = 0.75. With the colour factors it would give 0.5.
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        glBindVertexArray(vao_);
        glBindBuffer(GL_ARRAY_BUFFER, vbo_);
        for (const auto& b : list.batches) {
            if (b.vertices.empty()) continue;
            if (b.clip) {
                glEnable(GL_SCISSOR_TEST);
                const gpu::Rect c =
                    device_->target_to_framebuffer({b.clip_x, b.clip_y, b.clip_x + b.clip_w, b.clip_y + b.clip_h});
                glScissor(c.left, c.top, c.right - c.left, c.bottom - c.top);
            } else {
                // The scissor state persists between draws, so an unclipped batch has to switch
                // off what an earlier one set.
                glDisable(GL_SCISSOR_TEST);
            }
            // Giving the buffer new storage for each batch lets the driver keep the previous data
            // until its draw has finished.
            glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(b.vertices.size() * sizeof(Vertex)), b.vertices.data(),
                         GL_STREAM_DRAW);
            glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(b.vertices.size()));
        }
        // Unbinds what was bound and disables what was enabled. The viewport and blend function
        // stay as set, so other drawing on this context must choose its own.
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_BLEND);
        glBindVertexArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        glUseProgram(0);
    });
}

}  // namespace tw::ui
