/*
 * Drives the control handshake without touching a socket. run_handshake_attempts calls the attempt
 * hook until it succeeds, the session is cancelled, the relay is unusable, or the retries or the
 * time budget run out. classify_attempt turns an attempt's outcome and the relay's state into the
 * failure class that sets the retry rule. classify_reply decides whether the agent's line accepts
 * the session; read_session_ready then takes keys, codec and capabilities from it without looking
 * at its type, so the type has to be checked first. These functions keep no state between calls.
 */
#include "session/control_handshake.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "common/log_text.h"
#include "platform/clock/clock.h"
#include "session/control_messages.h"
#include "session/direct_control_grant.h"

namespace tw {

namespace {

// allowed is compared with the retries granted in the whole run, not with those of one class.
struct RetryRule {
    std::int32_t allowed;
    std::int64_t pause_ms;
};

RetryRule retry_rule(HandshakeFailure kind, const HandshakeSettings& s) {
    switch (kind) {
        case HandshakeFailure::Refused: return {s.refused_retries, s.refused_pause_ms};
        case HandshakeFailure::Timeout: return {s.timeout_retries, s.timeout_pause_ms};
        default: return {0, 0};  // a rolled-back session does not come back
    }
}

constexpr std::size_t kSessionKeyBytes = 32;

}  // namespace

HandshakeRunResult run_handshake_attempts(bool via_relay, std::uint64_t start_us,
                                          const HandshakeSettings& settings,
                                          const HandshakeAttemptHooks& hooks) {
    HandshakeRunResult result;
    const std::int64_t budget = via_relay ? settings.budget_relay_ms : settings.budget_direct_ms;
    const std::int64_t attempt_ms = via_relay ? settings.attempt_relay_ms : settings.attempt_direct_ms;
    // Whole milliseconds, rounded down: 1999 microseconds count as 1.
    const auto elapsed_ms = [start_us] { return static_cast<std::int64_t>((now_us() - start_us) / 1000); };
    // The hook is optional; calling an empty std::function would throw.
    const auto cancelled = [&hooks] { return hooks.cancelled && hooks.cancelled(); };

    for (;;) {
        if (cancelled()) {
            result.cancelled = true;
            break;
        }
        // Repeated before retries too, so a session that ended during the pause is not dialled
        // again. attempts is not raised here; on_skip gets the number the attempt would have had.
        if (via_relay && hooks.relay_check) {
            const HandshakeFailure relay = hooks.relay_check();
            if (relay != HandshakeFailure::Ok) {
                result.relay_stopped = true;
                result.failure = relay;
                if (hooks.on_skip) hooks.on_skip(result.attempts + 1, relay);
                break;
            }
        }
        result.attempts += 1;
        const HandshakeFailure kind = hooks.attempt ? hooks.attempt() : HandshakeFailure::Timeout;
        // failure is left as it was, so a timeout followed by success ends with ok true and
        // failure Timeout. Read ok first.
        if (kind == HandshakeFailure::Ok) {
            result.ok = true;
            break;
        }
        result.failure = kind;
        const RetryRule rule = retry_rule(kind, settings);
        // The latest class sets the limit but the counter is shared: with one retry allowed for
        // refusals, a timeout followed by a refusal stops, as the timeout has used that one.
        if (result.retries >= rule.allowed) break;
        // A full-length attempt must still fit. With a budget of 17000 and attempts of 8000, a
        // retry at 8000 passes (16000) and one at 16000 does not (24000).
        if (elapsed_ms() + attempt_ms > budget) break;
        // Tested before the retry is counted and reported, so a cancelled run shows no retry that
        // never took place.
        if (cancelled()) {
            result.cancelled = true;
            break;
        }
        result.retries += 1;
        if (hooks.on_retry) hooks.on_retry(result.attempts, kind, rule.pause_ms);
        // Real time, not the engine clock: this is a pause, and a test's manual clock must not stall it.
        const auto step = std::chrono::milliseconds(std::max<std::int64_t>(1, settings.driver_pause_step_ms));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(rule.pause_ms);
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            // Leaves only the pause; the check at the top of the outer loop records the
            // cancellation.
            if (cancelled()) break;
            // Short steps bound how long a cancellation goes unnoticed, and the minimum keeps the
            // last one from overshooting: a 250 ms pause in steps of 100 sleeps 100, 100 and 50.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
        }
    }
    result.elapsed_ms = elapsed_ms();
    return result;
}

HandshakeFailure relay_failure_class(const RelayStatus& relay) {
    if (!relay.found) return HandshakeFailure::Refused;
    // Comes before the health tests because it is final: if the relay is also unhealthy, Refused
    // would earn a retry for a session that is over.
    if (relay.session_ended) return HandshakeFailure::Rollback;
    if (relay.aborted || !relay.healthy) return HandshakeFailure::Refused;
    return HandshakeFailure::Ok;
}

HandshakeFailure classify_attempt(AttemptOutcome outcome, bool via_relay, const RelayStatus& relay,
                                  bool connected, std::int64_t duration_ms,
                                  const HandshakeSettings& settings) {
    if (outcome == AttemptOutcome::Ready) return HandshakeFailure::Ok;
    // Straight to the agent every failure looks like an unreachable or silent host.
    if (!via_relay) return HandshakeFailure::Timeout;
    if (relay.found && relay.session_ended) return HandshakeFailure::Rollback;
    if (!relay.found || !relay.healthy || relay.aborted) return HandshakeFailure::Refused;
    // Has to precede the timeout test: a dial through a usable relay that never connected is
    // Refused even when the outcome is TimedOut.
    if (!connected) return HandshakeFailure::Refused;
    if (outcome == AttemptOutcome::TimedOut) return HandshakeFailure::Timeout;
    // A relay that gives up quickly refused us; one that held the line long was waiting on the agent.
    return duration_ms >= settings.relay_timeout_class_ms ? HandshakeFailure::Timeout : HandshakeFailure::Refused;
}

bool is_local_control_host(std::string_view host) {
    // A plain text test with no lookup. substr clamps its length, so hosts shorter than four
    // characters are fine.
    return host == "localhost" || host == "::1" || host == "[::1]" || host.substr(0, 4) == "127.";
}

std::string endpoint_text(std::string_view host, std::uint16_t port) {
    std::string out;
    // The size test keeps front() and back() off an empty view, where they are undefined.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    // A colon marks an IPv6 literal: 2001:db8::1 with port 48001 becomes [2001:db8::1]:48001,
    // which keeps the port apart from the address.
    if (host.find(':') != std::string_view::npos && !bracketed) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    out.append(":").append(std::to_string(port));
    return out;
}

std::string sanitize_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Where char is signed, UTF-8 bytes above 127 would be negative, pass for control
        // characters and be replaced.
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127) c = '?';
    }
    return out;
}

std::string codec_name(std::uint8_t codec) {
    switch (codec) {
        case 1: return "hevc";
        case 2: return "av1";
        default: return "h264";
    }
}

std::string handshake_failure_text(const HandshakeFailureInfo& info) {
    std::string headline;
    switch (info.kind) {
        case HandshakeFailure::Rollback: headline = "Session expired/rolled back — the session is no longer active"; break;
        case HandshakeFailure::Refused: headline = "Control relay lost — the session's local relay stopped answering"; break;
        case HandshakeFailure::Timeout: headline = "Handshake timed out — the remote session did not answer"; break;
        default: headline = "Handshake failed"; break;
    }
    // Sanitized so that a line feed in the text cannot split the one-line record.
    const std::string endpoint = info.endpoint.empty() ? std::string("unknown") : sanitize_text(info.endpoint);
    const std::string status = info.session_status.empty() ? std::string("unknown") : sanitize_text(info.session_status);
    return headline + " (reason=" + std::string(handshake_failure_name(info.kind)) + ", endpoint=" + endpoint +
           ", session_status=" + status + ", attempts=" + std::to_string(info.attempts) +
           ", elapsed=" + std::to_string(info.elapsed_ms) + "ms)";
}

std::vector<std::uint8_t> decode_session_key(const nlohmann::json& reply, const char* key) {
    const std::string text = reply.value(key, std::string());
    // Decoded data is shorter than its base64 text, so the text's length is room enough: 44
    // characters hold 32 bytes. The minimum of 1 gives data() real storage when the text is empty.
    std::vector<std::uint8_t> out(std::max<std::size_t>(1, text.size()));
    std::size_t length = 0;
    // No characters are listed to be ignored, so a space fails the decoding, and the null end
    // pointer makes leftover text an error too.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return {};
    }
    // Cut to the decoded length, because read_session_ready judges a key by its size.
    out.resize(length);
    return out;
}

AttemptOutcome classify_reply(const std::string& line) {
    try {
        const nlohmann::json reply = nlohmann::json::parse(line);
        if (control_message_type(reply) == "session_ready") return AttemptOutcome::Ready;
        spdlog::error("Launcher: handshake rejected: {}", escape_log_text(control_message_error(reply)));
    } catch (const std::exception& e) {
        spdlog::error("Launcher: handshake reply is not JSON ({})", escape_log_text(e.what()));
    }
    return AttemptOutcome::Rejected;
}

namespace {

// "codec" as the agent may send it: 0..2, or "h264", "hevc", "av1" in any case.
bool understood_codec(const nlohmann::json& value, std::uint8_t& codec) {
    // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
    // those too, so this test comes first to read large values without a signed conversion. A
    // float such as 1.0 matches no branch and is refused.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > 2) return false;
        codec = static_cast<std::uint8_t>(v);
        return true;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0 || v > 2) return false;
        codec = static_cast<std::uint8_t>(v);
        return true;
    }
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        if (text.empty() || text.size() > 7) return false;
        for (char& c : text) {
            // Folds ASCII letters only, so the result does not depend on the locale.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (text == "h264") codec = 0;
        else if (text == "hevc") codec = 1;
        else if (text == "av1") codec = 2;
        else return false;
        return true;
    }
    return false;
}

}  // namespace

bool read_session_ready(const std::string& line, ConnectionParams& params, SessionGrant& grant) {
    const nlohmann::json reply = nlohmann::json::parse(line);
    grant.video_key = decode_session_key(reply, "video_key");
    grant.audio_key = decode_session_key(reply, "audio_key");
    grant.input_key = decode_session_key(reply, "input_key");
    // Returns before the codec is handled: params stays as requested, while grant already holds
    // the decoded keys.
    if (grant.video_key.size() != kSessionKeyBytes) {
        spdlog::error("Launcher: invalid video key size {}", grant.video_key.size());
        return false;
    }
    if (grant.audio_key.size() != kSessionKeyBytes) {
        spdlog::warn("Launcher: invalid audio key size {} (expected {})", grant.audio_key.size(), kSessionKeyBytes);
    }

    if (const auto it = reply.find("codec"); it != reply.end()) {
        std::uint8_t codec = 0;
        const std::string requested = codec_name(params.codec);
        if (!understood_codec(*it, codec)) {
            spdlog::warn("Launcher: session_ready codec {} is not understood - keeping the requested {}",
                         escape_log_text(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)), requested);
        } else if (codec == params.codec) {
            spdlog::debug("Launcher: agent confirmed codec {}", codec_name(codec));
        } else {
            spdlog::info("Launcher: agent auto-negotiated codec {} (requested {}) - the decoder follows the agent",
                         codec_name(codec), requested);
            params.codec = codec;
        }
    }

    // Stays 0 when caps is absent, negative or not an integer, so a malformed reply grants
    // nothing.
    grant.effective_caps = 0;
    if (const auto it = reply.find("caps"); it != reply.end()) {
        if (it->is_number_unsigned()) {
            grant.effective_caps = static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFFu);
        } else if (it->is_number_integer() && it->get<std::int64_t>() > 0) {
            grant.effective_caps = static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()) & 0xFFFFFFFFu);
        }
    }
    // The agent cannot switch on what was not offered. With flags 4 and a direct control bit of 8
    // the mask is 12, so a reply of 255 yields 12.
    grant.effective_caps &= (params.flags | direct_control_caps());
    grant.link_epoch = direct_control_epoch(reply);

    spdlog::info("Launcher: TCP handshake complete, session ready (keys: video={}, audio={}, input={}, caps=0x{:x} of 0x{:x})",
                 grant.video_key.size(), grant.audio_key.size(), grant.input_key.size(), grant.effective_caps,
                 params.flags);
    return true;
}

}  // namespace tw
