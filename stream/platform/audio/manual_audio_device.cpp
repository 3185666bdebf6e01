/*
 * Acts as an output device without sound hardware or a thread of its own: frames are consumed only
 * when pull or run_period is called. The device, its endpoints and their clients share one State,
 * which lives as long as one of them holds it. A client writes into the State's buffer and
 * notifies released_cv; run_period sets the client's event and waits on that condition to learn
 * that the period was answered. Where both locks are held, the State's mutex is taken first and
 * the buffer's own second.
 */
#include "platform/audio/manual_audio_device.h"

#include <algorithm>

namespace tw::audio {

// options is const and read without a lock, buffer locks itself, and mutex guards the rest. The
// counters run on across clients; initialize does not reset them.
struct ManualAudioDevice::State {
    explicit State(ManualAudioDeviceOptions o) : options(o) {}
    const ManualAudioDeviceOptions options;
    EndpointBuffer buffer;
    mutable std::mutex mutex;
    std::condition_variable released_cv;
    std::shared_ptr<AudioEvent> event;
    bool initialized = false;
    bool running = false;
    ShareMode mode = ShareMode::shared;
    std::uint32_t flags = 0;
    std::int64_t duration = 0;
    std::uint64_t releases = 0;
    std::uint64_t get_buffer_calls = 0;
    bool last_get_buffer_failed = false;
    int get_buffer_failures = 0;
    int starts = 0;
    int stops = 0;
    int resets = 0;
};

namespace {

using State = ManualAudioDevice::State;

class ManualAudioClient final : public AudioClient {
public:
    explicit ManualAudioClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Both periods are the same 10 ms, and a null pointer skips that value.
    AudioResult get_device_period(std::int64_t* default_period, std::int64_t* minimum_period) override {
        if (default_period) *default_period = default_device_period;
        if (minimum_period) *minimum_period = default_device_period;
        return AudioResult::ok;
    }

    AudioResult initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_duration,
                           std::int64_t periodicity, const WaveFormat& format) override {
        // Only a successful initialize sets mine_, so a client refused in exclusive mode can try
        // again in shared mode.
        if (mine_) return AudioResult::already_initialized;
        if (mode == ShareMode::exclusive && !state_->options.allow_exclusive)
            return AudioResult::exclusive_mode_not_allowed;
        // initialize_result applies to shared mode alone; allow_exclusive decides the other.
        if (mode == ShareMode::shared && !succeeded(state_->options.initialize_result))
            return state_->options.initialize_result;
        if (auto r = check_format(format); !succeeded(r)) return r;
        // An exclusive buffer holds one period, a shared one the requested duration: 100000 units
        // at 48000 make 480 frames. Zero or less falls back to the default period.
        const std::int64_t duration = mode == ShareMode::exclusive ? periodicity : buffer_duration;
        std::lock_guard lock(state_->mutex);
        state_->buffer.configure(frames_for_duration(duration, format.samples_per_sec), format.channels);
        state_->initialized = true;
        state_->running = false;
        state_->mode = mode;
        state_->flags = flags;
        state_->duration = buffer_duration;
        mine_ = true;
        return AudioResult::ok;
    }

    AudioResult set_event_handle(std::shared_ptr<AudioEvent> event) override {
        if (!event) return AudioResult::invalid_arg;
        std::lock_guard lock(state_->mutex);
        state_->event = std::move(event);
        return AudioResult::ok;
    }

    AudioResult get_buffer_size(std::uint32_t* frames) override {
        if (!mine_) return AudioResult::not_initialized;
        *frames = state_->buffer.capacity_frames();
        return AudioResult::ok;
    }

    AudioResult get_current_padding(std::uint32_t* frames) override {
        if (!mine_) return AudioResult::not_initialized;
        *frames = state_->buffer.padding();
        return AudioResult::ok;
    }

    AudioResult get_buffer(std::uint32_t frames, float** data) override {
        if (!mine_) return AudioResult::not_initialized;
        AudioResult r = AudioResult::device_invalidated;
        {
            std::lock_guard lock(state_->mutex);
            // A forced failure does not reach the buffer, so nothing is left pending and data is
            // not written; the caller has no release to make.
            if (state_->get_buffer_failures > 0) {
                --state_->get_buffer_failures;
            } else {
                r = state_->buffer.get_buffer(frames, data);
            }
            // Failed calls count too, since run_period must see that the client answered even when
            // it got no buffer.
            ++state_->get_buffer_calls;
            state_->last_get_buffer_failed = !succeeded(r);
        }
        state_->released_cv.notify_all();
        return r;
    }

    AudioResult release_buffer(std::uint32_t frames, std::uint32_t flags) override {
        if (!mine_) return AudioResult::not_initialized;
        // The frames go into the ring before the counter rises, so a thread woken by the new count
        // finds them there.
        const auto r = state_->buffer.release_buffer(frames, flags);
        {
            std::lock_guard lock(state_->mutex);
            ++state_->releases;
        }
        state_->released_cv.notify_all();
        return r;
    }

    AudioResult start() override {
        if (!mine_) return AudioResult::not_initialized;
        // A configured failure leaves running and the start count as they were.
        if (!succeeded(state_->options.start_result)) return state_->options.start_result;
        std::lock_guard lock(state_->mutex);
        if (state_->running) return AudioResult::not_stopped;
        state_->running = true;
        ++state_->starts;
        return AudioResult::ok;
    }

    // Succeeds on a stream that is not running and counts that call as well. Written frames stay
    // in the buffer until reset or a drain.
    AudioResult stop() override {
        if (!mine_) return AudioResult::not_initialized;
        std::lock_guard lock(state_->mutex);
        state_->running = false;
        ++state_->stops;
        return AudioResult::ok;
    }

    AudioResult reset() override {
        if (!mine_) return AudioResult::not_initialized;
        std::lock_guard lock(state_->mutex);
        if (state_->running) return AudioResult::not_stopped;
        state_->buffer.clear();
        ++state_->resets;
        return AudioResult::ok;
    }

    // Dropping the event keeps a later pull from waking a client that is gone. The counters, mode
    // and buffer contents remain readable.
    ~ManualAudioClient() override {
        if (!mine_) return;
        std::lock_guard lock(state_->mutex);
        state_->initialized = false;
        state_->running = false;
        state_->event.reset();
    }

private:
    std::shared_ptr<State> state_;
    // Tells whether this client set up the shared State. Without it, destroying a client that
    // never initialized would mark another client's stream as stopped.
    bool mine_ = false;
};

class ManualAudioEndpoint final : public AudioEndpoint {
public:
    explicit ManualAudioEndpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}
    AudioResult activate(std::unique_ptr<AudioClient>* client) override {
        if (client == nullptr) return AudioResult::invalid_arg;
        *client = std::make_unique<ManualAudioClient>(state_);
        return AudioResult::ok;
    }
    std::string name() const override { return "manual output"; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

ManualAudioDevice::ManualAudioDevice(ManualAudioDeviceOptions options)
    : state_(std::make_shared<State>(options)) {}

ManualAudioDevice::~ManualAudioDevice() = default;

AudioResult ManualAudioDevice::get_default_render_endpoint(std::unique_ptr<AudioEndpoint>* endpoint) {
    if (endpoint == nullptr) return AudioResult::invalid_arg;
    if (!state_->options.has_output) return AudioResult::not_found;
    *endpoint = std::make_unique<ManualAudioEndpoint>(state_);
    return AudioResult::ok;
}

// Drains first and signals afterwards, so the woken client finds the room just freed. Frames are
// taken even while the stream is stopped, but the event is set only while it runs. Before
// configure there are 0 channels, and the result is one zero per frame.
std::vector<float> ManualAudioDevice::pull(std::uint32_t frames) {
    std::vector<float> out(static_cast<std::size_t>(frames) * std::max<std::uint16_t>(1, state_->buffer.channels()));
    state_->buffer.drain(out.data(), frames);
    std::shared_ptr<AudioEvent> event;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running) event = state_->event;
    }
    // Set outside the lock; the copied pointer keeps the event alive if the client goes away
    // meanwhile.
    if (event) event->set();
    return out;
}

// count is a total since the device was made, not a number of further releases. If it is already
// reached, the call returns at once.
bool ManualAudioDevice::wait_for_releases(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->released_cv.wait_for(lock, timeout, [&] { return state_->releases >= count; });
}

// Works in the opposite order to pull: it wakes the client, waits for its answer and then drains,
// so the result includes what was written for this period. Gives nullopt when the stream is not
// running, has no event or does not answer in time.
std::optional<std::vector<float>> ManualAudioDevice::run_period(std::chrono::milliseconds timeout) {
    std::shared_ptr<AudioEvent> event;
    std::uint64_t calls = 0;
    std::uint64_t released = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->running || !state_->event) return std::nullopt;
        event = state_->event;
        // Both counts are taken before the event is set; otherwise a quick answer could be counted
        // already and the wait would time out.
        calls = state_->get_buffer_calls;
        released = state_->releases;
    }
    event->set();
    {
        std::unique_lock lock(state_->mutex);
        const bool answered = state_->released_cv.wait_for(lock, timeout, [&] {
            // A successful get_buffer is not an answer until its release arrives. With both counts
            // at 5, get_buffer makes calls 6 and the wait goes on until releases is 6. After a
            // failed get_buffer no release will follow, so the wait ends there.
            return state_->get_buffer_calls > calls && (state_->last_get_buffer_failed || state_->releases > released);
        });
        if (!answered) return std::nullopt;
    }
    // Takes the whole buffer, not one device period; frames the client did not supply come out as
    // silence.
    const std::uint32_t frames = state_->buffer.capacity_frames();
    std::vector<float> out(static_cast<std::size_t>(frames) * std::max<std::uint16_t>(1, state_->buffer.channels()));
    state_->buffer.drain(out.data(), frames);
    return out;
}

// Replaces the number of failures still due and does not add to it; 0 cancels them.
void ManualAudioDevice::fail_next_get_buffer(int count) {
    std::lock_guard lock(state_->mutex);
    state_->get_buffer_failures = count;
}

std::uint64_t ManualAudioDevice::releases() const {
    std::lock_guard lock(state_->mutex);
    return state_->releases;
}
std::uint64_t ManualAudioDevice::get_buffer_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->get_buffer_calls;
}
std::uint32_t ManualAudioDevice::padding() const { return state_->buffer.padding(); }
std::uint32_t ManualAudioDevice::buffer_frames() const { return state_->buffer.capacity_frames(); }
// Turns false again when the initialized client is destroyed.
bool ManualAudioDevice::initialized() const {
    std::lock_guard lock(state_->mutex);
    return state_->initialized;
}
bool ManualAudioDevice::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}
// Like the flags and the duration, this keeps the value of the last successful initialize after
// the client is gone.
ShareMode ManualAudioDevice::mode() const {
    std::lock_guard lock(state_->mutex);
    return state_->mode;
}
std::uint32_t ManualAudioDevice::stream_flags() const {
    std::lock_guard lock(state_->mutex);
    return state_->flags;
}
// The duration as requested, before rounding to frames. In exclusive mode the buffer size does not
// follow from it.
std::int64_t ManualAudioDevice::buffer_duration() const {
    std::lock_guard lock(state_->mutex);
    return state_->duration;
}
// Counts successful starts only.
int ManualAudioDevice::starts() const {
    std::lock_guard lock(state_->mutex);
    return state_->starts;
}
int ManualAudioDevice::stops() const {
    std::lock_guard lock(state_->mutex);
    return state_->stops;
}
int ManualAudioDevice::resets() const {
    std::lock_guard lock(state_->mutex);
    return state_->resets;
}

}  // namespace tw::audio
