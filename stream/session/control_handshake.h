#pragma once
// The control handshake's parts that need no socket: the attempt driver with
// its retry rules, the classification of one attempt, the reading of the
// agent's reply and the texts of the failure record.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/status_lines.h"
#include "connectivity/relay_status.h"
#include "session/connection_params.h"
#include "session/handshake_settings.h"

namespace tw {

// Result of one attempt.
enum class AttemptOutcome : std::uint8_t {
    Ready = 0,      // the reply's "type" is "session_ready"
    Failed = 1,     // the relay refused the dial, or the write or read ended with an error
    TimedOut = 2,   // no connection, or the write or read did not finish, before the deadline
    Rejected = 3,   // the reply is not JSON or not "session_ready"
    Cancelled = 4,  // the session was cancelled
};

struct HandshakeRunResult {
    bool ok = false;
    HandshakeFailure failure = HandshakeFailure::Ok;  // of the last attempt or of the relay check
    std::int32_t attempts = 0;                        // attempts started
    std::int32_t retries = 0;                         // retries granted
    std::int64_t elapsed_ms = 0;                      // since the driver began
    bool relay_stopped = false;                       // the relay check ended the run
    bool cancelled = false;
};

struct HandshakeAttemptHooks {
    // Through the relay: the class when the relay is no longer usable, Ok when it is.
    std::function<HandshakeFailure()> relay_check;
    // One attempt: Ok when the session is ready, else its failure class.
    std::function<HandshakeFailure()> attempt;
    std::function<bool()> cancelled;
    std::function<void(std::int32_t attempt, HandshakeFailure kind, std::int64_t pause_ms)> on_retry;
    std::function<void(std::int32_t attempt, HandshakeFailure kind)> on_skip;
};

// Runs attempts within the mode's budget, retrying by failure class. Times are
// read from now_us(); `start_us` is when the handshake began.
HandshakeRunResult run_handshake_attempts(bool via_relay, std::uint64_t start_us,
                                          const HandshakeSettings& settings,
                                          const HandshakeAttemptHooks& hooks);

// The class of an unusable relay, Ok for a usable one.
HandshakeFailure relay_failure_class(const RelayStatus& relay);

// The failure class of one finished attempt (Ok when it was ready).
HandshakeFailure classify_attempt(AttemptOutcome outcome, bool via_relay, const RelayStatus& relay,
                                  bool connected, std::int64_t duration_ms,
                                  const HandshakeSettings& settings);

// True when the control host is this machine (the local relay listens there).
bool is_local_control_host(std::string_view host);

// "host:port"; an IPv6 host not already in brackets gets them.
std::string endpoint_text(std::string_view host, std::uint16_t port);
// Bytes below 32 and 127 become '?'.
std::string sanitize_text(std::string_view text);
// 1 "hevc", 2 "av1", anything else "h264".
std::string codec_name(std::uint8_t codec);
// The summary line of a failure record.
std::string handshake_failure_text(const HandshakeFailureInfo& info);

// The key's text (empty when absent) decoded as standard padded base64; a
// decoding failure gives an empty key. Throws the JSON library's type error
// when the member is not text.
std::vector<std::uint8_t> decode_session_key(const nlohmann::json& reply, const char* key);

// The agent's reply line to "auth": Ready for "session_ready", Rejected for
// anything else (logged). Never throws.
AttemptOutcome classify_reply(const std::string& line);

struct SessionGrant {
    std::vector<std::uint8_t> video_key;
    std::vector<std::uint8_t> audio_key;
    std::vector<std::uint8_t> input_key;
    std::uint32_t effective_caps = 0;
    std::uint32_t link_epoch = 0;
};

// Reads a "session_ready" line into `grant` and may replace `params.codec`
// with the agent's. False (logged) when the video key is not 32 bytes. Throws
// the JSON library's errors for a line that is not JSON or a member of the
// wrong type; the handshake catches them.
bool read_session_ready(const std::string& line, ConnectionParams& params, SessionGrant& grant);

}  // namespace tw
