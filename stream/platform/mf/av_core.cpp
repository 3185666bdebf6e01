#include "platform/mf/av_core.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/gpu/device.h"
#include "platform/mf/faults.h"

namespace tw::mf {

namespace {

// Slice threads only: frame threads would hold pictures back by a frame each.
int slice_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(n, 1u, 4u));
}

enum AVPixelFormat pick_vaapi(AVCodecContext*, const enum AVPixelFormat* formats) {
    for (const enum AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_VAAPI) return *f;
    }
    return formats[0];
}

// Transform surfaces kept idle at most; more are freed when they come back.
constexpr std::size_t kMaxIdleSurfaces = 8;
// Surfaces made ahead of the first picture: the one it is written into and
// the next one, written while the device still takes the first
// (more are made on demand).
constexpr std::size_t kPreparedSurfaces = 2;
// Queued device work per picture: its upload, and the owner's move of it into
// the owner's pool.
constexpr std::uint32_t kQueuedPerPicture = 2;
// Staging buffers kept for reuse: one per picture the device's bound on queued
// work lets be in flight, the one being filled included (a picture's buffer is
// taken only once its work fits under the bound).
constexpr std::size_t kStagingKept = gpu::Device::kMaxQueuedWork / kQueuedPerPicture;

}  // namespace

AvCore::AvCore(const AVCodec* codec, Subtype subtype, AVBufferRef* hw_device)
    : codec_(codec), subtype_(subtype), hw_device_(hw_device ? av_buffer_ref(hw_device) : nullptr) {
    // A hardware decoder's pictures come as NV12, a software decoder's as
    // planar 4:2:0, and each goes into the device as it comes.
    attributes_.set_u32(AttrKey::transform_planar_output, hw_device_ ? 0 : 1);
}

AvCore::~AvCore() {
    shutdown();
}

void AvCore::close_codec() {
    for (AVFrame* f : held_) av_frame_free(&f);
    held_.clear();
    if (pending_change_) av_frame_free(&pending_change_);
    if (packet_) av_packet_free(&packet_);
    if (ctx_) avcodec_free_context(&ctx_);
    if (sws_) {
        sws_freeContext(sws_);
        sws_ = nullptr;
    }
    draining_ = false;
    drained_ = false;
}

void AvCore::shutdown() {
    close_codec();
    surfaces_.clear();
    staging_.clear();
    manager_.reset();
    if (hw_device_) av_buffer_unref(&hw_device_);
    shut_ = true;
}

Result AvCore::open_codec() {
    close_codec();
    ctx_ = avcodec_alloc_context3(codec_);
    packet_ = av_packet_alloc();
    if (!ctx_ || !packet_) return Result::out_of_memory;
    std::uint32_t low = 0;
    if (low_latency_ || (succeeded(attributes_.get_u32(AttrKey::low_latency_mode, low)) && low != 0))
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_type = FF_THREAD_SLICE;
    ctx_->thread_count = slice_threads();
    // Pictures keep their coded size (1920x1088 for a 1080-line stream), as
    // the device surfaces of a hardware decoder do.
    ctx_->apply_cropping = 0;
    ctx_->width = static_cast<int>(input_.width);
    ctx_->height = static_cast<int>(input_.height);
    if (hw_device_) {
        ctx_->hw_device_ctx = av_buffer_ref(hw_device_);
        ctx_->get_format = pick_vaapi;
    }
    if (avcodec_open2(ctx_, codec_, nullptr) < 0) {
        close_codec();
        return Result::fail;
    }
    return Result::ok;
}

Result AvCore::set_input_type(const MediaType* type) {
    if (shut_) return Result::shutdown;
    if (!type) {
        close_codec();
        input_set_ = false;
        output_set_ = false;
        return Result::ok;
    }
    if (type->subtype != subtype_ || !type->progressive) return Result::invalid_media_type;
    input_ = *type;
    coded_width_ = type->width;
    coded_height_ = type->height;
    Result r = open_codec();
    if (failed(r)) {
        input_set_ = false;
        return r;
    }
    input_set_ = true;
    output_set_ = false;
    return Result::ok;
}

Result AvCore::get_output_available_type(std::uint32_t index, MediaType& out) const {
    if (shut_) return Result::shutdown;
    if (!input_set_) return Result::transform_type_not_set;
    // NV12 first (the device format), then planar 4:2:0.
    static constexpr Subtype kOffered[] = {Subtype::nv12, Subtype::i420};
    if (index >= std::size(kOffered)) return Result::no_more_types;
    out = MediaType{kOffered[index], coded_width_, coded_height_, true};
    return Result::ok;
}

Result AvCore::set_output_type(const MediaType* type) {
    if (shut_) return Result::shutdown;
    if (!input_set_) return Result::transform_type_not_set;
    if (!type) {
        output_set_ = false;
        return Result::ok;
    }
    // Pictures land in 4:2:0 device surfaces (NV12, or planar as the
    // software decoder gives them, which the device draws alike); no other
    // output format is offered for real.
    if (type->subtype != Subtype::nv12) return Result::invalid_media_type;
    if ((type->width || type->height) && (type->width != coded_width_ || type->height != coded_height_))
        return Result::invalid_media_type;
    output_set_ = true;
    prepare_surfaces();
    return Result::ok;
}

void AvCore::prepare_surfaces() {
    std::shared_ptr<gpu::Device> device = manager_ ? manager_->device() : nullptr;
    if (!device) return;
    // Pictures keep their coded size (see open_codec), which the stream's own
    // size rounded to whole blocks predicts.
    const MediaType coded = coded_size(subtype_, input_.width, input_.height);
    const std::uint32_t w = coded.width & ~1u, h = coded.height & ~1u;
    if (w == 0 || h == 0) return;
    // A hardware decoder's pictures come as NV12, a software decoder's as
    // planar 4:2:0 (a picture of another layout makes its own surface).
    const gpu::Format format = hw_device_ ? gpu::Format::nv12 : gpu::Format::i420;
    std::size_t have = 0;
    for (const auto& s : surfaces_) {
        if (s->desc().width == w && s->desc().height == h && s->desc().format == format) ++have;
    }
    while (have < kPreparedSurfaces && surfaces_.size() < kMaxIdleSurfaces) {
        std::shared_ptr<gpu::Texture> surface;
        gpu::TextureDesc desc{w, h, format, gpu::kBindDecoder | gpu::kBindShaderResource};
        if (gpu::failed(device->create_texture(desc, surface))) return;
        surfaces_.push_back(std::move(surface));
        ++have;
    }
}

Result AvCore::get_output_current_type(MediaType& out) const {
    if (shut_) return Result::shutdown;
    if (!output_set_) return Result::transform_type_not_set;
    out = MediaType{Subtype::nv12, coded_width_, coded_height_, true};
    return Result::ok;
}

Result AvCore::process_input(const Sample& sample) {
    if (shut_) return Result::shutdown;
    // A picture waiting on a new output type is output still to be taken.
    if (input_set_ && ctx_ && !output_set_ && pending_change_) return Result::not_accepting;
    if (!types_set() || !ctx_) return Result::transform_type_not_set;
    if (draining_) return Result::not_accepting;
    if (drained_) {
        // The decoder ended its stream with the drain; take new input fresh.
        avcodec_flush_buffers(ctx_);
        drained_ = false;
    }
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < sample.buffer_count(); ++i) {
        std::shared_ptr<Buffer> b;
        sample.get_buffer(i, b);
        total += b ? b->current_length() : 0;
    }
    if (total == 0) return Result::invalid_arg;
    if (av_new_packet(packet_, static_cast<int>(total)) < 0) return Result::out_of_memory;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < sample.buffer_count(); ++i) {
        std::shared_ptr<Buffer> b;
        sample.get_buffer(i, b);
        auto* mem = dynamic_cast<MemoryBuffer*>(b.get());
        if (!mem) {
            av_packet_unref(packet_);
            return Result::invalid_arg;
        }
        std::memcpy(packet_->data + at, mem->data(), mem->current_length());
        at += mem->current_length();
    }
    std::int64_t t = 0;
    packet_->pts = succeeded(sample.get_time(t)) ? t : AV_NOPTS_VALUE;
    packet_->dts = AV_NOPTS_VALUE;
    std::int64_t d = 0;
    if (succeeded(sample.get_duration(d))) {
        packet_->duration = d;
        last_duration_ = d;
    }
    std::uint32_t clean = 0;
    if (succeeded(sample.attributes().get_u32(AttrKey::sample_clean_point, clean)) && clean) packet_->flags |= AV_PKT_FLAG_KEY;
    int rc = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (rc == 0) return Result::ok;
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return Result::not_accepting;
    return Result::fail;
}

void AvCore::drain() {
    if (!ctx_ || draining_) return;
    // The end-of-stream packet must not overtake a packet the codec still
    // holds (it would be dropped): take every picture first, which makes the
    // codec consume what it holds.
    for (;;) {
        AVFrame* f = av_frame_alloc();
        if (!f || avcodec_receive_frame(ctx_, f) != 0) {
            av_frame_free(&f);
            break;
        }
        held_.push_back(f);
    }
    draining_ = avcodec_send_packet(ctx_, nullptr) == 0;
    if (!draining_) drained_ = true;  // nothing to end: the codec is already at its end
}

void AvCore::flush() {
    for (AVFrame* f : held_) av_frame_free(&f);
    held_.clear();
    if (pending_change_) av_frame_free(&pending_change_);
    if (ctx_) avcodec_flush_buffers(ctx_);
    draining_ = false;
    drained_ = false;
}

Result AvCore::process_output(OutputBuffer& buffer) {
    buffer.sample.reset();
    buffer.status = 0;
    if (shut_) return Result::shutdown;
    if (!types_set() || !ctx_) return Result::transform_type_not_set;
    if (pending_change_) {
        AVFrame* f = pending_change_;
        pending_change_ = nullptr;
        Result r = emit(f, buffer);
        return r;
    }
    const std::size_t delay = draining_ ? 0 : static_cast<std::size_t>(std::max(0, faults().output_delay.load()));
    while (held_.size() <= delay) {
        AVFrame* f = av_frame_alloc();
        if (!f) return Result::out_of_memory;
        int rc = avcodec_receive_frame(ctx_, f);
        if (rc == 0) {
            held_.push_back(f);
            continue;
        }
        av_frame_free(&f);
        if (rc == AVERROR(EAGAIN)) break;
        if (rc == AVERROR_EOF) {
            if (draining_) {
                draining_ = false;
                            drained_ = true;
            }
            break;
        }
        return Result::fail;
    }
    // A finished drain hands out everything that was kept back.
    const std::size_t keep = drained_ ? 0 : delay;
    if (held_.size() > keep) {
        AVFrame* f = held_.front();
        held_.pop_front();
        return emit(f, buffer);
    }
    return Result::transform_need_more_input;
}

Result AvCore::to_nv12(const AVFrame* frame, std::vector<std::uint8_t>& out, std::uint32_t w, std::uint32_t h) {
    out.resize(static_cast<std::size_t>(w) * h * 3 / 2);
    std::uint8_t* y = out.data();
    std::uint8_t* uv = out.data() + static_cast<std::size_t>(w) * h;
    const auto fmt = static_cast<AVPixelFormat>(frame->format);
    if (fmt == AV_PIX_FMT_NV12) {
        for (std::uint32_t r = 0; r < h; ++r) std::memcpy(y + r * w, frame->data[0] + r * frame->linesize[0], w);
        for (std::uint32_t r = 0; r < h / 2; ++r)
            std::memcpy(uv + r * w, frame->data[1] + r * frame->linesize[1], w);
        return Result::ok;
    }
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        for (std::uint32_t r = 0; r < h; ++r) std::memcpy(y + r * w, frame->data[0] + r * frame->linesize[0], w);
        for (std::uint32_t r = 0; r < h / 2; ++r) {
            const std::uint8_t* u = frame->data[1] + r * frame->linesize[1];
            const std::uint8_t* v = frame->data[2] + r * frame->linesize[2];
            std::uint8_t* d = uv + r * w;
            for (std::uint32_t c = 0; c < w / 2; ++c) {
                d[2 * c] = u[c];
                d[2 * c + 1] = v[c];
            }
        }
        return Result::ok;
    }
    // Anything else (10-bit, 4:2:2 ...) through swscale.
    sws_ = sws_getCachedContext(sws_, frame->width, frame->height, fmt, static_cast<int>(w), static_cast<int>(h),
                                AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_) return Result::fail;
    std::uint8_t* dst[4] = {y, uv, nullptr, nullptr};
    int dst_pitch[4] = {static_cast<int>(w), static_cast<int>(w), 0, 0};
    sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, dst, dst_pitch);
    return Result::ok;
}

std::shared_ptr<std::vector<std::uint8_t>> AvCore::free_staging() {
    for (const auto& b : staging_) {
        if (b.use_count() == 1) return b;
    }
    auto b = std::make_shared<std::vector<std::uint8_t>>();
    if (staging_.size() < kStagingKept) staging_.push_back(b);
    return b;
}

Result AvCore::emit(AVFrame* frame, OutputBuffer& buffer) {
    struct FrameGuard {
        AVFrame* f;
        ~FrameGuard() { av_frame_free(&f); }
    } guard{frame};

    AVFrame* picture = frame;
    AVFrame* sw = nullptr;
    if (frame->format == AV_PIX_FMT_VAAPI) {
        sw = av_frame_alloc();
        if (!sw || av_hwframe_transfer_data(sw, frame, 0) < 0) {
            av_frame_free(&sw);
            return Result::fail;
        }
        av_frame_copy_props(sw, frame);
        picture = sw;
    }
    struct SwGuard {
        AVFrame* f;
        ~SwGuard() { av_frame_free(&f); }
    } sw_guard{sw};

    // NV12 needs even sizes; the coded size of a real stream always is.
    const std::uint32_t w = static_cast<std::uint32_t>(picture->width) & ~1u;
    const std::uint32_t h = static_cast<std::uint32_t>(picture->height) & ~1u;
    if (w == 0 || h == 0) return Result::fail;
    if (w != coded_width_ || h != coded_height_) {
        // The new size becomes the output type's; the picture waits until the
        // owner has set the output type again.
        coded_width_ = w;
        coded_height_ = h;
        output_set_ = false;
        pending_change_ = frame;
        guard.f = nullptr;
        return Result::transform_stream_change;
    }

    std::shared_ptr<gpu::Device> device = manager_ ? manager_->device() : nullptr;
    // A slow render thread holds the decode back here, before this picture's
    // bytes, staging buffer and surface are taken, not while they are held:
    // the codec's pictures, the staging buffers and the surfaces do not grow
    // by one more picture held back.
    if (device) device->wait_for_room(kQueuedPerPicture);
    // Into the device the decoder's planes go as they are: a planar 4:2:0
    // picture (a software decoder's) into a planar surface, an NV12 picture
    // (a hardware decoder's) into an NV12 surface; the device samples either.
    // Only other layouts (10-bit, 4:2:2 ...) are converted on the processor,
    // into NV12 staging bytes.
    const auto fmt = static_cast<AVPixelFormat>(picture->format);
    const int cw = static_cast<int>(w / 2);
    const bool planar = device && (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) &&
                        picture->linesize[0] >= static_cast<int>(w) && picture->linesize[1] >= cw &&
                        picture->linesize[2] >= cw;
    const bool direct_nv12 = device && fmt == AV_PIX_FMT_NV12 && picture->linesize[0] >= static_cast<int>(w) &&
                             picture->linesize[1] >= static_cast<int>(w);
    const gpu::Format surface_format = planar ? gpu::Format::i420 : gpu::Format::nv12;
    // What the upload reads, held until the device has run it: the decoder's
    // picture (a reference to its buffers) or the staging bytes.
    struct Bytes {
        AVFrame* picture = nullptr;
        std::shared_ptr<std::vector<std::uint8_t>> staging;
        ~Bytes() { av_frame_free(&picture); }
    };
    auto bytes = std::make_shared<Bytes>();
    const std::uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    std::size_t pitch[3] = {w, w, 0};
    if (planar || direct_nv12) {
        bytes->picture = av_frame_clone(picture);
        if (!bytes->picture) return Result::out_of_memory;
        for (int p = 0; p < (planar ? 3 : 2); ++p) {
            plane[p] = bytes->picture->data[p];
            pitch[p] = static_cast<std::size_t>(bytes->picture->linesize[p]);
        }
    } else {
        bytes->staging = free_staging();
        Result r = to_nv12(picture, *bytes->staging, w, h);
        if (failed(r)) return r;
        plane[0] = bytes->staging->data();
        plane[1] = bytes->staging->data() + static_cast<std::size_t>(w) * h;
    }

    std::shared_ptr<Sample> sample;
    create_sample(sample);
    if (device) {
        std::shared_ptr<gpu::Texture> surface;
        // A surface that queued work or the owner still holds is busy.
        const auto fits = [&](const std::shared_ptr<gpu::Texture>& s) {
            return s->desc().width == w && s->desc().height == h && s->desc().format == surface_format;
        };
        for (auto& s : surfaces_) {
            if (s.use_count() == 1 && fits(s)) {
                surface = s;
                break;
            }
        }
        if (!surface) {
            gpu::TextureDesc desc{w, h, surface_format, gpu::kBindDecoder | gpu::kBindShaderResource};
            if (gpu::failed(device->create_texture(desc, surface))) return Result::fail;
            // Surfaces of an old size or format go; the rest stay for reuse.
            surfaces_.erase(std::remove_if(surfaces_.begin(), surfaces_.end(),
                                           [&](const auto& s) { return !fits(s); }),
                            surfaces_.end());
            if (surfaces_.size() < kMaxIdleSurfaces) surfaces_.push_back(surface);
        }
        // Queued: the decode goes on while the device draws; whoever reads the
        // surface through the device later sees the picture in it. Only a
        // refused write fails this picture: nothing was queued, and the
        // picture's bytes are let go with the refused call (the surface holds
        // none). Failures of work that ran are the owner's to pick up.
        const gpu::Result queued =
            planar ? device->queue_write_i420(surface, plane[0], pitch[0], plane[1], pitch[1], plane[2], pitch[2],
                                              std::move(bytes))
                   : device->queue_write_nv12(surface, plane[0], pitch[0], plane[1], pitch[1], std::move(bytes));
        if (gpu::failed(queued)) return Result::fail;
        sample->add_buffer(std::make_shared<TextureBuffer>(surface, 0));
    } else {
        const std::vector<std::uint8_t>& staging = *bytes->staging;
        std::shared_ptr<MemoryBuffer> mem;
        create_memory_buffer(staging.size(), mem);
        std::uint8_t* data = nullptr;
        std::size_t max = 0, cur = 0;
        mem->lock(data, max, cur);
        std::memcpy(data, staging.data(), staging.size());
        mem->unlock();
        mem->set_current_length(staging.size());
        sample->add_buffer(mem);
    }
    std::int64_t t = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    if (t != AV_NOPTS_VALUE) sample->set_time(t);
    if (last_duration_ > 0) sample->set_duration(last_duration_);
    const bool corrupt = (frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags != 0;
    if (corrupt || take_fault(faults().flag_corrupt)) sample->attributes().set_u32(AttrKey::sample_frame_corruption, 1);
    buffer.sample = std::move(sample);
    return Result::ok;
}

}  // namespace tw::mf
