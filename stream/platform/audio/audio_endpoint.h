#pragma once
// The audio output layer the player is written against: the default render
// endpoint, an event-driven client with an endpoint buffer, padding and one
// wake-up per device period.
//
// The Linux backing is SDL2 audio in callback mode (create_device_enumerator).
// The device pulls from the endpoint buffer in its callback and signals the
// client's event once per period; exclusive mode is not offered, so a player
// falls back to shared mode. A machine without any audio output gives
// not_found from get_default_render_endpoint.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tw::audio {

// Result codes keep the numbers the player's log lines print as "0x{:08x}".
enum class AudioResult : std::uint32_t {
    ok = 0x00000000,
    fail = 0x80004005,
    invalid_arg = 0x80070057,
    out_of_memory = 0x8007000E,
    not_found = 0x80070490,                   // no default output device
    not_initialized = 0x88890001,
    already_initialized = 0x88890002,
    wrong_endpoint_type = 0x88890003,
    device_invalidated = 0x88890004,
    not_stopped = 0x88890005,
    buffer_too_large = 0x88890006,
    out_of_order = 0x88890007,
    unsupported_format = 0x88890008,
    invalid_size = 0x88890009,
    exclusive_mode_not_allowed = 0x8889000E,
};

constexpr bool succeeded(AudioResult r) { return (static_cast<std::uint32_t>(r) & 0x80000000u) == 0; }
constexpr std::uint32_t code(AudioResult r) { return static_cast<std::uint32_t>(r); }

enum class ShareMode { shared, exclusive };

// Stream flags a client is initialised with.
namespace stream_flags {
inline constexpr std::uint32_t event_callback = 0x00040000;      // wake the event once per period
inline constexpr std::uint32_t no_persist = 0x00080000;          // volume settings are not kept
inline constexpr std::uint32_t src_default_quality = 0x08000000; // default resampler quality
inline constexpr std::uint32_t auto_convert_pcm = 0x80000000;    // the layer converts to the mix format
}  // namespace stream_flags

// Flags of release_buffer.
namespace buffer_flags {
inline constexpr std::uint32_t silent = 0x2;  // play the released frames as silence
}

inline constexpr std::uint16_t format_ieee_float = 3;

struct WaveFormat {
    std::uint16_t format_tag = format_ieee_float;
    std::uint16_t channels = 2;
    std::uint32_t samples_per_sec = 48000;
    std::uint32_t avg_bytes_per_sec = 8 * 48000;
    std::uint16_t block_align = 8;
    std::uint16_t bits_per_sample = 32;
};

// Durations are in 100-nanosecond units, as the player computes them.
inline constexpr std::int64_t hns_per_second = 10'000'000;

// An auto-reset event: set() wakes one wait(), which clears it again.
class AudioEvent {
public:
    void set();
    // True when the event was set within timeout_ms, false on time-out.
    bool wait(std::uint32_t timeout_ms);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

// One stream on an endpoint: the endpoint buffer the application fills and
// the device drains. Frames are interleaved 32-bit floats.
class AudioClient {
public:
    virtual ~AudioClient() = default;
    virtual AudioResult get_device_period(std::int64_t* default_period, std::int64_t* minimum_period) = 0;
    virtual AudioResult initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_duration,
                                   std::int64_t periodicity, const WaveFormat& format) = 0;
    // The event is set once per device period while the stream runs.
    virtual AudioResult set_event_handle(std::shared_ptr<AudioEvent> event) = 0;
    virtual AudioResult get_buffer_size(std::uint32_t* frames) = 0;
    // Frames written but not yet played.
    virtual AudioResult get_current_padding(std::uint32_t* frames) = 0;
    // Room for `frames` frames; at most buffer size minus padding. Must be
    // followed by release_buffer before the next get_buffer.
    virtual AudioResult get_buffer(std::uint32_t frames, float** data) = 0;
    virtual AudioResult release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
    virtual AudioResult start() = 0;
    virtual AudioResult stop() = 0;
    // Empties the endpoint buffer; only while stopped.
    virtual AudioResult reset() = 0;
};

class AudioEndpoint {
public:
    virtual ~AudioEndpoint() = default;
    virtual AudioResult activate(std::unique_ptr<AudioClient>* client) = 0;
    virtual std::string name() const = 0;
};

class DeviceEnumerator {
public:
    virtual ~DeviceEnumerator() = default;
    virtual AudioResult get_default_render_endpoint(std::unique_ptr<AudioEndpoint>* endpoint) = 0;
};

// The SDL2-backed enumerator of this machine's outputs.
AudioResult create_device_enumerator(std::shared_ptr<DeviceEnumerator>* enumerator);

// Raises the calling thread to the highest priority the process may use;
// false when the system refuses (the thread keeps its priority).
bool raise_current_thread_priority();

}  // namespace tw::audio
