/*
 * Turns the --audio-* options into an AgentAudioOptions and runs the tone stream they describe on
 * a thread of its own. The option handlers fill the struct, start() opens the media peer with the
 * key and launches run(), and run() waits for a client address before it starts the sender.
 * Setting stop_ ends both of run()'s waits, while sent_, guarded by mutex_, carries the outcome to
 * wait_sent().
 */
#include "agent_audio.h"

#include <algorithm>
#include <chrono>

namespace tw::sim {

namespace {

bool parse_hz(const std::string& text, double& out) {
    long long v = 0;
    if (!parse_int(text, 20, 20000, v)) return false;
    out = static_cast<double>(v);
    return true;
}

}  // namespace

// The handlers keep a reference to o, so it has to outlive the parsing of the table.
void add_audio_options(OptionTable& t, AgentAudioOptions& o, bool fountain) {
    t.add("--audio-tone", true, "send a tone on the audio port: HZ or LEFT_HZ,RIGHT_HZ (20..20000)",
          [&o](const std::string& v) {
              // One number serves both sides: "440" gives 440 Hz left and right, while "440,880"
              // is split at the first comma. The stream is enabled only once both parts have
              // parsed.
              const auto comma = v.find(',');
              const std::string left = v.substr(0, comma);
              const std::string right = comma == std::string::npos ? left : v.substr(comma + 1);
              if (!parse_hz(left, o.stream.tone.left_hz) || !parse_hz(right, o.stream.tone.right_hz)) return false;
              o.enabled = true;
              return true;
          });
    t.add("--audio-level", true, "peak level of the tone in percent of full scale (1..100; default 50)",
          [&o](const std::string& v) {
              long long n = 0;
              if (!parse_int(v, 1, 100, n)) return false;
              o.stream.tone.amplitude = static_cast<float>(n) / 100.0f;
              return true;
          });
    // At 10 ms each, the limit of 360000 packets is one hour of sound and the default of 100 is
    // one second.
    t.add("--audio-packets", true, "10 ms packets to send (1..360000; default 100)", [&o](const std::string& v) {
        long long n = 0;
        if (!parse_int(v, 1, 360000, n)) return false;
        o.stream.packets = static_cast<std::uint32_t>(n);
        return true;
    });
    const char* parity_help = "send repair packets after every block of four";
    if (fountain) {
        t.add("--audio-parity", false, parity_help, [&o](const std::string&) {
            o.stream.parity = true;
            return true;
        });
    } else {
        t.add_unavailable("--audio-parity", false, parity_help, fec::kFountainMissing);
    }
    t.add("--audio-loss", true, "percent of audio datagrams lost (0..100; default 0)", [&o](const std::string& v) {
        long long n = 0;
        if (!parse_int(v, 0, 100, n)) return false;
        o.impairment.loss = static_cast<double>(n) / 100.0;
        return true;
    });
    t.add("--audio-seed", true, "seed of the audio link's losses (default 1)", [&o](const std::string& v) {
        long long n = 0;
        if (!parse_int(v, 0, 4294967295LL, n)) return false;
        o.impairment.seed = static_cast<std::uint32_t>(n);
        return true;
    });
    t.add("--audio-media-port", true, "UDP port of the audio endpoint (0: any free port; default 0)",
          [&o](const std::string& v) {
              long long n = 0;
              if (!parse_int(v, 0, 65535, n)) return false;
              o.port = static_cast<std::uint16_t>(n);
              return true;
          });
}

AgentAudio::~AgentAudio() { stop(); }

bool AgentAudio::start(const AgentAudioOptions& options, const std::vector<std::uint8_t>& audio_key) {
    // The copy below writes as many bytes as the vector holds, so the length is checked before
    // anything is opened.
    if (audio_key.size() != 32) return false;
    options_ = options;
    MediaPeerOptions mo;
    mo.bind_address = options.bind_address;
    mo.port = options.port;
    std::copy(audio_key.begin(), audio_key.end(), mo.key.begin());
    mo.impairment = options.impairment;
    if (!peer_.start(mo)) return false;
    // Set before the thread exists, like options_, because run() reads both.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void AgentAudio::run() {
    // Media go where the engine's audio probes come from.
    std::string address;
    std::uint16_t port = 0;
    while (!stop_ && !peer_.client(address, port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (stop_ || !sender_.start(peer_, options_.stream)) return;
    // Waiting in slices of 50 ms lets a stop request be noticed while packets are still going out.
    while (!stop_ && !sender_.wait_done(std::chrono::milliseconds(50))) {
    }
    std::lock_guard lock(mutex_);
    // A stopped stream does not count as sent. If the sender fails to start, this point is not
    // reached and wait_sent() runs into its time-out.
    sent_ = !stop_;
    sent_cv_.notify_all();
}

bool AgentAudio::wait_sent(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return sent_cv_.wait_for(lock, timeout, [this] { return sent_; });
}

void AgentAudio::stop() {
    stop_ = true;
    // Joined first because run() uses both objects below; the peer goes last since the sender was
    // started on it.
    if (thread_.joinable()) thread_.join();
    sender_.stop();
    peer_.stop();
}

}  // namespace tw::sim
