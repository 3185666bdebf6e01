/*
 * A flag under a mutex: a set() made before wait() is kept for it, and several sets before one
 * wait count as one.
 */
#include "platform/audio/audio_endpoint.h"

#include <chrono>

namespace tw::audio {

void AudioEvent::set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    cv_.notify_one();
}

bool AudioEvent::wait(std::uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
}

}  // namespace tw::audio
