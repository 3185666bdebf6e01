#pragma once
// The agent's TCP control port, for tests: answers the engine's "auth" line
// with "session_ready" (base64 keys, codec, capabilities) or with a refusal,
// answers pings with pongs, and records every line it receives. Each
// connection follows a script (reply, delay, silence, close, reset, raw bytes).
// Written from the protocol description, apart from the engine's own code.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::sim {

// What the engine's "auth" line must say; the line is checked byte for byte.
struct ExpectedAuth {
    std::uint32_t bitrate = 30000;
    std::uint32_t caps = 8;
    std::int32_t codec = 0;
    std::uint32_t fps = 60;
    std::uint32_t height = 1080;
    std::string token;
    std::string udp_ip;
    std::uint32_t width = 1920;
};

// The exact "auth" line (without its line feed): compact JSON, keys in byte order.
std::string expected_auth_line(const ExpectedAuth& auth);

// Standard base64 with padding.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

enum class AuthAnswer {
    Ready,        // "session_ready"
    Refuse,       // {"error":...,"type":refuse_type}
    Silent,       // read the auth line, never answer
    Close,        // close the connection after reading the auth line
    Reset,        // reset the connection (RST) after reading the auth line
    CloseAtOnce,  // close as soon as the connection is accepted
    Raw,          // send `raw_reply` exactly as given
};

struct ConnectionScript {
    AuthAnswer answer = AuthAnswer::Ready;
    int reply_delay_ms = 0;              // before the answer to "auth"
    std::string refuse_type = "auth_failed";
    std::string refuse_error = "invalid token";
    std::string raw_reply;               // line feed included when wanted
};

struct AgentControlOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;              // 0: an ephemeral port

    // When set, an "auth" line that differs is recorded as a mismatch and refused.
    std::optional<ExpectedAuth> expected_auth;
    // The same with the expected line given as text (used when expected_auth is unset).
    std::optional<std::string> expected_auth_text;

    // "session_ready" contents. Keys default to 32 random bytes each.
    std::vector<std::uint8_t> video_key;
    std::vector<std::uint8_t> audio_key;
    std::vector<std::uint8_t> input_key;
    std::optional<nlohmann::json> codec;      // member left out when unset
    std::optional<nlohmann::json> caps;
    std::optional<nlohmann::json> ctl_epoch;

    // Script per accepted connection, by order; the last one repeats. Empty: Ready.
    std::vector<ConnectionScript> scripts;

    bool answer_pings = true;
    int pong_delay_ms = 0;
    bool close_on_end_session = false;
};

struct ReceivedLine {
    int connection = 0;        // 0 for the first accepted connection
    std::string text;          // without the line feed
    std::uint64_t at_us = 0;   // steady clock
    std::string type;          // its JSON "type" when it has a text one (lines up to 1 MiB), else empty
};

// Called on the simulator's thread for every line received.
using LineObserver = std::function<void(const ReceivedLine&)>;

class AgentControl {
public:
    explicit AgentControl(AgentControlOptions options);
    ~AgentControl();
    AgentControl(const AgentControl&) = delete;
    AgentControl& operator=(const AgentControl&) = delete;

    // Binds and starts serving on its own thread; false when the port cannot be bound.
    bool start();
    void stop();
    // Set before start().
    void set_line_observer(LineObserver observer) { observer_ = std::move(observer); }
    std::uint16_t port() const { return port_.load(); }
    const AgentControlOptions& options() const { return options_; }

    // Every line received, in order.
    std::vector<ReceivedLine> lines() const;
    // The lines whose JSON "type" is `type`.
    std::vector<ReceivedLine> lines_of_type(const std::string& type) const;
    // Waits until at least `count` lines of `type` arrived; false after `timeout_ms`.
    bool wait_for_type(const std::string& type, std::size_t count, int timeout_ms) const;
    // Waits until `count` connections were accepted.
    bool wait_for_connections(int count, int timeout_ms) const;
    // Waits until every accepted connection has been closed by either side.
    bool wait_for_all_closed(int timeout_ms) const;

    int connections_accepted() const;
    int auth_lines_seen() const;
    int auth_mismatches() const;
    int sessions_ready() const;             // "session_ready" lines sent
    std::string last_auth_line() const;     // as received

    // On the connections that are open.
    void send_line(const std::string& line);   // line feed appended
    void send_raw(const std::string& bytes);
    void close_connections();                  // orderly close (FIN)
    void reset_connections();                  // abortive close (RST)
    // Stops reading (the engine's writes then stall once the buffers fill) or resumes.
    void pause_reading(bool paused);

private:
    struct Impl;
    AgentControlOptions options_;
    LineObserver observer_;
    std::atomic<std::uint16_t> port_{0};
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::sim
