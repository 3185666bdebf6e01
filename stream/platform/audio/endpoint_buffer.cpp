/*
 * Carries audio from a writer to a device through a ring of whole frames. get_buffer lends out a
 * separate staging area and release_buffer copies it in behind the unread frames, so the writer
 * fills samples without the lock and a drain never meets half-written ones. One mutex guards the
 * positions; the write position is not stored but derived from read_frame_ and padding_. configure
 * comes first, and an open get_buffer has to be closed before the next one succeeds.
 */
#include "platform/audio/endpoint_buffer.h"

#include <algorithm>

namespace tw::audio {

AudioResult check_format(const WaveFormat& format) {
    if (format.format_tag != format_ieee_float || format.bits_per_sample != 32) return AudioResult::unsupported_format;
    if (format.channels < 1 || format.channels > 8) return AudioResult::unsupported_format;
    if (format.samples_per_sec < 8000 || format.samples_per_sec > 192000) return AudioResult::unsupported_format;
    // The derived fields must agree with the others: stereo at 48000 needs block_align 8 and
    // avg_bytes_per_sec 384000.
    if (format.block_align != format.channels * 4u) return AudioResult::unsupported_format;
    if (format.avg_bytes_per_sec != format.samples_per_sec * format.block_align) return AudioResult::unsupported_format;
    return AudioResult::ok;
}

std::uint32_t frames_for_duration(std::int64_t duration, std::uint32_t rate) {
    if (duration <= 0) duration = default_device_period;
    // Adding one less than the divisor rounds up: 30000 units at 44100 are 132.3 frames, which
    // gives 133.
    const auto frames = (duration * rate + hns_per_second - 1) / hns_per_second;
    return static_cast<std::uint32_t>(frames);
}

void EndpointBuffer::configure(std::uint32_t capacity_frames, std::uint16_t channels) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity_frames;
    channels_ = channels;
    ring_.assign(static_cast<std::size_t>(capacity_frames) * channels, 0.0f);
    // As large as the ring, because an empty buffer may grant its full capacity at once. Pointers
    // from an earlier get_buffer are void after this.
    staging_.assign(ring_.size(), 0.0f);
    read_frame_ = 0;
    padding_ = 0;
    pending_ = false;
    pending_frames_ = 0;
}

std::uint32_t EndpointBuffer::capacity_frames() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

std::uint32_t EndpointBuffer::padding() const {
    std::lock_guard lock(mutex_);
    return padding_;
}

AudioResult EndpointBuffer::get_buffer(std::uint32_t frames, float** data) {
    if (data == nullptr) return AudioResult::invalid_arg;
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return AudioResult::not_initialized;
    if (pending_) return AudioResult::out_of_order;
    // padding_ stays within capacity_, so the subtraction cannot wrap.
    if (frames > capacity_ - padding_) return AudioResult::buffer_too_large;
    pending_ = true;
    pending_frames_ = frames;
    *data = staging_.data();
    return AudioResult::ok;
}

AudioResult EndpointBuffer::release_buffer(std::uint32_t frames, std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    if (!pending_) return AudioResult::out_of_order;
    // The buffer stays pending here, so the caller can release again with a smaller count.
    if (frames > pending_frames_) return AudioResult::invalid_size;
    pending_ = false;
    // The device may have drained meanwhile, which only makes more room.
    std::uint32_t write_frame = (read_frame_ + padding_) % capacity_;
    const bool silent = (flags & buffer_flags::silent) != 0;
    for (std::uint32_t f = 0; f < frames; ++f) {
        float* dst = &ring_[static_cast<std::size_t>(write_frame) * channels_];
        const float* src = &staging_[static_cast<std::size_t>(f) * channels_];
        for (std::uint16_t c = 0; c < channels_; ++c) dst[c] = silent ? 0.0f : src[c];
        write_frame = (write_frame + 1) % capacity_;
    }
    padding_ += frames;
    return AudioResult::ok;
}

std::uint32_t EndpointBuffer::drain(float* dst, std::uint32_t frames) {
    std::lock_guard lock(mutex_);
    // Before configure padding_ is 0, so the loop and its modulo by capacity_ are not reached.
    const std::uint32_t taken = std::min(frames, padding_);
    for (std::uint32_t f = 0; f < taken; ++f) {
        const float* src = &ring_[static_cast<std::size_t>(read_frame_) * channels_];
        std::copy(src, src + channels_, dst + static_cast<std::size_t>(f) * channels_);
        read_frame_ = (read_frame_ + 1) % capacity_;
    }
    padding_ -= taken;
    std::fill(dst + static_cast<std::size_t>(taken) * channels_, dst + static_cast<std::size_t>(frames) * channels_,
              0.0f);
    return taken;
}

void EndpointBuffer::clear() {
    std::lock_guard lock(mutex_);
    read_frame_ = 0;
    padding_ = 0;
    // Also cancels an open get_buffer; a release_buffer that follows gets out_of_order.
    pending_ = false;
    pending_frames_ = 0;
}

}  // namespace tw::audio
