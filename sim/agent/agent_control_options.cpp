/*
 * Turns command-line text into the fields of an AgentControlOptions. The one public function adds
 * entries to an OptionTable, and each entry's lambda writes through a reference to the same
 * options object, so nothing changes until the table parses and the object must outlive that
 * parse. A lambda returns false for a value it cannot use, which the table reports as a bad value.
 * Keys go through a base64 helper, `session_ready` members through a JSON helper, and the answer
 * settings share one connection script.
 */
#include "agent_control_options.h"

#include <sodium.h>

namespace tw::sim {

namespace {

// Decodes into a local buffer and moves it to `out` only on success, so a bad text leaves the
// earlier key in place. No characters are set to be ignored and no end pointer is asked for, so a
// space or a trailing stray character makes the whole text fail. The length of the key is not
// checked here.
bool decode_base64(const std::string& text, std::vector<std::uint8_t>& out) {
    // Base64 yields 3 bytes for 4 characters, so the text's own length is more than enough room;
    // `length` then trims it.
    std::vector<std::uint8_t> bytes(text.size() + 1);
    std::size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    bytes.resize(length);
    out = std::move(bytes);
    return true;
}

// The parser throws on bad text before the assignment happens, so `out` keeps its old value. The
// text `null` parses well and leaves `out` set, holding a JSON null, which differs from an unset
// member.
bool parse_json(const std::string& text, std::optional<nlohmann::json>& out) {
    try {
        out = nlohmann::json::parse(text);
        return true;
    } catch (...) {
        return false;
    }
}

// The script of every connection (the first one repeats for all).
ConnectionScript& script(AgentControlOptions& o) {
    // Creates the script on first use, so the order of the options that edit it does not matter.
    if (o.scripts.empty()) o.scripts.emplace_back();
    return o.scripts.front();
}

}  // namespace

void add_control_options(OptionTable& t, AgentControlOptions& o) {
    t.add("--bind", true, "address of the control port (default 127.0.0.1)", [&o](const std::string& v) {
        o.bind_address = v;
        return !v.empty();
    });
    t.add("--control-port", true, "TCP control port (0: any free port; default 0)", [&o](const std::string& v) {
        long long n = 0;
        // The range check makes the cast below lossless: 65535 is the largest 16-bit value.
        if (!parse_int(v, 0, 65535, n)) return false;
        o.port = static_cast<std::uint16_t>(n);
        return true;
    });
    t.add("--video-key", true, "video key, base64 (default: 32 random bytes)",
          [&o](const std::string& v) { return decode_base64(v, o.video_key); });
    t.add("--audio-key", true, "audio key, base64 (default: 32 random bytes)",
          [&o](const std::string& v) { return decode_base64(v, o.audio_key); });
    t.add("--input-key", true, "input key, base64 (default: 32 random bytes)",
          [&o](const std::string& v) { return decode_base64(v, o.input_key); });
    // The text must be JSON, so a bare hevc is refused and the string needs its own double quotes.
    t.add("--codec", true, "\"codec\" of session_ready as JSON (e.g. 1 or '\"hevc\"')",
          [&o](const std::string& v) { return parse_json(v, o.codec); });
    t.add("--caps", true, "\"caps\" of session_ready as JSON", [&o](const std::string& v) { return parse_json(v, o.caps); });
    t.add("--ctl-epoch", true, "\"ctl_epoch\" of session_ready as JSON",
          [&o](const std::string& v) { return parse_json(v, o.ctl_epoch); });
    t.add("--answer", true, "answer to auth: ready, refuse, silent, close, reset, close-at-once, raw",
          [&o](const std::string& v) {
              static const std::pair<const char*, AuthAnswer> kAnswers[] = {
                  {"ready", AuthAnswer::Ready},   {"refuse", AuthAnswer::Refuse}, {"silent", AuthAnswer::Silent},
                  {"close", AuthAnswer::Close},   {"reset", AuthAnswer::Reset},   {"close-at-once", AuthAnswer::CloseAtOnce},
                  {"raw", AuthAnswer::Raw},
              };
              // Names are compared exactly, case included; an unknown one falls through to the
              // false below and leaves the script as it was.
              for (const auto& [name, answer] : kAnswers) {
                  if (v == name) {
                      script(o).answer = answer;
                      return true;
                  }
              }
              return false;
          });
    t.add("--reply-delay-ms", true, "wait before answering auth", [&o](const std::string& v) {
        long long n = 0;
        if (!parse_int(v, 0, 3600000, n)) return false;
        script(o).reply_delay_ms = static_cast<int>(n);
        return true;
    });
    // Sets only the text of the refusal; it does not switch the answer to `refuse`.
    t.add("--refuse-type", true, "\"type\" of the refusal", [&o](const std::string& v) {
        script(o).refuse_type = v;
        return true;
    });
    t.add("--refuse-error", true, "\"error\" of the refusal", [&o](const std::string& v) {
        script(o).refuse_error = v;
        return true;
    });
    t.add("--raw-reply", true, "bytes sent for --answer raw (a line feed is appended)", [&o](const std::string& v) {
        // The raw reply is sent exactly as stored, so the line feed has to be added here: `abc`
        // becomes four bytes.
        script(o).raw_reply = v + "\n";
        return true;
    });
    t.add("--expect-auth", true, "the exact auth line expected (without line feed); others are refused",
          [&o](const std::string& v) {
              o.expected_auth_text = v;
              return true;
          });
    t.add("--no-pong", false, "do not answer pings", [&o](const std::string&) {
        o.answer_pings = false;
        return true;
    });
    t.add("--pong-delay-ms", true, "wait before each pong", [&o](const std::string& v) {
        long long n = 0;
        if (!parse_int(v, 0, 60000, n)) return false;
        o.pong_delay_ms = static_cast<int>(n);
        return true;
    });
    t.add("--close-on-end-session", false, "close the control connection on end_session", [&o](const std::string&) {
        o.close_on_end_session = true;
        return true;
    });
}

}  // namespace tw::sim
