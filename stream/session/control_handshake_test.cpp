/*
 * Tests the retry driver, the failure classes, the texts and the reading of the agent's reply, all
 * without a socket. Driver tests script the attempts through hooks and run on a manual clock, so a
 * 15-second attempt costs no real time while the pauses between attempts are real sleeps. Reply
 * tests build a session_ready line, vary a member and compare the grant, the codec or the captured
 * log text. Granted capabilities depend on the environment variable TW_DIRECT_CONTROL, so the
 * tests that compare them set or clear it first.
 */
#include "session/control_handshake.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/clock/clock.h"
#include "session/direct_control_grant.h"
#include "testing/log_capture_for_test.h"

namespace tw {
namespace {

using HF = HandshakeFailure;

// Settings whose pauses are 1 ms so the driver's real sleeps cost nothing.
HandshakeSettings quick_pauses() {
    // Budgets, attempt lengths and retry counts keep their defaults, because the expected numbers
    // in the driver tests rest on them.
    HandshakeSettings s;
    s.refused_pause_ms = 1;
    s.timeout_pause_ms = 1;
    s.driver_pause_step_ms = 1;
    return s;
}

// events holds the hook calls in order, so a test can check that a retry was announced between two
// attempts and not merely counted.
struct DriverRun {
    HandshakeRunResult result;
    std::vector<std::string> events;
};

// Drives the attempt loop on a manual clock: each attempt takes `attempt_ms`
// and fails with the next class of `classes` (the last one repeats).
DriverRun drive(bool via_relay, std::vector<HF> classes, std::int64_t attempt_ms, HF relay_class = HF::Ok,
                int cancel_after_attempts = -1) {
    // While the scope lives, now_us() reads this clock, so the driver sees only the time that the
    // attempt hook adds. Its pauses do not show in elapsed_ms.
    clock::ManualClock manual;
    clock::ManualClockScope scope(manual);
    DriverRun run;
    std::size_t next = 0;
    int made = 0;
    HandshakeAttemptHooks hooks;
    // Installed for direct runs as well, so a direct run with a failing relay class proves that
    // the driver does not ask.
    hooks.relay_check = [&] { return relay_class; };
    hooks.attempt = [&] {
        // Advances before returning, so the driver's budget check already sees the attempt's full
        // length.
        manual.advance_ms(static_cast<std::uint64_t>(attempt_ms));
        ++made;
        // Once the script is used up the index stays on the last entry. classes must not be empty:
        // size() - 1 would wrap and the index would be out of range.
        const HF k = classes[std::min(next, classes.size() - 1)];
        ++next;
        run.events.push_back("attempt:" + std::string(handshake_failure_name(k)));
        return k;
    };
    // Counts finished attempts: -1 never cancels, 0 cancels before the first one, and 1 cancels
    // once the first has failed.
    hooks.cancelled = [&] { return cancel_after_attempts >= 0 && made >= cancel_after_attempts; };
    hooks.on_retry = [&](std::int32_t n, HF k, std::int64_t pause) {
        run.events.push_back("retry:" + std::to_string(n) + ":" + std::string(handshake_failure_name(k)) + ":" +
                             std::to_string(pause));
    };
    hooks.on_skip = [&](std::int32_t n, HF k) {
        run.events.push_back("skip:" + std::to_string(n) + ":" + std::string(handshake_failure_name(k)));
    };
    HandshakeSettings s = quick_pauses();
    // The start time is read with the manual clock already in force, so it and the driver's later
    // readings share one time base.
    run.result = run_handshake_attempts(via_relay, now_us(), s, hooks);
    return run;
}

// The first attempt ends at 15000, and another 15000 still fits. The second ends at 30000, and a
// third would need 45000. Timeouts are allowed two retries and only one is used, so it is the
// budget that ends this run.
TEST(HandshakeDriver, DirectTimeoutsFitTwoFifteenSecondAttemptsInTheBudget) {
    const DriverRun run = drive(false, {HF::Timeout}, 15000);
    EXPECT_FALSE(run.result.ok);
    EXPECT_EQ(run.result.failure, HF::Timeout);
    EXPECT_EQ(run.result.attempts, 2);
    EXPECT_EQ(run.result.retries, 1);
    EXPECT_EQ(run.result.elapsed_ms, 30000);
    EXPECT_EQ(run.events, (std::vector<std::string>{"attempt:timeout", "retry:1:timeout:1", "attempt:timeout"}));
}

TEST(HandshakeDriver, RetryAllowanceByClass) {
    struct Case {
        bool via_relay;
        std::vector<HF> classes;
        std::int64_t attempt_ms;
        std::int32_t attempts;
        std::int32_t retries;
        HF failure;
    };
    // With short attempts a timeout gets two retries, a refusal one and a rollback none. In the
    // mixed rows the latest class sets the limit: timeout then refused stops with one retry used,
    // while refused then timeouts goes on to two. The row ending in Ok still expects Timeout as
    // its failure, because success does not clear the earlier class.
    const Case cases[] = {
        // Short relay attempts: the budget allows many, the class allowance decides.
        {true, {HF::Timeout}, 100, 3, 2, HF::Timeout},
        {true, {HF::Refused}, 100, 2, 1, HF::Refused},
        {true, {HF::Rollback}, 100, 1, 0, HF::Rollback},
        // The allowance counts all retries granted so far.
        {true, {HF::Timeout, HF::Refused}, 100, 2, 1, HF::Refused},
        {true, {HF::Refused, HF::Timeout, HF::Timeout}, 100, 3, 2, HF::Timeout},
        // 8 s relay attempts: 8 + 8 fits the 17 s budget, a third does not.
        {true, {HF::Timeout}, 8000, 2, 1, HF::Timeout},
        {false, {HF::Timeout}, 100, 3, 2, HF::Timeout},
        {true, {HF::Timeout, HF::Ok}, 100, 2, 1, HF::Timeout},
        {false, {HF::Ok}, 100, 1, 0, HF::Ok},
    };
    for (const auto& c : cases) {
        const DriverRun run = drive(c.via_relay, c.classes, c.attempt_ms);
        SCOPED_TRACE(::testing::Message() << "relay=" << c.via_relay << " first=" << handshake_failure_name(c.classes[0])
                                          << " ms=" << c.attempt_ms);
        EXPECT_EQ(run.result.attempts, c.attempts);
        EXPECT_EQ(run.result.retries, c.retries);
        EXPECT_EQ(run.result.failure, c.failure);
        // The second class decides where there is one: the single-class rows repeat their only
        // entry, and the three-class row has a timeout in second place, so it expects false.
        EXPECT_EQ(run.result.ok, c.classes.size() > 1 ? c.classes[1] == HF::Ok : c.classes[0] == HF::Ok);
    }
}

TEST(HandshakeDriver, RetryPausesAreTheClassPauses) {
    HandshakeSettings s;  // real pauses: 100 ms after refused, 250 ms after timeout
    clock::ManualClock manual;
    clock::ManualClockScope scope(manual);
    std::vector<std::int64_t> pauses;
    std::vector<HF> classes = {HF::Refused, HF::Timeout, HF::Timeout};
    std::size_t next = 0;
    HandshakeAttemptHooks hooks;
    // Does not advance the manual clock, so elapsed time stays 0 and the budget cannot end the
    // run. relay_check is left unset, which the driver accepts even through the relay.
    hooks.attempt = [&] { return classes[std::min(next++, classes.size() - 1)]; };
    hooks.on_retry = [&](std::int32_t, HF, std::int64_t pause) { pauses.push_back(pause); };
    hooks.cancelled = [] { return false; };
    const auto result = run_handshake_attempts(true, now_us(), s, hooks);
    // The pause follows the class that has just failed: 100 after the refusal, 250 after the first
    // timeout. The second timeout finds both retries used and gets no pause.
    EXPECT_EQ(pauses, (std::vector<std::int64_t>{100, 250}));
    EXPECT_EQ(result.attempts, 3);
}

TEST(HandshakeDriver, RelayCheckStopsBeforeDialing) {
    for (HF relay : {HF::Rollback, HF::Refused}) {
        const DriverRun run = drive(true, {HF::Timeout}, 100, relay);
        EXPECT_TRUE(run.result.relay_stopped);
        EXPECT_EQ(run.result.failure, relay);
        EXPECT_EQ(run.result.attempts, 0);
        // The skip event carries the number of the attempt that would have come next, 1, although
        // attempts stays 0. No attempt event means that nothing was dialled.
        EXPECT_EQ(run.events, (std::vector<std::string>{"skip:1:" + std::string(handshake_failure_name(relay))}));
    }
    // The check is made only through the relay.
    const DriverRun direct = drive(false, {HF::Ok}, 100, HF::Rollback);
    // The relay class here is Rollback, which would have stopped a run through the relay.
    EXPECT_TRUE(direct.result.ok);
}

TEST(HandshakeDriver, CancellationEndsTheRun) {
    // The hook already answers true on the first pass of the loop, so the run ends with neither an
    // attempt nor an event.
    const DriverRun before = drive(false, {HF::Timeout}, 100, HF::Ok, 0);
    EXPECT_TRUE(before.result.cancelled);
    EXPECT_EQ(before.result.attempts, 0);
    EXPECT_TRUE(before.events.empty());

    // Cancellation is seen after the attempt failed but before a retry is granted, so the failure
    // keeps its class and retries stays 0.
    const DriverRun after_one = drive(false, {HF::Timeout}, 100, HF::Ok, 1);
    EXPECT_TRUE(after_one.result.cancelled);
    EXPECT_EQ(after_one.result.attempts, 1);
    EXPECT_EQ(after_one.result.retries, 0);
    EXPECT_EQ(after_one.result.failure, HF::Timeout);
}

TEST(HandshakeClassify, AttemptClassTable) {
    const HandshakeSettings s;
    RelayStatus usable;
    // The three states below each change one field of this one, so a wrong result points to that
    // field.
    usable.found = usable.healthy = true;
    RelayStatus ended = usable;
    ended.session_ended = true;
    RelayStatus sick = usable;
    sick.healthy = false;
    RelayStatus aborted = usable;
    aborted.aborted = true;
    const RelayStatus gone;
    using AO = AttemptOutcome;
    struct Case {
        AO outcome;
        bool via_relay;
        RelayStatus relay;
        bool connected;
        std::int64_t ms;
        HF expected;
    };
    // The duration limit is inclusive: 1499 ms is Refused and 1500 ms is Timeout. The 9000 ms rows
    // show that a bad relay outranks the duration, the 3000 ms row that a missing connection does
    // too, and the 100 ms row that a TimedOut outcome is a timeout however short it was.
    const Case cases[] = {
        {AO::Ready, true, usable, true, 10, HF::Ok},
        {AO::Rejected, false, gone, true, 10, HF::Timeout},  // direct: always timeout
        {AO::Failed, false, gone, false, 10, HF::Timeout},
        {AO::Failed, true, ended, true, 10, HF::Rollback},
        {AO::Failed, true, gone, true, 10, HF::Refused},
        {AO::TimedOut, true, sick, true, 9000, HF::Refused},
        {AO::TimedOut, true, aborted, true, 9000, HF::Refused},
        {AO::Failed, true, usable, false, 3000, HF::Refused},  // the dial never stood
        {AO::TimedOut, true, usable, true, 100, HF::Timeout},
        {AO::Failed, true, usable, true, 400, HF::Refused},    // read failed after 400 ms
        {AO::Failed, true, usable, true, 1499, HF::Refused},
        {AO::Failed, true, usable, true, 1500, HF::Timeout},
        {AO::Rejected, true, usable, true, 2000, HF::Timeout},
    };
    int i = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(classify_attempt(c.outcome, c.via_relay, c.relay, c.connected, c.ms, s), c.expected) << "case " << i;
        ++i;
    }
    // The check made before dialling must agree with the classes above, so that a relay is judged
    // alike before and after an attempt.
    EXPECT_EQ(relay_failure_class(gone), HF::Refused);
    EXPECT_EQ(relay_failure_class(ended), HF::Rollback);
    EXPECT_EQ(relay_failure_class(sick), HF::Refused);
    EXPECT_EQ(relay_failure_class(aborted), HF::Refused);
    EXPECT_EQ(relay_failure_class(usable), HF::Ok);
}

TEST(HandshakeTexts, EndpointsHostsAndNames) {
    EXPECT_EQ(endpoint_text("agent.example", 48001), "agent.example:48001");
    EXPECT_EQ(endpoint_text("2001:db8::1", 48001), "[2001:db8::1]:48001");
    EXPECT_EQ(endpoint_text("[::1]", 5), "[::1]:5");
    EXPECT_EQ(endpoint_text("", 7), ":7");
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and c is one. The explicit length covers the six characters.
    EXPECT_EQ(sanitize_text(std::string("a\nb\x7f" "c\x01", 6)), "a?b?c?");
    // The UTF-8 bytes of these letters are above 127, so they pass only if the comparison is
    // unsigned.
    EXPECT_EQ(sanitize_text("ünï"), "ünï");
    EXPECT_EQ(codec_name(0), "h264");
    EXPECT_EQ(codec_name(1), "hevc");
    EXPECT_EQ(codec_name(2), "av1");
    EXPECT_EQ(codec_name(9), "h264");
    for (const char* local : {"localhost", "::1", "[::1]", "127.0.0.1", "127.5.5.5"}) EXPECT_TRUE(is_local_control_host(local)) << local;
    for (const char* remote : {"10.0.0.1", "agent", "128.0.0.1", "1127.0.0.1", ""}) EXPECT_FALSE(is_local_control_host(remote)) << remote;
}

TEST(HandshakeTexts, FailureSummary) {
    HandshakeFailureInfo info;
    info.kind = HF::Rollback;
    info.endpoint = "127.0.0.1:40000";
    // The trailing line feed has to come out as a question mark, which keeps the summary on one
    // line.
    info.session_status = "rolled_back\n";
    info.attempts = 0;
    info.elapsed_ms = 12;
    EXPECT_EQ(handshake_failure_text(info),
              "Session expired/rolled back — the session is no longer active (reason=rollback, endpoint=127.0.0.1:40000, "
              "session_status=rolled_back?, attempts=0, elapsed=12ms)");
    info.kind = HF::Refused;
    info.session_status.clear();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test and the rest of the line is free.
    EXPECT_EQ(handshake_failure_text(info).rfind(
                  "Control relay lost — the session's local relay stopped answering (reason=refused, endpoint=127.0.0.1:40000, "
                  "session_status=unknown,",
                  0),
              0u);
    info.kind = HF::Timeout;
    info.endpoint.clear();
    info.attempts = 2;
    info.elapsed_ms = 30250;
    EXPECT_EQ(handshake_failure_text(info),
              "Handshake timed out — the remote session did not answer (reason=timeout, endpoint=unknown, "
              "session_status=unknown, attempts=2, elapsed=30250ms)");
    // Ok is no failure, so it reaches the default headline, while the reason is still printed.
    info.kind = HF::Ok;
    EXPECT_EQ(handshake_failure_text(info).rfind("Handshake failed (reason=ok,", 0), 0u);
}

TEST(SessionKeys, Base64Decoding) {
    const auto reply = nlohmann::json::parse(R"({
        "good":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
        "short":"AAECAwQFBgcICQoLDA0ODw==",
        "nopad":"AAECAwQFBgcICQoLDA0ODw",
        "bad":"not base64!",
        "spaces":"AAEC AwQF",
        "urlsafe":"-_-_",
        "empty":"",
        "number":5})");
    const auto good = decode_session_key(reply, "good");
    // 44 characters make 11 groups of 3 bytes, less one for the single padding sign: 32. The text
    // encodes the bytes 0 to 31, so each value equals its index.
    ASSERT_EQ(good.size(), 32u);
    for (std::size_t i = 0; i < good.size(); ++i) EXPECT_EQ(good[i], i);
    // Decodes normally, since the decoder does not judge the length; read_session_ready does that.
    EXPECT_EQ(decode_session_key(reply, "short").size(), 16u);
    // The standard variant demands its padding, so the same 16 bytes without the two signs give an
    // empty key.
    EXPECT_TRUE(decode_session_key(reply, "nopad").empty());
    EXPECT_TRUE(decode_session_key(reply, "bad").empty());
    EXPECT_TRUE(decode_session_key(reply, "spaces").empty());
    // The characters - and _ belong to the URL-safe alphabet, not to the standard one.
    EXPECT_TRUE(decode_session_key(reply, "urlsafe").empty());
    EXPECT_TRUE(decode_session_key(reply, "empty").empty());
    EXPECT_TRUE(decode_session_key(reply, "absent").empty());
    // A member of the wrong type throws, whereas an absent one falls back to empty text and gives
    // an empty key.
    EXPECT_THROW(decode_session_key(reply, "number"), nlohmann::json::type_error);
}

const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";

// extra is raw JSON such as "codec":1, without a leading comma, and is inserted unescaped. The
// input key is always the 32-byte one.
std::string ready_line(const std::string& extra, const char* video = kKey32, const char* audio = kKey32) {
    std::string line = std::string(R"({"type":"session_ready","video_key":")") + video + R"(","audio_key":")" + audio +
                       R"(","input_key":")" + kKey32 + "\"";
    if (!extra.empty()) line += "," + extra;
    return line + "}";
}

TEST(SessionReady, CodecNegotiation) {
    struct Case {
        std::string extra;
        std::uint8_t requested;
        std::uint8_t result;
        const char* log;  // expected part of a log line, or ""
    };
    // Names must match whole once lower-cased. "hevc" with three spaces has 7 characters, so it
    // passes the length limit and fails the comparison; "h264h264" has 8 and fails the limit. A
    // codec that is not understood leaves the requested one in place and the session still starts.
    const Case cases[] = {
        {"", 0, 0, ""},
        {R"("codec":1)", 0, 1, "agent auto-negotiated codec hevc (requested h264) - the decoder follows the agent"},
        {R"("codec":0)", 0, 0, "agent confirmed codec h264"},
        {R"("codec":"HEVC")", 0, 1, "agent auto-negotiated codec hevc"},
        {R"("codec":"Av1")", 1, 2, "agent auto-negotiated codec av1 (requested hevc)"},
        {R"("codec":"h265")", 0, 0, "session_ready codec \"h265\" is not understood - keeping the requested h264"},
        {R"("codec":"hevc   ")", 0, 0, "is not understood"},
        {R"("codec":"h264h264")", 1, 1, "is not understood - keeping the requested hevc"},
        {R"("codec":3)", 0, 0, "session_ready codec 3 is not understood"},
        {R"("codec":-1)", 2, 2, "session_ready codec -1 is not understood - keeping the requested av1"},
        {R"("codec":1.0)", 0, 0, "session_ready codec 1.0 is not understood"},
        {R"("codec":true)", 0, 0, "session_ready codec true is not understood"},
        {R"("codec":null)", 0, 0, "session_ready codec null is not understood"},
        {R"("codec":"")", 0, 0, "is not understood"},
    };
    for (const auto& c : cases) {
        // Created anew for each row, so a line logged by an earlier row cannot satisfy this one.
        test::LogCapture logs;
        ConnectionParams params;
        params.codec = c.requested;
        SessionGrant grant;
        ASSERT_TRUE(read_session_ready(ready_line(c.extra), params, grant)) << c.extra;
        EXPECT_EQ(params.codec, c.result) << c.extra;
        if (*c.log) {
            EXPECT_TRUE(logs.has(c.log)) << c.extra;
        }
    }
}

TEST(SessionReady, CapabilitiesAreAndedWithWhatWeOffered) {
    ::unsetenv("TW_DIRECT_CONTROL");
    struct Case {
        std::string extra;
        std::uint32_t flags;
        std::uint32_t caps;
    };
    // With the variable unset the mask is the flags plus 8. Flags 0 therefore reduce a reply of 12
    // to 8, and a reply of 4 stays 4 because nothing is added to it. The negative, text and float
    // values count as no capabilities.
    const Case cases[] = {
        {R"("caps":12)", 4, 12},  {R"("caps":12)", 0, 8},      {R"("caps":4)", 4, 4},
        {R"("caps":255)", 4, 12}, {"", 4, 0},                   {R"("caps":-4)", 4, 0},
        {R"("caps":"12")", 4, 0}, {R"("caps":4294967308)", 4, 12},  // low 32 bits of 2^32 + 12
        {R"("caps":12.0)", 4, 0},
    };
    for (const auto& c : cases) {
        test::LogCapture logs;
        ConnectionParams params;
        params.flags = c.flags;
        SessionGrant grant;
        ASSERT_TRUE(read_session_ready(ready_line(c.extra), params, grant)) << c.extra;
        EXPECT_EQ(grant.effective_caps, c.caps) << c.extra;
    }
    test::LogCapture logs;
    ConnectionParams params;
    params.flags = 4;
    SessionGrant grant;
    ASSERT_TRUE(read_session_ready(ready_line(R"("caps":12)"), params, grant));
    // The second number is params.flags alone, without the direct control bit, so the granted 0xc
    // can exceed the 0x4 printed beside it.
    EXPECT_TRUE(logs.has("Launcher: TCP handshake complete, session ready (keys: video=32, audio=32, input=32, caps=0xc of 0x4)"));
}

TEST(SessionReady, KeyLengths) {
    {
        test::LogCapture logs;
        ConnectionParams params;
        SessionGrant grant;
        // The same 16-byte key is fatal as the video key but only draws a warning as the audio key
        // in the next block.
        EXPECT_FALSE(read_session_ready(ready_line("", kKey16), params, grant));
        EXPECT_TRUE(logs.has_level(spdlog::level::err, "Launcher: invalid video key size 16"));
    }
    {
        test::LogCapture logs;
        ConnectionParams params;
        SessionGrant grant;
        EXPECT_TRUE(read_session_ready(ready_line("", kKey32, kKey16), params, grant));
        EXPECT_TRUE(logs.has_level(spdlog::level::warn, "Launcher: invalid audio key size 16 (expected 32)"));
        EXPECT_EQ(grant.audio_key.size(), 16u);
    }
    {
        ConnectionParams params;
        SessionGrant grant;
        // Text that cannot be decoded takes the same path as a key of the wrong length, with size
        // 0.
        EXPECT_FALSE(read_session_ready(ready_line("", "%%%"), params, grant));  // bad base64: empty key
        EXPECT_TRUE(grant.video_key.empty());
    }
    ConnectionParams params;
    SessionGrant grant;
    // Malformed members and lines leave as exceptions, not as false, so a caller has to handle
    // both.
    EXPECT_THROW(read_session_ready(R"({"type":"session_ready","video_key":7})", params, grant), nlohmann::json::type_error);
    EXPECT_THROW(read_session_ready("{not json", params, grant), nlohmann::json::parse_error);
}

TEST(SessionReady, DirectControlGrant) {
    struct Case {
        const char* env;  // nullptr: unset
        std::string extra;
        std::uint32_t epoch;
    };
    // An epoch of 0 stands for no grant. A grant needs the variable not to be "0", bit 8 in caps
    // and a positive integer epoch, and the zero rows break one of these each. 305419896 is
    // 0x12345678, and 4294967297 is 2^32 + 1, which keeps 1.
    const Case cases[] = {
        {nullptr, R"("caps":8,"ctl_epoch":305419896)", 0x12345678u},
        {"1", R"("caps":12,"ctl_epoch":4294967297)", 1u},  // low 32 bits
        {"0", R"("caps":8,"ctl_epoch":7)", 0},
        {nullptr, R"("caps":8,"ctl_epoch":0)", 0},
        {nullptr, R"("caps":4,"ctl_epoch":7)", 0},
        {nullptr, R"("caps":8,"ctl_epoch":"7")", 0},
        {nullptr, R"("caps":8,"ctl_epoch":-7)", 0},
        {nullptr, R"("caps":-8,"ctl_epoch":7)", 0},
        {nullptr, R"("ctl_epoch":7)", 0},
    };
    for (const auto& c : cases) {
        if (c.env) {
            ::setenv("TW_DIRECT_CONTROL", c.env, 1);
        } else {
            ::unsetenv("TW_DIRECT_CONTROL");
        }
        // The variable changes from row to row within one process, so these results hold only
        // while it is read afresh on each call.
        EXPECT_EQ(direct_control_epoch(nlohmann::json::parse("{" + c.extra + "}")), c.epoch) << c.extra;
    }
    ::setenv("TW_DIRECT_CONTROL", "0", 1);
    EXPECT_EQ(direct_control_caps(), 0u);
    ::setenv("TW_DIRECT_CONTROL", "00", 1);
    // Only the exact text 0 switches the capability off here; 00 leaves it on, as does an unset
    // variable.
    EXPECT_EQ(direct_control_caps(), 8u);
    ::unsetenv("TW_DIRECT_CONTROL");
    EXPECT_EQ(direct_control_caps(), 8u);
    test::LogCapture logs;
    // 171 is 0xab, which the log shows padded to eight hex digits.
    direct_control_epoch(nlohmann::json::parse(R"({"caps":8,"ctl_epoch":171})"));
    EXPECT_TRUE(logs.has("Launcher: direct control granted (epoch 000000ab)"));
}

TEST(HandshakeReply, ClassifiesAndEscapesTheAgentsText) {
    test::LogCapture logs;
    EXPECT_EQ(classify_reply(R"({"type":"session_ready"})"), AttemptOutcome::Ready);
    // Inside the raw string \n is a JSON escape, so the parsed error holds a real line feed. The
    // log must show it as a backslash and an n again.
    EXPECT_EQ(classify_reply(R"({"type":"auth_failed","error":"bad\ntoken"})"), AttemptOutcome::Rejected);
    EXPECT_TRUE(logs.has("Launcher: handshake rejected: bad\\ntoken"));
    EXPECT_EQ(classify_reply(R"({"type":"auth_failed"})"), AttemptOutcome::Rejected);
    EXPECT_TRUE(logs.has("Launcher: handshake rejected: unknown"));
    // The first two do not parse. The others are valid JSON of the wrong shape, and reading their
    // type or error throws. Both kinds end in the same catch, so they share one log text.
    for (const char* bad : {"garbage", "", "[1]", "\"session_ready\"", R"({"type":1})", R"({"type":"x","error":2})"}) {
        EXPECT_EQ(classify_reply(bad), AttemptOutcome::Rejected) << bad;
    }
    EXPECT_GE(logs.count("Launcher: handshake reply is not JSON ("), 6u);
    // No logged reply may contain a raw line feed, or the agent's text could pass for separate log
    // lines.
    for (auto& line : logs.matching("Launcher: handshake")) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

}  // namespace
}  // namespace tw
