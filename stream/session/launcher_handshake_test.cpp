// The control handshake of a Launcher against the agent simulator: what goes
// out on the wire, what comes back, and every failure class with its record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/status_lines.h"
#include "platform/clock/clock.h"
#include "session/launcher.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/filtered_port.h"
#include "testing/launcher_test_support.h"
#include "testing/log_capture_for_test.h"

namespace tw {
namespace {

using sim::AgentControl;
using sim::AgentControlOptions;
using sim::AuthAnswer;
using sim::ConnectionScript;
using test::agent_params;
using test::scaled_settings;

// Gives each test the same start: neither environment switch set, and an empty failure record.
class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TW_DIRECT_CONTROL");
        ::unsetenv("TW_AUDIO_PARITY");
        // The record outlives a Launcher, so without this a test could read the failure of the one
        // before.
        clear_last_handshake_failure();
    }
};

// Pins the auth line byte for byte and follows a successful handshake through to the launcher's
// keys, codec, capabilities and log lines.
TEST_F(HandshakeTest, SuccessYieldsKeysCodecAndCapabilitiesAfterAnExactAuthLine) {
    test::LogCapture logs;
    AgentControlOptions o;
    sim::ExpectedAuth expected;
    expected.bitrate = 20000;
    expected.caps = 12;  // client cursor 4 | direct control 8
    expected.codec = 0;
    expected.fps = 60;
    expected.height = 720;
    // The quote inside the token must arrive escaped in the JSON, which the exact comparison below
    // shows.
    expected.token = "tok-3f9a\"x";
    expected.udp_ip = "127.0.0.1";
    expected.width = 1280;
    o.expected_auth = expected;
    // Differs from the requested codec 0, so the test can tell the agent's choice from the
    // request.
    o.codec = 1;
    o.caps = 12;
    AgentControl agent(o);
    ASSERT_TRUE(agent.start());

    Launcher launcher;
    launcher.set_handshake_settings(scaled_settings(0.1));
    ASSERT_TRUE(launcher.connect(agent_params(agent.port()), nullptr));

    EXPECT_EQ(agent.auth_mismatches(), 0) << "auth line was: " << agent.last_auth_line();
    // The comparison is on text, so a changed key order, added whitespace or a new field fails
    // here even if the JSON means the same.
    EXPECT_EQ(agent.last_auth_line(),
              "{\"bitrate\":20000,\"caps\":12,\"codec\":0,\"fps\":60,\"height\":720,\"token\":\"tok-3f9a\\\"x\","
              "\"type\":\"auth\",\"udp_ip\":\"127.0.0.1\",\"width\":1280}");
    EXPECT_EQ(agent.lines().at(0).text, agent.last_auth_line()) << "auth must be the first line";
    EXPECT_EQ(launcher.video_key(), agent.options().video_key);
    EXPECT_EQ(launcher.audio_key(), agent.options().audio_key);
    EXPECT_EQ(launcher.input_key(), agent.options().input_key);
    EXPECT_EQ(launcher.params().codec, 1) << "the decoder follows the agent's codec";
    // 12 is 4 | 8: both offered capabilities were granted.
    EXPECT_EQ(launcher.effective_caps(), 12u);
    EXPECT_EQ(launcher.link_epoch(), 0u);
    EXPECT_TRUE(launcher.is_running());
    // Ok is the cleared state; a success must not leave a failure behind.
    EXPECT_EQ(read_last_handshake_failure().kind, HandshakeFailure::Ok);
    EXPECT_TRUE(logs.has("Launcher: connecting to 127.0.0.1:" + std::to_string(agent.port())));
    EXPECT_TRUE(logs.has("Launcher: local UDP IP = 127.0.0.1 (will be sent to agent)"));
    EXPECT_TRUE(logs.has("Launcher: agent auto-negotiated codec hevc (requested h264)"));
    // 0xc is the granted 12, and 0x4 the flags of the caller before direct control was added.
    EXPECT_TRUE(logs.has("caps=0xc of 0x4)"));
    EXPECT_TRUE(logs.has("Launcher: session active (1280x720 @ 60fps, codec=1)"));
    // An empty pattern selects all captured lines, so the token is searched for in the whole log
    // and not just in the handshake's messages.
    for (const auto& line : logs.matching("")) EXPECT_EQ(line.find("tok-3f9a"), std::string::npos) << "token logged: " << line;
}

// With the switch at 0 the client must neither offer direct control nor accept it from an agent
// that grants it anyway.
TEST_F(HandshakeTest, DirectControlSwitchedOffLeavesTheCapabilityOut) {
    ::setenv("TW_DIRECT_CONTROL", "0", 1);
    AgentControlOptions o;
    // The agent deliberately grants more than was asked, and an epoch with it.
    o.caps = 12;
    o.ctl_epoch = 99;
    AgentControl agent(o);
    ASSERT_TRUE(agent.start());
    Launcher launcher;
    launcher.set_handshake_settings(scaled_settings(0.1));
    ASSERT_TRUE(launcher.connect(agent_params(agent.port()), nullptr));
    EXPECT_NE(agent.last_auth_line().find("\"caps\":4,"), std::string::npos) << agent.last_auth_line();
    // Only capabilities that were also offered take effect: 12 & 4 leaves 4, and the epoch of 99
    // is dropped with the direct control bit.
    EXPECT_EQ(launcher.effective_caps(), 4u);
    EXPECT_EQ(launcher.link_epoch(), 0u);
    ::unsetenv("TW_DIRECT_CONTROL");
}

// Checks the order on the wire and that the relay's address is dialed in place of the agent's.
TEST_F(HandshakeTest, RelayHelloLinePrecedesTheAuthLine) {
    test::LogCapture logs;
    AgentControl agent({});
    ASSERT_TRUE(agent.start());
    Launcher launcher;
    launcher.set_handshake_settings(scaled_settings(0.1));
    const std::string hello = "TWRELAY1 0123456789abcdef0123456789abcdef";
    launcher.relay.status_for_port = [&](std::uint16_t port) {
        RelayStatus s;
        // Healthy only for the port really listening, so a lookup with the wrong port, such as
        // 4242, would make the attempt fail.
        s.found = s.healthy = port == agent.port();
        return s;
    };
    launcher.relay.hello_line_for_port = [&](std::uint16_t port) { return port == agent.port() ? hello : std::string(); };
    // 4242 is the agent's nominal port and appears in the log only; relay_port takes precedence
    // for the dial.
    ConnectionParams p = agent_params(4242);
    p.host = "agent.example";
    p.control_host = "127.0.0.1";
    p.relay_port = agent.port();
    ASSERT_TRUE(launcher.connect(p, nullptr));
    const auto lines = agent.lines();
    // An assertion and not an expectation, because the next lines index into the vector.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, hello);
    EXPECT_EQ(lines[1].text.rfind("{\"bitrate\":20000,", 0), 0u) << lines[1].text;
    EXPECT_TRUE(logs.has("Launcher: connecting via the relay proxy 127.0.0.1:" + std::to_string(agent.port()) +
                         " (agent agent.example:4242)"));
    EXPECT_TRUE(logs.has("Launcher: control via the relay proxy 127.0.0.1:" + std::to_string(agent.port()) + " (8 s per attempt)"));
}

// A loopback control host is not enough to choose the relay path, which would have different
// timeouts and failure classes.
TEST_F(HandshakeTest, LoopbackOverrideWithoutARelayDialsDirectly) {
    test::LogCapture logs;
    AgentControl agent({});
    ASSERT_TRUE(agent.start());
    Launcher launcher;
    launcher.set_handshake_settings(scaled_settings(0.1));
    ConnectionParams p = agent_params(agent.port());
    p.control_host = "127.0.0.1";  // relay port 0, no relay registered on the control port
    ASSERT_TRUE(launcher.connect(p, nullptr));
    EXPECT_FALSE(logs.has("control via the relay proxy"));
    // The first line is already the auth message, so no hello was sent ahead of it.
    EXPECT_EQ(agent.lines().at(0).text.rfind("{\"bitrate\"", 0), 0u);
}

// One row of the failure table: the relay state and agent behaviour that go in, and the record,
// connection count and log line expected back.
struct FailureCase {
    const char* name;
    bool via_relay;
    RelayStatus relay;          // what the relay lookup reports (via relay only)
    bool no_listener;           // nothing listens on the port
    std::vector<ConnectionScript> scripts;
    HandshakeFailure kind;
    // Counts attempts really started. A relay found unusable beforehand gives 0, and each retry
    // adds one.
    std::int32_t attempts;
    // Can be lower than attempts: a refused dial is an attempt without an accepted connection.
    int connections;            // connections the agent accepted
    const char* log;            // a line that must be there
};

// Sets found, healthy, ended and aborted in that order; the rows below pass bare booleans, so the
// order matters when reading them.
RelayStatus relay_status(bool found, bool healthy, bool ended, bool aborted, const char* session_status = "") {
    RelayStatus s;
    s.found = found;
    s.healthy = healthy;
    s.session_ended = ended;
    s.aborted = aborted;
    s.session_status = session_status;
    return s;
}

// The delay holds the connection open before the answer, which is how a late drop is told from a
// quick one.
ConnectionScript answer(AuthAnswer a, int delay_ms = 0) {
    ConnectionScript s;
    s.answer = a;
    s.reply_delay_ms = delay_ms;
    return s;
}

// Runs each row against its own agent and launcher and compares the stored record, the log and the
// exit code. Attempts show the retry rule: 3 for a timeout, 2 for a refusal by a usable relay, 0
// when the relay check already rules out dialing.
TEST_F(HandshakeTest, EveryFailureClassIsRecordedWithItsExitCode) {
    const RelayStatus usable = relay_status(true, true, false, false, "running");
    const FailureCase cases[] = {
        // Direct: a refusal is retried like a timeout (2 retries), and recorded as one.
        {"direct refusal", false, {}, false, {answer(AuthAnswer::Refuse)}, HandshakeFailure::Timeout, 3, 3,
         "Launcher: handshake rejected: invalid token"},
        {"direct close after auth", false, {}, false, {answer(AuthAnswer::Close)}, HandshakeFailure::Timeout, 3, 3,
         "Launcher: handshake read failed ("},
        {"relay session ended", true, relay_status(true, true, true, false, "rolled_back"), false, {},
         HandshakeFailure::Rollback, 0, 0,
         "Launcher: handshake attempt 1 skipped (rollback) - the relay proxy is no longer usable; not dialing it"},
        {"relay unhealthy", true, relay_status(true, false, false, false), false, {}, HandshakeFailure::Refused, 0, 0,
         "Launcher: handshake attempt 1 skipped (refused)"},
        {"relay gone", true, relay_status(false, false, false, false), false, {}, HandshakeFailure::Refused, 0, 0,
         "skipped (refused)"},
        // The relay takes the dial but drops the line at once: refused, one retry.
        {"relay drops quickly", true, usable, false, {answer(AuthAnswer::Close)}, HandshakeFailure::Refused, 2, 2,
         "Launcher: handshake attempt 1 failed (refused) - retrying in 10 ms"},
        // The relay held the line long before dropping it: timeout, two retries.
        {"relay drops late", true, usable, false, {answer(AuthAnswer::Close, 300)}, HandshakeFailure::Timeout, 3, 3,
         "Launcher: handshake attempt 2 failed (timeout) - retrying in 25 ms"},
        {"relay refuses the dial", true, usable, true, {}, HandshakeFailure::Refused, 2, 0,
         "refused the control dial (Connection refused)"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each row has to clear the record itself.
        clear_last_handshake_failure();
        test::LogCapture logs;
        AgentControlOptions o;
        o.scripts = c.scripts;
        AgentControl agent(o);
        ASSERT_TRUE(agent.start());
        std::uint16_t port = agent.port();
        // Starting and then stopping the agent yields a port number that was just in use and now
        // has no listener, so the dial is refused at once.
        if (c.no_listener) agent.stop();

        Launcher launcher;
        launcher.set_handshake_settings(scaled_settings(0.1));
        ConnectionParams p = agent_params(port);
        if (c.via_relay) {
            // Neither this name nor port 48001 may be dialed; the endpoint check below would show
            // it.
            p.host = "agent.example";
            p.control_port = 48001;
            p.control_host = "127.0.0.1";
            p.relay_port = port;
            // Captures the row by reference, which holds because the launcher ends with the loop
            // body. The same status is reported for any port and at any time, so the relay never
            // changes state during a row.
            launcher.relay.status_for_port = [&](std::uint16_t) { return c.relay; };
        }
        EXPECT_FALSE(launcher.connect(p, nullptr));
        EXPECT_FALSE(launcher.is_running());

        const HandshakeFailureInfo info = read_last_handshake_failure();
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.attempts, c.attempts);
        // Relay and direct rows expect the same form, since the record names the address that was
        // dialed.
        EXPECT_EQ(info.endpoint, "127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(info.session_status, c.via_relay ? c.relay.session_status : "");
        // Rebuilding the text from the record shows that the stored fields are the ones the
        // summary was made from.
        EXPECT_EQ(info.summary, handshake_failure_text(info));
        EXPECT_TRUE(logs.has_level(spdlog::level::err, "Launcher: " + info.summary));
        EXPECT_TRUE(logs.has(c.log));
        EXPECT_TRUE(logs.has("Launcher: TCP handshake failed"));
        // A stopped agent has nothing to count, so the row without a listener is left out.
        if (!c.no_listener) {
            EXPECT_EQ(agent.connections_accepted(), c.connections);
        }
        // Indexed by the numeric value of the kind: Rollback gives 2, Refused 3 and Timeout 4.
        // Reordering the enum breaks this lookup, while the checks after the loop go by name.
        const int codes[] = {1, 2, 3, 4};
        EXPECT_EQ(handshake_exit_code(info.kind), codes[static_cast<int>(c.kind)]);
    }
    // The names and codes the entry reports for each kind.
    EXPECT_EQ(handshake_failure_name(HandshakeFailure::Rollback), "rollback");
    EXPECT_EQ(handshake_exit_code(HandshakeFailure::Rollback), 2);
    EXPECT_EQ(handshake_failure_name(HandshakeFailure::Refused), "refused");
    EXPECT_EQ(handshake_exit_code(HandshakeFailure::Refused), 3);
    EXPECT_EQ(handshake_failure_name(HandshakeFailure::Timeout), "timeout");
    EXPECT_EQ(handshake_exit_code(HandshakeFailure::Timeout), 4);
}

// Covers both levels of retry: connect tries inside one attempt, and attempts inside the total
// budget.
TEST_F(HandshakeTest, FilteredPortTimesOutAfterThreeConnectTriesPerAttempt) {
    test::LogCapture logs;
    // Its full accept queue leaves a connect unanswered, so tries run into their time limit
    // instead of being refused.
    sim::FilteredPort filtered;
    ASSERT_TRUE(filtered.open()) << "could not fill the accept queue of a loopback listener";
    Launcher launcher;
    // 1 s tries with 400 ms pauses start at 0, 1.4 and 2.8 s, so 3.8 s attempts
    // hold three (the third ends with the attempt) and leave a loaded machine a
    // second for the second try; a 10 s budget has room for the second attempt,
    // not for a third.
    HandshakeSettings settings = scaled_settings(0.2);
    // Set by hand after scaling, because the number of tries and attempts expected below depends
    // on exact sums.
    settings.attempt_direct_ms = 3800;
    settings.budget_direct_ms = 10000;
    launcher.set_handshake_settings(settings);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(launcher.connect(agent_params(filtered.port()), nullptr));
    const auto took = std::chrono::steady_clock::now() - began;

    const HandshakeFailureInfo info = read_last_handshake_failure();
    EXPECT_EQ(info.kind, HandshakeFailure::Timeout);
    // Two attempts and the 50 ms pause take about 7.65 s; a third of 3.8 s would end beyond 11 s,
    // over the budget of 10 s.
    EXPECT_EQ(info.attempts, 2);
    EXPECT_EQ(handshake_exit_code(info.kind), 4);
    const std::string where = "127.0.0.1:" + std::to_string(filtered.port());
    // Counted twice because try numbers start again at 1 in each attempt.
    EXPECT_EQ(logs.count("Launcher: TCP connect try 1 to " + where + " failed: timed out - retrying in 400 ms"), 2u);
    EXPECT_EQ(logs.count("Launcher: TCP connect try 2 to " + where + " failed: timed out - retrying in 400 ms"), 2u);
    // When the third try fails, no time is left for a pause, so the final "cannot reach" line is
    // logged in its place.
    EXPECT_EQ(logs.count("Launcher: TCP connect try 3"), 0u) << "the third try ends the attempt";
    EXPECT_EQ(logs.count("Launcher: cannot reach " + where + " (timed out) - the control port is closed or filtered"), 2u);
    EXPECT_EQ(logs.count("Launcher: handshake attempt 1 failed (timeout) - retrying in 50 ms"), 1u);
    // The sum is 7.6 s; the bound leaves 100 ms for rounding.
    EXPECT_GE(took, std::chrono::milliseconds(7500)) << "two attempts of 3.8 s each";
}

// Uses unscaled timings so that waiting for the connect try to expire would take seconds and
// clearly miss the limit.
TEST_F(HandshakeTest, CancellationEndsAConnectPromptly) {
    test::LogCapture logs;
    sim::FilteredPort filtered;
    ASSERT_TRUE(filtered.open());
    Launcher launcher;  // the real timings: a 5 s connect try, 15 s attempts
    launcher.set_handshake_settings(scaled_settings(1.0));
    // Cancel a second in, well inside the first 5 s connect try.
    const auto began = std::chrono::steady_clock::now();
    // -1 means that cancellation has not been reported yet.
    std::atomic<std::int64_t> cancelled_at_ms{-1};
    launcher.cancel_predicate = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        if (ms < 1000) return false;
        std::int64_t unset = -1;
        // Stores the time of the first true answer only. Later calls find a value other than -1
        // and leave it alone, so the delay is measured from the earliest moment the launcher could
        // know.
        cancelled_at_ms.compare_exchange_strong(unset, ms);
        return true;
    };
    EXPECT_FALSE(launcher.connect(agent_params(filtered.port()), nullptr));
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    // Makes sure cancellation really happened; with -1 the difference below would be meaningless.
    ASSERT_GE(cancelled_at_ms.load(), 1000);
    // Measured from the first true answer and not from the one-second mark, so a late poll does
    // not distort the result. Unwinding the connect, the attempt and the runner must fit in 500
    // ms.
    EXPECT_LT(took_ms - cancelled_at_ms.load(), 500) << "cancellation must be seen within a slice";
    // One attempt had started, so its class is on record.
    const HandshakeFailureInfo info = read_last_handshake_failure();
    EXPECT_EQ(info.attempts, 1);
    // A cancelled attempt has no class of its own here and is recorded as a timeout.
    EXPECT_EQ(info.kind, HandshakeFailure::Timeout);
    EXPECT_FALSE(logs.has("cancelled before the first attempt"));
}

// Complements the test before: cancellation in force from the start must end the handshake before
// any attempt is counted.
TEST_F(HandshakeTest, CancelledBeforeDialingLeavesNoRecord) {
    test::LogCapture logs;
    AgentControl agent({});
    ASSERT_TRUE(agent.start());
    Launcher launcher;
    launcher.set_handshake_settings(scaled_settings(0.1));
    // The first check in wait_for already sees this, before the lookup's handler has had a chance
    // to run.
    launcher.cancel_predicate = [] { return true; };
    EXPECT_FALSE(launcher.connect(agent_params(agent.port()), nullptr));
    // Already the name resolution gives up; nothing is dialed and nothing recorded.
    EXPECT_TRUE(logs.has_level(spdlog::level::err,
                               "Launcher: DNS resolve 127.0.0.1:" + std::to_string(agent.port()) + " timed out ("));
    // Ok with 0 attempts is what the cleared record looks like, so nothing was written.
    EXPECT_EQ(read_last_handshake_failure().kind, HandshakeFailure::Ok);
    EXPECT_EQ(read_last_handshake_failure().attempts, 0);
    // Gives the agent time to accept a connection that was dialed by mistake, which an immediate
    // count could miss.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(agent.connections_accepted(), 0);
}

// One reply from the agent, sent as raw bytes, with the result expected of it.
struct BadReply {
    const char* name;
    std::string raw;            // sent in answer to "auth"
    bool connects;
    // Ok beside a failed connect means the reply passed as session_ready and was rejected
    // afterwards, where no record is written.
    HandshakeFailure kind;      // record kind after a failed connect
    const char* log;
};

// Separates three results: replies that fail the attempt and are recorded as a timeout, grants
// rejected after the attempts without a record, and flaws the session tolerates, such as a short
// audio key or an unknown codec.
TEST_F(HandshakeTest, BadInputFromTheAgentTakesTheFailurePath) {
    const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    const std::string key16 = "AAECAwQFBgcICQoLDA0ODw==";
    // Video and audio are inserted as raw JSON, so callers bring their own quotes; that lets a row
    // pass the number 5 where a string belongs. The input key is always well formed, and extra
    // must begin with a comma.
    const auto ready = [&](const std::string& video, const std::string& audio, const std::string& extra = "") {
        return R"({"type":"session_ready","video_key":)" + video + R"(,"audio_key":)" + audio +
               R"(,"input_key":")" + key32 + "\"" + extra + "}\n";
    };
    // The over-long row has no newline and exceeds the reply limit by 10 bytes, so the read itself
    // fails. The binary row passes its length of 5 explicitly, since the leading zero byte would
    // otherwise end the string at once.
    const BadReply cases[] = {
        {"garbage", "garbage\n", false, HandshakeFailure::Timeout, "Launcher: handshake reply is not JSON ("},
        {"not an object", "[\"session_ready\"]\n", false, HandshakeFailure::Timeout, "handshake reply is not JSON ("},
        {"over-long line", std::string(Launcher::kMaxReplyBytes + 10, 'a'), false, HandshakeFailure::Timeout,
         "Launcher: handshake read failed ("},
        {"binary", std::string("\x00\xff\x01{\n", 5), false, HandshakeFailure::Timeout, "handshake reply is not JSON"},
        {"wrong key type", ready("5", "\"" + key32 + "\""), false, HandshakeFailure::Ok, "Launcher: TCP handshake exception: "},
        {"bad base64", ready("\"@@@@\"", "\"" + key32 + "\""), false, HandshakeFailure::Ok, "Launcher: invalid video key size 0"},
        {"short video key", ready("\"" + key16 + "\"", "\"" + key32 + "\""), false, HandshakeFailure::Ok,
         "Launcher: invalid video key size 16"},
        {"short audio key", ready("\"" + key32 + "\"", "\"" + key16 + "\""), true, HandshakeFailure::Ok,
         "Launcher: invalid audio key size 16 (expected 32)"},
        {"odd codec and caps", ready("\"" + key32 + "\"", "\"" + key32 + "\"", R"(,"codec":{"x":1},"caps":"all")"), true,
         HandshakeFailure::Ok, "Launcher: session_ready codec {\"x\":1} is not understood - keeping the requested h264"},
        {"error text with control characters",
         "{\"type\":\"denied\",\"error\":\"no\\r\\n@tw {\\\"event\\\":\\\"ended\\\"}\"}\n", false, HandshakeFailure::Timeout,
         "Launcher: handshake rejected: no\\r\\n@tw {\"event\":\"ended\"}"},
    };
    for (const BadReply& c : cases) {
        SCOPED_TRACE(c.name);
        clear_last_handshake_failure();
        test::LogCapture logs;
        AgentControlOptions o;
        ConnectionScript s;
        // Raw sends the bytes as given, so the rows control the framing as well as the content.
        s.answer = AuthAnswer::Raw;
        s.raw_reply = c.raw;
        o.scripts = {s};
        AgentControl agent(o);
        ASSERT_TRUE(agent.start());
        Launcher launcher;
        // A smaller scale than elsewhere, as the rows that end in a timeout go through the retries
        // and their pauses.
        launcher.set_handshake_settings(scaled_settings(0.05));
        EXPECT_EQ(launcher.connect(agent_params(agent.port()), nullptr), c.connects);
        EXPECT_TRUE(logs.has(c.log));
        // After a successful connect the kind in the row has no meaning for the record, so it is
        // not compared.
        if (!c.connects) {
            EXPECT_EQ(read_last_handshake_failure().kind, c.kind);
        }
        // Text from the agent must be escaped before it is logged; a raw newline would let a reply
        // start a log line of its own.
        for (const auto& line : logs.matching("")) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace tw
