/*
 * Plays 48 kHz stereo float audio through a queue that trades delay against dropouts. push writes
 * into a ring under mutex_, and a playback thread woken by the device event takes samples out
 * through fill_locked. read_pos_ and write_pos_ count samples and are reduced to a slot only on
 * access, so their difference is the queue length. Repeated underruns raise the playout target and
 * quiet periods in push lower it again. Call initialize before start; stop ends the thread, and
 * release also gives up the device and the ring.
 */
#include "media/wasapi_player.h"

#include "common/thinned_warnings.h"
#include "platform/clock/clock.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

namespace tw {
namespace {

std::uint64_t steady_ms() { return now_us() / 1000; }

audio::WaveFormat float_stereo_48k() {
    audio::WaveFormat format;
    format.format_tag = audio::format_ieee_float;
    format.channels = 2;
    format.samples_per_sec = 48000;
    format.bits_per_sample = 32;
    // Two channels of 4 bytes make 8 bytes per frame, or 384000 bytes per second.
    format.block_align = 8;
    format.avg_bytes_per_sec = 8 * 48000;
    return format;
}

double frames_to_ms(std::uint32_t frames) { return frames * 1000.0 / 48000.0; }

}  // namespace

WasapiPlayer::WasapiPlayer() = default;

// A given enumerator is used in place of a created one. injected_enumerator_ keeps it across
// release, so initialize can use it again.
WasapiPlayer::WasapiPlayer(std::shared_ptr<audio::DeviceEnumerator> enumerator)
    : injected_enumerator_(std::move(enumerator)) {}

WasapiPlayer::~WasapiPlayer() { release(); }

bool WasapiPlayer::initialize() {
    sample_rate_ = 48000;
    channels_ = 2;

    if (injected_enumerator_) {
        enumerator_ = injected_enumerator_;
    } else if (!enumerator_) {
        const auto r = audio::create_device_enumerator(&enumerator_);
        if (!audio::succeeded(r)) {
            spdlog::error("WasapiPlayer: failed to create MMDeviceEnumerator (0x{:08x})", audio::code(r));
            spdlog::error("WasapiPlayer: failed to get audio device");
            return false;
        }
    }
    // The default endpoint is looked up on each call, so a changed default device is picked up by
    // initializing again.
    endpoint_.reset();
    const auto r = enumerator_->get_default_render_endpoint(&endpoint_);
    if (!audio::succeeded(r) || !endpoint_) {
        spdlog::error("WasapiPlayer: no default audio output (0x{:08x})", audio::code(r));
        spdlog::error("WasapiPlayer: failed to get audio device");
        return false;
    }

    // Exclusive mode is tried first and shared mode is the fallback; only the failure of both
    // fails the call.
    if (init_exclusive()) {
        exclusive_ = true;
        spdlog::info("WasapiPlayer: initialized EXCLUSIVE mode ({}Hz, {}ch)", sample_rate_, channels_);
    } else {
        spdlog::info("WasapiPlayer: exclusive mode unavailable, trying shared");
        if (!init_shared()) {
            spdlog::error("WasapiPlayer: shared mode also failed");
            return false;
        }
        exclusive_ = false;
        spdlog::info("WasapiPlayer: initialized SHARED mode ({}Hz, {}ch)", sample_rate_, channels_);
    }

    std::uint32_t target = 0;
    {
        // push and stats use these fields under the same lock. The target itself is not reset, so
        // a value grown earlier survives a new initialize.
        std::lock_guard lock(mutex_);
        ring_.assign(ring_capacity_samples, 0.0f);
        ring_capacity_ = ring_capacity_samples;
        read_pos_ = 0;
        write_pos_ = 0;
        // 48 frames per millisecond times two channels.
        samples_per_ms_ = 96;
        fade_len_ = fade_samples;
        fade_remaining_ = 0;
        playing_ = false;
        announced_target_ms_ = playout_target_ms_;
        target = playout_target_ms_;
    }
    spdlog::info(
        "WasapiPlayer: device buffer {} frames ({:.1f} ms, {}); playout target {} ms, cap {} ms (target up to {} ms "
        "after underruns, {} ms when relayed); any Opus frame size",
        buffer_frames_, frames_to_ms(buffer_frames_), exclusive_ ? "exclusive" : "shared", target,
        target + cap_margin_ms, direct_max_target_ms, relayed_max_target_ms);
    // Raised last, since push and start refuse to work until it is set.
    initialized_ = true;
    return true;
}

bool WasapiPlayer::init_exclusive() {
    if (!init_client(audio::ShareMode::exclusive)) return false;
    spdlog::debug("WasapiPlayer: exclusive buffer={} frames ({:.1f}ms)", buffer_frames_,
                  frames_to_ms(buffer_frames_));
    return true;
}

bool WasapiPlayer::init_shared() {
    if (!init_client(audio::ShareMode::shared)) return false;
    spdlog::debug("WasapiPlayer: shared buffer={} frames ({:.1f}ms)", buffer_frames_, frames_to_ms(buffer_frames_));
    return true;
}

// Builds a fresh client for each mode, because an audio client that has been initialized can't be
// initialized again. Each failure path releases the client and the event, leaving nothing half
// built for the next attempt.
bool WasapiPlayer::init_client(audio::ShareMode mode) {
    release_client();
    if (!audio::succeeded(endpoint_->activate(&client_)) || !client_) {
        release_client();
        return false;
    }
    event_ = std::make_shared<audio::AudioEvent>();

    audio::AudioResult r;
    if (mode == audio::ShareMode::exclusive) {
        std::int64_t default_period = 0;
        std::int64_t minimum_period = 0;
        r = client_->get_device_period(&default_period, &minimum_period);
        if (audio::succeeded(r)) {
            // Exclusive mode with event callbacks requires the buffer duration and the period to
            // be equal. The minimum period gives the shortest device buffer.
            r = client_->initialize(audio::ShareMode::exclusive,
                                    audio::stream_flags::event_callback | audio::stream_flags::no_persist,
                                    minimum_period, minimum_period, float_stereo_48k());
        }
    } else {
        // 10 ms in 100-ns units.
        r = client_->initialize(audio::ShareMode::shared,
                                audio::stream_flags::auto_convert_pcm | audio::stream_flags::src_default_quality |
                                    audio::stream_flags::event_callback | audio::stream_flags::no_persist,
                                100000, 0, float_stereo_48k());
    }
    if (!audio::succeeded(r)) {
        release_client();
        return false;
    }
    // A client opened for event callbacks needs its event before Start. An empty buffer is refused
    // because playback_loop would never find room to write.
    if (!audio::succeeded(client_->set_event_handle(event_)) ||
        !audio::succeeded(client_->get_buffer_size(&buffer_frames_)) || buffer_frames_ == 0) {
        release_client();
        return false;
    }
    return true;
}

void WasapiPlayer::release_client() {
    client_.reset();
    event_.reset();
}

bool WasapiPlayer::start() {
    if (!initialized_) return false;
    // Set before the thread exists, because playback_loop ends as soon as it reads false. A second
    // start returns true without making another thread.
    if (running_.exchange(true)) return true;
    const auto r = client_->start();
    if (!audio::succeeded(r)) {
        spdlog::error("WasapiPlayer: Start failed (0x{:08x})", audio::code(r));
        running_ = false;
        return false;
    }
    thread_ = std::jthread([this](std::stop_token stop) { playback_loop(stop); });
    spdlog::info("WasapiPlayer: playback started");
    return true;
}

// Adds one packet without waiting for room: the oldest queued audio gives way. The order is target
// decay, latency cap, ring limit, then the copy, and mutex_ is held throughout so playback sees a
// whole packet or none.
void WasapiPlayer::push(const float* samples, int frames) {
    std::lock_guard lock(mutex_);
    if (!initialized_ || frames <= 0 || samples == nullptr) return;
    const std::uint64_t n = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(channels_);

    const std::uint64_t now = steady_ms();
    // Zero means no decay clock yet, so the first push only starts it. An underrun restarts it as
    // well, which holds a raised target for a full interval before it sinks by one step.
    if (last_decay_ms_ == 0) {
        last_decay_ms_ = now;
    } else if (playout_target_ms_ > initial_target_ms && now - last_decay_ms_ >= decay_interval_ms) {
        playout_target_ms_ = std::max(playout_target_ms_ - decay_step_ms, initial_target_ms);
        last_decay_ms_ = now;
    }
    // Growth happens in fill_locked on the playback thread, which does not log it; the next push
    // does.
    announce_locked();

    // Keep latency near the target: drop the oldest audio beyond target + 10 ms.
    const std::uint64_t queued = write_pos_ - read_pos_;
    // With a target of 20 ms the cap is 30 ms, or 2880 samples. If 2400 are queued and 960 arrive,
    // the oldest 480 (5 ms) go.
    const std::uint64_t cap = static_cast<std::uint64_t>(playout_target_ms_ + cap_margin_ms) * samples_per_ms_;
    if (queued + n > cap) {
        // Only queued audio is dropped here. A packet longer than the cap empties the queue but is
        // itself kept whole.
        std::uint64_t drop = std::min(queued, queued + n - cap);
        if (drop > 0) {
            const auto ch = static_cast<std::uint64_t>(channels_);
            // Rounds up to whole frames, 481 to 482 for stereo, so that left and right do not
            // swap. The second min keeps the read position from passing the write position.
            drop = std::min((drop + ch - 1) / ch * ch, queued);
            read_pos_ += drop;
            // The jump in the audio is softened by a new fade-in. When not playing, the next start
            // sets the fade itself.
            if (playing_) fade_remaining_ = fade_len_;
            const auto total = cap_drops.fetch_add(1) + 1;
            if (total == 1 || total % 500 == 0) {
                spdlog::info("WasapiPlayer: queue over the {} ms cap - dropped the oldest {:.1f} ms (total={})",
                             playout_target_ms_ + cap_margin_ms, static_cast<double>(drop) / 96.0, total);
            }
        }
    }

    const float* src = samples;
    std::uint64_t count = n;
    // Guards the ring's size, apart from the latency cap. A packet larger than the ring keeps only
    // its newest ring_capacity_ samples; otherwise the read position moves just far enough that
    // the ring is exactly full after the write.
    if ((write_pos_ - read_pos_) + n > ring_capacity_) {
        if (n > ring_capacity_) {
            src = samples + (n - ring_capacity_);
            count = ring_capacity_;
            read_pos_ = write_pos_;
        } else {
            read_pos_ = write_pos_ + n - ring_capacity_;
        }
        const auto total = ring_overruns.fetch_add(1) + 1;
        if (total == 1 || total % 100 == 0) {
            spdlog::warn("WasapiPlayer: ring overrun — dropped oldest samples (total={})", total);
        }
    }

    const bool silent = muted.load(std::memory_order_relaxed);
    std::uint64_t done = 0;
    // count never exceeds the ring, so at most two pieces are written, split where the ring wraps.
    // Muting stores zeros of the same length, so queue length and target behave as with sound, and
    // audio queued earlier is still heard.
    while (done < count) {
        const std::uint64_t slot = (write_pos_ + done) % ring_capacity_;
        const std::uint64_t chunk = std::min(count - done, ring_capacity_ - slot);
        if (silent) {
            std::fill_n(ring_.data() + slot, chunk, 0.0f);
        } else {
            std::memcpy(ring_.data() + slot, src + done, chunk * sizeof(float));
        }
        done += chunk;
    }
    write_pos_ += count;
}

void WasapiPlayer::announce_locked() {
    if (playout_target_ms_ == announced_target_ms_) return;
    announced_target_ms_ = playout_target_ms_;
    spdlog::info("WasapiPlayer: playout target {} ms, cap {} ms", playout_target_ms_,
                 playout_target_ms_ + cap_margin_ms);
}

// The first report passes even if it equals the initial value. Turning relayed on changes only the
// limit and the growth step, while turning it off also cuts a target above the direct limit at
// once.
void WasapiPlayer::set_relayed(bool relayed) {
    std::lock_guard lock(mutex_);
    if (relayed == relayed_ && relayed_reports_ > 0) return;
    relayed_ = relayed;
    if (!relayed && playout_target_ms_ > direct_max_target_ms) playout_target_ms_ = direct_max_target_ms;
    ++relayed_reports_;
    if (thinned(relayed_reports_, 100)) {
        spdlog::info("WasapiPlayer: audio arrives {} - playout target {} ms, cap {} ms, may grow to {} ms",
                     relayed ? "through the TURN relay" : "direct", playout_target_ms_,
                     playout_target_ms_ + cap_margin_ms, relayed ? relayed_max_target_ms : direct_max_target_ms);
    }
}

PlayoutStats WasapiPlayer::stats() {
    std::lock_guard lock(mutex_);
    PlayoutStats s;
    const std::uint64_t queued = write_pos_ - read_pos_;
    // Rounds down: 2000 samples give 20 ms. An empty queue skips the division, so it needs no
    // samples_per_ms_.
    s.queued_ms = queued == 0 ? 0 : static_cast<std::uint32_t>(queued / samples_per_ms_);
    s.target_ms = playout_target_ms_;
    s.cap_ms = playout_target_ms_ + cap_margin_ms;
    s.relayed = relayed_;
    return s;
}

void WasapiPlayer::playback_loop(std::stop_token stop) {
    if (!audio::raise_current_thread_priority()) {
        spdlog::debug("WasapiPlayer: playback thread keeps its normal priority (not permitted to raise it)");
    }
    while (running_.load() && !stop.stop_requested()) {
        // The timeout makes the loop check its stop conditions even when the device sends no
        // events.
        if (!event_->wait(event_wait_ms)) continue;
        if (!running_.load()) break;

        std::uint32_t padding = 0;
        // In exclusive mode the whole buffer is written for each event, so padding stays 0. In
        // shared mode only the free part is: a buffer of 1056 frames with 576 pending takes 480.
        if (!exclusive_.load() && !audio::succeeded(client_->get_current_padding(&padding))) continue;
        if (padding >= buffer_frames_) continue;
        const std::uint32_t frames = buffer_frames_ - padding;
        float* data = nullptr;
        // Each successful get_buffer must be matched by release_buffer, so nothing between them
        // leaves the pass.
        if (!audio::succeeded(client_->get_buffer(frames, &data))) continue;
        const std::uint64_t n = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(channels_);

        std::lock_guard lock(mutex_);
        fill_locked(data, n);
        client_->release_buffer(frames, 0);
    }
}

// Needs mutex_ held and writes exactly n samples. It is either waiting, when it gives silence and
// leaves the queue untouched, or playing, when it consumes the queue until that can't cover a
// request.
void WasapiPlayer::fill_locked(float* out, std::uint64_t n) {
    const std::uint64_t queued = write_pos_ - read_pos_;
    // Playback begins only once the queue reaches the target, for example 1920 samples at 20 ms.
    // This stock absorbs later gaps in arrival.
    if (!playing_ && queued >= static_cast<std::uint64_t>(playout_target_ms_) * samples_per_ms_) {
        playing_ = true;
        fade_remaining_ = fade_len_;
    }

    if (playing_ && queued >= n) {
        for (std::uint64_t i = 0; i < n; ++i) {
            float s = ring_[(read_pos_ + i) % ring_capacity_];
            // With fade_len_ = 3 the gains would be 0.25, 0.5 and 0.75, then full volume. The
            // count carries over to the next call if this buffer ends first.
            if (fade_remaining_ > 0) {
                // A short fade-in after each start (and after a cap drop) instead of a click.
                s *= 1.0f - static_cast<float>(fade_remaining_) / static_cast<float>(fade_len_ + 1);
                --fade_remaining_;
            }
            out[i] = s;
        }
        read_pos_ += n;
        return;
    }

    // Not enough audio: play what is left with a short fade-out, then silence.
    const std::uint64_t g = playing_ ? queued : 0;
    // The fade-out covers the last m of the g remaining samples and shrinks with a short rest. For
    // g = 5 and m = 3 the last three gains are 0.75, 0.5 and 0.25.
    const std::uint64_t m = std::min(fade_len_, g);
    for (std::uint64_t i = 0; i < g; ++i) {
        float s = ring_[(read_pos_ + i) % ring_capacity_];
        if (i >= g - m) s *= static_cast<float>(g - i) / static_cast<float>(m + 1);
        out[i] = s;
    }
    read_pos_ += g;
    std::fill(out + g, out + n, 0.0f);

    // Counts an underrun only on the change from playing to waiting, so the silence while the
    // queue refills is not counted again.
    if (playing_) {
        playing_ = false;
        underruns.fetch_add(1);
        const std::uint64_t now = steady_ms();
        // A single underrun leaves the target alone; a second one within the window raises it by a
        // step, up to the limit for the current path. Zero means there has been no earlier
        // underrun.
        if (last_underrun_ms_ != 0 && now - last_underrun_ms_ <= underrun_window_ms) {
            const std::uint32_t limit = relayed_ ? relayed_max_target_ms : direct_max_target_ms;
            if (playout_target_ms_ < limit) {
                playout_target_ms_ =
                    std::min(playout_target_ms_ + (relayed_ ? relayed_growth_ms : direct_growth_ms), limit);
            }
        }
        last_underrun_ms_ = now;
        last_decay_ms_ = now;
    }
}

// The event is set so that a waiting thread wakes at once. The join comes before the client is
// stopped, since the loop uses client_ and event_, and mutex_ is not held meanwhile because the
// loop may need it to finish. Samples in the ring are left in place.
void WasapiPlayer::stop() {
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) {
        thread_.request_stop();
        if (event_) event_->set();
        thread_.join();
    }
    if (client_) {
        client_->stop();
        client_->reset();
    }
    std::uint32_t final_target = 0;
    {
        std::lock_guard lock(mutex_);
        // This is the target last logged, so growth since the last push is not included.
        final_target = announced_target_ms_;
    }
    spdlog::info("WasapiPlayer: stopped (underruns={}, cap drops={}, final target {} ms)", underruns.load(),
                 cap_drops.load(), final_target);
}

void WasapiPlayer::release() {
    // Must run before mutex_ is taken, because stop locks it too and joins a thread that uses it.
    stop();
    {
        std::lock_guard lock(mutex_);
        // Cleared under the lock together with the ring, so a push that comes later returns before
        // it touches the freed storage.
        initialized_ = false;
        ring_.clear();
        ring_.shrink_to_fit();
        read_pos_ = 0;
        write_pos_ = 0;
    }
    release_client();
    endpoint_.reset();
    enumerator_.reset();
}

}  // namespace tw
