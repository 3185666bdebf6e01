#pragma once
// What the engine tells the launcher shell: "@tw " + one JSON object + "\n"
// on standard output per event, the process exit codes, and the record of the
// last control-handshake failure that decides the code of a failed connect.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Process exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;       // SDL/window failure, unnamed connect failure, relay list failed
inline constexpr int kExitUsage = 2;         // usage error; also connect failed with kind rollback
inline constexpr int kExitRefused = 3;
inline constexpr int kExitTimeout = 4;
inline constexpr int kExitWatchdog = 5;

enum class HandshakeFailure : std::uint8_t { Ok = 0, Rollback = 1, Refused = 2, Timeout = 3 };

struct HandshakeFailureInfo {
    HandshakeFailure kind = HandshakeFailure::Ok;
    std::string endpoint;
    std::string session_status;
    std::int32_t attempts = 0;
    std::int64_t elapsed_ms = 0;
    std::string summary;
};

// "rollback", "refused", "timeout"; any other value "ok".
std::string_view handshake_failure_name(HandshakeFailure kind);
// rollback 2, refused 3, timeout 4, any other value 1.
int handshake_exit_code(HandshakeFailure kind);

// The process-wide record; a writer locks `mutex` itself while it fills `info`.
struct LastHandshakeFailure {
    std::mutex mutex;
    HandshakeFailureInfo info;
};
LastHandshakeFailure& last_handshake_failure();
HandshakeFailureInfo read_last_handshake_failure();
void clear_last_handshake_failure();

// Writes "@tw " + json + "\n" as one write to standard output, then flushes,
// so lines from several threads never interleave.
void emit_event_line(std::string_view json);

// The objects after the "@tw " prefix.
std::string probe_event(const std::vector<std::string>& codecs);
std::string relay_probe_missing_event();  // no usable backend or account token
std::string relay_probe_error_event(std::string_view error);
// `rtts` maps relay id to round trip in ms; `best` is left out when absent.
std::string relay_probe_list_event(const std::map<std::string, int>& rtts,
                                   const std::optional<std::string>& best);
std::string connecting_event();
std::string streaming_event();
std::string prefs_event(int hud_transparency);
std::string ended_event(int code);
std::string ended_event(int code, std::string_view reason);

// The overlay's HUD-transparency callback in the stream mode (runs on the render thread).
void emit_prefs_event(int hud_transparency);

// Text of the direct mode's connect-failure message box.
std::string connect_failure_message(HandshakeFailure kind, bool relay_used,
                                    std::uint16_t control_port);

}  // namespace tw
