/*
 * Builds the launcher's events as JSON strings and writes them to standard output as prefixed
 * lines; it also keeps the last control-handshake failure and turns a failure kind into a name, an
 * exit code or a message text. The event builders only return text, and emit_event_line does the
 * writing. Events of fixed text, numbers or plain names are joined by hand with "event" first,
 * while error texts and relay lists go through nlohmann::json, which escapes them and sorts the
 * keys. The failure record is shared by the whole process, and its mutex guards reading and
 * clearing.
 */
#include "common/status_lines.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace tw {
namespace {

// Outside error texts may carry bytes that are not UTF-8; the line must still be written.
std::string dump_compact(const nlohmann::json& j) {
    // Indent -1 keeps the object on one line, and `replace` puts U+FFFD in place of invalid bytes,
    // where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view handshake_failure_name(HandshakeFailure kind) {
    switch (kind) {
        case HandshakeFailure::Rollback: return "rollback";
        case HandshakeFailure::Refused: return "refused";
        case HandshakeFailure::Timeout: return "timeout";
        default: return "ok";
    }
}

int handshake_exit_code(HandshakeFailure kind) {
    switch (kind) {
        case HandshakeFailure::Rollback: return kExitUsage;
        case HandshakeFailure::Refused: return kExitRefused;
        case HandshakeFailure::Timeout: return kExitTimeout;
        // Ok lands here too, so a failed connect with no recorded kind still exits with a nonzero
        // code.
        default: return kExitFailure;
    }
}

LastHandshakeFailure& last_handshake_failure() {
    static LastHandshakeFailure record;
    return record;
}

HandshakeFailureInfo read_last_handshake_failure() {
    auto& record = last_handshake_failure();
    std::lock_guard lock(record.mutex);
    // The copy is made before the lock is released, so the caller gets a consistent snapshot and
    // needs no lock of its own.
    return record.info;
}

void clear_last_handshake_failure() {
    auto& record = last_handshake_failure();
    std::lock_guard lock(record.mutex);
    record.info = HandshakeFailureInfo{};
}

// `json` must hold no raw line break, because the newline added here is what ends the event.
void emit_event_line(std::string_view json) {
    std::string line;
    // The 5 extra bytes are the four of "@tw " and the newline.
    line.reserve(json.size() + 5);
    line += "@tw ";
    line += json;
    line += '\n';
    // One fwrite holds the stream's lock for the whole line, also against the
    // console log sink that shares standard output.
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output is normally fully buffered when it is a pipe, so without the flush an event
    // could wait in the buffer.
    std::fflush(stdout);
}

// The names are inserted as they are, so they must need no JSON escaping. An empty list gives
// "decodeCodecs":[].
std::string probe_event(const std::vector<std::string>& codecs) {
    std::string out = R"({"event":"probe","decodeCodecs":[)";
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        if (i) out += ',';
        out += '"';
        out += codecs[i];
        out += '"';
    }
    out += "]}";
    return out;
}

std::string relay_probe_missing_event() {
    return R"({"event":"relayProbe","error":"missing --backend or TW_ACCOUNT_TOKEN"})";
}

std::string relay_probe_error_event(std::string_view error) {
    nlohmann::json j = nlohmann::json::object();
    j["event"] = "relayProbe";
    j["error"] = std::string(error);
    return dump_compact(j);
}

std::string relay_probe_list_event(const std::map<std::string, int>& rtts,
                                   const std::optional<std::string>& best) {
    nlohmann::json j = nlohmann::json::object();
    j["event"] = "relayProbe";
    // Set before the loop so that an empty map still gives "rtts":{} instead of no key at all.
    j["rtts"] = nlohmann::json::object();
    for (const auto& [id, ms] : rtts) j["rtts"][id] = ms;
    if (best) j["best"] = *best;
    return dump_compact(j);
}

std::string connecting_event() { return R"({"event":"connecting"})"; }

std::string streaming_event() { return R"({"event":"streaming"})"; }

std::string prefs_event(int hud_transparency) {
    return R"({"event":"prefs","hudTransparency":)" + std::to_string(hud_transparency) + "}";
}

std::string ended_event(int code) {
    return R"({"event":"ended","code":)" + std::to_string(code) + "}";
}

// `reason` is inserted as it is, so it must be a plain word that needs no JSON escaping.
std::string ended_event(int code, std::string_view reason) {
    return R"({"event":"ended","code":)" + std::to_string(code) + R"(,"reason":")" +
           std::string(reason) + "\"}";
}

void emit_prefs_event(int hud_transparency) { emit_event_line(prefs_event(hud_transparency)); }

std::string connect_failure_message(HandshakeFailure kind, bool relay_used,
                                    std::uint16_t control_port) {
    // The order of the tests matters: rollback and timeout have their own text whether or not a
    // relay was used, so `relay_used` only decides for the remaining kinds, and the port appears
    // only in the last text.
    if (kind == HandshakeFailure::Rollback)
        return "This session is no longer active.\n\nIt ended or was cancelled, so the rented PC "
               "stopped streaming.\n\nStart a new session from the app.";
    if (kind == HandshakeFailure::Timeout)
        return "Cannot connect to the rented PC.\n\nThe rented PC did not answer the control "
               "handshake in time.\n\nCheck your internet connection and try again.";
    if (relay_used)
        return "Cannot connect to the rented PC.\n\nThe platform relay did not deliver the control "
               "channel.\n\nCheck your internet connection and try again; if it keeps failing, the "
               "merchant PC is offline.";
    const std::string port = std::to_string(control_port);
    return "Cannot connect to the rented PC.\n\nAddress: " + port +
           " on the agent host.\n\nMost common reason: the control port is not reachable from the "
           "internet (NAT/CGNAT, no port forwarding).\n\nOptions: forward TCP " + port +
           " on the merchant router, or wait for the relay.";
}

}  // namespace tw
