// SDL2 backing of the audio output layer: SDL's audio thread calls our
// callback once per device period; the callback drains the endpoint buffer
// (silence for what the application has not written) and sets the client's
// event, which is the per-period wake-up the player waits for.
#include "common/log_text.h"
#include "platform/audio/audio_endpoint.h"
#include "platform/audio/endpoint_buffer.h"

#include <SDL.h>
#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tw::audio {
namespace {

// SDL's audio subsystem is reference-counted by SDL; each holder keeps one count.
class SdlAudioSubsystem {
public:
    SdlAudioSubsystem() : ok_(SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        if (!ok_) error_ = escape_log_text(SDL_GetError());
    }
    ~SdlAudioSubsystem() {
        if (ok_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    SdlAudioSubsystem(const SdlAudioSubsystem&) = delete;
    SdlAudioSubsystem& operator=(const SdlAudioSubsystem&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    bool ok_;
    std::string error_;
};

class SdlAudioClient final : public AudioClient {
public:
    explicit SdlAudioClient(std::shared_ptr<SdlAudioSubsystem> subsystem) : subsystem_(std::move(subsystem)) {}

    ~SdlAudioClient() override {
        // Closing joins SDL's audio thread, so the callback never runs after this.
        if (device_ != 0) SDL_CloseAudioDevice(device_);
    }

    AudioResult get_device_period(std::int64_t* default_period, std::int64_t* minimum_period) override {
        if (default_period) *default_period = default_device_period;
        if (minimum_period) *minimum_period = default_device_period;
        return AudioResult::ok;
    }

    AudioResult initialize(ShareMode mode, std::uint32_t /*flags*/, std::int64_t buffer_duration,
                           std::int64_t /*periodicity*/, const WaveFormat& format) override {
        if (device_ != 0) return AudioResult::already_initialized;
        // SDL mixes through the system's sound server or driver; it cannot
        // hand the hardware to one stream.
        if (mode == ShareMode::exclusive) return AudioResult::exclusive_mode_not_allowed;
        if (auto r = check_format(format); !succeeded(r)) return r;
        const std::uint32_t frames = frames_for_duration(buffer_duration, format.samples_per_sec);
        if (frames == 0 || frames > 32768) return AudioResult::buffer_too_large;

        SDL_AudioSpec want{};
        want.freq = static_cast<int>(format.samples_per_sec);
        want.format = AUDIO_F32SYS;
        want.channels = static_cast<Uint8>(format.channels);
        want.samples = static_cast<Uint16>(frames);
        want.callback = &SdlAudioClient::on_device_period;
        want.userdata = this;
        SDL_AudioSpec have{};
        // No allowed changes: SDL converts rate, format and period size for
        // the device, so the callback always sees what was asked for.
        const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device == 0) {
            spdlog::debug("WasapiPlayer: SDL could not open the default output: {}", escape_log_text(SDL_GetError()));
            return AudioResult::device_invalidated;
        }
        channels_ = format.channels;
        buffer_.configure(std::max<std::uint32_t>(frames, have.samples), format.channels);
        device_ = device;
        spdlog::debug("WasapiPlayer: SDL output open on driver {} ({} Hz, {} ch, {} frames per period)",
                      escape_log_text(SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "?"), have.freq,
                      static_cast<int>(have.channels), have.samples);
        return AudioResult::ok;
    }

    AudioResult set_event_handle(std::shared_ptr<AudioEvent> event) override {
        if (!event) return AudioResult::invalid_arg;
        std::lock_guard lock(event_mutex_);
        event_ = std::move(event);
        return AudioResult::ok;
    }

    AudioResult get_buffer_size(std::uint32_t* frames) override {
        if (device_ == 0) return AudioResult::not_initialized;
        *frames = buffer_.capacity_frames();
        return AudioResult::ok;
    }

    AudioResult get_current_padding(std::uint32_t* frames) override {
        if (device_ == 0) return AudioResult::not_initialized;
        *frames = buffer_.padding();
        return AudioResult::ok;
    }

    AudioResult get_buffer(std::uint32_t frames, float** data) override {
        if (device_ == 0) return AudioResult::not_initialized;
        return buffer_.get_buffer(frames, data);
    }

    AudioResult release_buffer(std::uint32_t frames, std::uint32_t flags) override {
        if (device_ == 0) return AudioResult::not_initialized;
        return buffer_.release_buffer(frames, flags);
    }

    AudioResult start() override {
        if (device_ == 0) return AudioResult::not_initialized;
        if (running_) return AudioResult::not_stopped;
        running_ = true;
        SDL_PauseAudioDevice(device_, 0);
        return AudioResult::ok;
    }

    AudioResult stop() override {
        if (device_ == 0) return AudioResult::not_initialized;
        // Pausing takes the device lock, so a callback in progress has ended
        // when this returns and no other one starts.
        SDL_PauseAudioDevice(device_, 1);
        running_ = false;
        return AudioResult::ok;
    }

    AudioResult reset() override {
        if (device_ == 0) return AudioResult::not_initialized;
        if (running_) return AudioResult::not_stopped;
        buffer_.clear();
        return AudioResult::ok;
    }

private:
    static void SDLCALL on_device_period(void* userdata, Uint8* stream, int len) {
        auto* self = static_cast<SdlAudioClient*>(userdata);
        const auto frame_bytes = static_cast<std::uint32_t>(self->channels_) * sizeof(float);
        const auto frames = static_cast<std::uint32_t>(len) / frame_bytes;
        self->buffer_.drain(reinterpret_cast<float*>(stream), frames);
        std::shared_ptr<AudioEvent> event;
        {
            std::lock_guard lock(self->event_mutex_);
            event = self->event_;
        }
        if (event) event->set();
    }

    std::shared_ptr<SdlAudioSubsystem> subsystem_;
    SDL_AudioDeviceID device_ = 0;
    std::uint16_t channels_ = 2;
    EndpointBuffer buffer_;
    std::mutex event_mutex_;
    std::shared_ptr<AudioEvent> event_;
    std::atomic<bool> running_{false};
};

class SdlAudioEndpoint final : public AudioEndpoint {
public:
    SdlAudioEndpoint(std::shared_ptr<SdlAudioSubsystem> subsystem, std::string name)
        : subsystem_(std::move(subsystem)), name_(std::move(name)) {}

    AudioResult activate(std::unique_ptr<AudioClient>* client) override {
        if (client == nullptr) return AudioResult::invalid_arg;
        *client = std::make_unique<SdlAudioClient>(subsystem_);
        return AudioResult::ok;
    }

    std::string name() const override { return name_; }

private:
    std::shared_ptr<SdlAudioSubsystem> subsystem_;
    std::string name_;
};

class SdlDeviceEnumerator final : public DeviceEnumerator {
public:
    AudioResult get_default_render_endpoint(std::unique_ptr<AudioEndpoint>* endpoint) override {
        if (endpoint == nullptr) return AudioResult::invalid_arg;
        auto subsystem = std::make_shared<SdlAudioSubsystem>();
        if (!subsystem->ok()) {
            spdlog::debug("WasapiPlayer: no audio driver available: {}", subsystem->error());
            return AudioResult::not_found;
        }
        const char* driver = SDL_GetCurrentAudioDriver();
        const std::string driver_name = escape_log_text(driver ? driver : "?");
        // -1 means the driver cannot list its outputs; the default may still open.
        if (SDL_GetNumAudioDevices(0) == 0) {
            spdlog::debug("WasapiPlayer: audio driver {} has no output device", driver_name);
            return AudioResult::not_found;
        }
        *endpoint = std::make_unique<SdlAudioEndpoint>(std::move(subsystem), driver_name + " default output");
        return AudioResult::ok;
    }
};

}  // namespace

AudioResult create_device_enumerator(std::shared_ptr<DeviceEnumerator>* enumerator) {
    if (enumerator == nullptr) return AudioResult::invalid_arg;
    *enumerator = std::make_shared<SdlDeviceEnumerator>();
    return AudioResult::ok;
}

bool raise_current_thread_priority() {
    // A modest real-time round-robin priority is enough to beat normal
    // threads to the device's period; without the right, a lower nice value.
    sched_param param{};
    param.sched_priority = std::min(10, sched_get_priority_max(SCHED_RR));
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) return true;
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    return setpriority(PRIO_PROCESS, tid, -10) == 0;
}

}  // namespace tw::audio
