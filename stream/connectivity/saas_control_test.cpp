// The service's control write and read calls: what goes on the wire, how
// answers are classified, the kept connections under them, the channel
// factory and the bridge of module log lines into the engine's log.
#include "connectivity/saas_control.h"

#include <gtest/gtest.h>

#include "connectivity/log_to_engine_log.h"
#include "connectivity/relay_log.h"
#include "connectivity/saas_relay_channel.h"
#include "sim/service/control_bridge.h"
#include "sim/service/service_sim.h"
#include "testing/log_capture_for_test.h"

namespace tw {
namespace {

using sim::Answer;
using sim::kControlRead;
using sim::kControlWrite;
using Kind = std::int32_t;
constexpr Kind kData = RelayChannel::ReadResult::kData;
constexpr Kind kEmpty = RelayChannel::ReadResult::kEmpty;
constexpr Kind kError = RelayChannel::ReadResult::kError;

// Each row goes straight into classify_control_read with no connection involved, so a new kind of
// answer is covered by adding a row. The row's name is printed with a failed check, which tells
// which case broke.
TEST(ClassifyControlRead, AnswersBecomeDataEmptyOrErrors) {
    struct Case {
        const char* name;
        std::int32_t status;
        std::string body;
        std::string transport;
        Kind kind;
        std::string data;
        std::string error;
        std::string session_status;
    };
    // The explicit length of 18 keeps the zero byte: 15 characters of JSON, the newline, then 0x00
    // and 0xff. Built from the bare literal, the string would stop at the zero after 16 bytes and
    // the row would no longer show that binary data passes unchanged.
    const std::string bytes("{\"type\":\"pong\"}\n\x00\xff", 18);
    // The rows also pin the order of preference. With status 0 the transport text is used, or a
    // fixed text when there is none. In an error body a string message wins over "HTTP N", and a
    // string status wins over sessionStatus. A field of another type counts as absent, so status 7
    // gives way to "paused".
    const Case cases[] = {
        {"nothing answered", 0, "", "", kError, "", "no response from relay", ""},
        {"transport text", 0, "", "WinHttpReceiveResponse failed (28)", kError, "", "WinHttpReceiveResponse failed (28)", ""},
        {"204", 204, "", "", kEmpty, "", "", ""},
        {"200 empty", 200, "", "", kEmpty, "", "", ""},
        {"200 bytes", 200, bytes, "", kData, bytes, "", ""},
        {"409 message and status", 409, R"({"error":{"message":"session over","status":"completed"}})", "", kError, "",
         "session over", "completed"},
        {"409 sessionStatus only", 409, R"({"error":{"message":"gone","sessionStatus":"expired"}})", "", kError, "",
         "gone", "expired"},
        {"number status, string sessionStatus", 409, R"({"error":{"status":7,"sessionStatus":"paused"}})", "", kError,
         "", "HTTP 409", "paused"},
        {"status wins over sessionStatus", 404, R"({"error":{"status":"a","sessionStatus":"b"}})", "", kError, "",
         "HTTP 404", "a"},
        {"500 html", 500, "<html>oops</html>", "", kError, "", "HTTP 500", ""},
        {"error not an object", 502, R"({"error":"bad"})", "", kError, "", "HTTP 502", ""},
        {"message not a string", 409, R"({"error":{"message":5}})", "", kError, "", "HTTP 409", ""},
        {"array body", 409, R"([1,2])", "", kError, "", "HTTP 409", ""},
    };
    for (const auto& c : cases) {
        const auto r = SaasApi::classify_control_read(c.status, c.body, c.transport);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        // The status is handed back as it came in, including 0 for no answer and the codes of
        // failed reads.
        EXPECT_EQ(r.http_status, c.status) << c.name;
        EXPECT_EQ(r.data, c.data) << c.name;
        EXPECT_EQ(r.error_text, c.error) << c.name;
        EXPECT_EQ(r.session_status, c.session_status) << c.name;
    }
}

TEST(ControlSessionId, OnlyPlainIdsGoIntoThePath) {
    for (const char* ok : {"sess-1", "A.b_c~9", "3f2a9c0e-1111-4abc-8def-0123456789ab"}) {
        EXPECT_TRUE(SaasApi::control_session_id_acceptable(ok)) << ok;
    }
    // "." and ".." consist of permitted characters only, so they need a check of their own. "a%2F"
    // is refused because '%' is not an unreserved character, which keeps an encoded slash out as
    // well.
    for (const char* bad : {"", ".", "..", "a/b", "../admin", "a?b", "a#b", "a%2F", "a b", "x\n"}) {
        EXPECT_FALSE(SaasApi::control_session_id_acceptable(bad)) << bad;
    }
}

// Runs the real calls against a local simulator that expects the token "acct". Answers pushed by a
// test are used up by its requests; where none was pushed, the bridge replies. The bridge is built
// on the service and declared after it, so it is destroyed first.
class ControlCalls : public ::testing::Test {
protected:
    // With "*" in no_proxy, libcurl bypasses a proxy named in the environment, so the requests
    // reach the simulator directly on any machine.
    void SetUp() override {
        ::setenv("no_proxy", "*", 1);
        ::setenv("NO_PROXY", "*", 1);
        bridge_ = std::make_unique<sim::ControlBridge>(service_);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // simulator that did not start.
        ASSERT_TRUE(service_.start());
        service_.set_expected_token("acct");
    }
    sim::ServiceSim service_;
    std::unique_ptr<sim::ControlBridge> bridge_;
};

TEST_F(ControlCalls, WriteSendsTheBytesAsOctetStreamWithTheBearerToken) {
    service_.push_answer(kControlWrite, Answer::json(200, "{}"));
    KeptConnection connection(service_.host_text(), false);
    // Nine characters with the newline plus 0x00 and 0x01 make 11; the length must be given, or
    // the string would end before the zero byte.
    const std::string bytes("line one\n\x00\x01", 11);
    // Both outputs start with values the call must change, so the checks below prove that it wrote
    // them.
    std::int32_t status = -1;
    bool unsure = true;
    EXPECT_TRUE(SaasApi::control_write(connection, "acct", "sess-1", bytes, &status, &unsure));
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(unsure);
    const auto requests = service_.requests_for(kControlWrite);
    // Fatal on purpose: the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/control/sess-1/write");
    EXPECT_EQ(requests[0].body, bytes);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer acct");
    EXPECT_EQ(requests[0].header("User-Agent"), "TarnwhistleLauncher/1.0");
}

// Success is the exact status 200, not the whole 2xx range, so 201 and 204 fail too. The last
// column tells a certain refusal from an open outcome: after 504 or a dropped connection the bytes
// may have arrived, after the other failures they have not.
TEST_F(ControlCalls, WriteSucceedsOnlyOn200) {
    struct Case {
        Answer answer;
        bool ok;
        std::int32_t status;
        bool unsure;
    };
    const Case cases[] = {
        {Answer::json(200, "{}"), true, 200, false},
        {Answer::json(204, ""), false, 204, false},
        {Answer::json(201, "{}"), false, 201, false},
        {Answer::json(409, R"({"error":{"status":"ended"}})"), false, 409, false},
        {Answer::json(503, ""), false, 503, false},
        {Answer::json(504, ""), false, 504, true},
        {Answer::drop(), false, 0, true},
    };
    // The rows share one connection, and the dropped exchange, the one row without an answer,
    // comes last.
    KeptConnection connection(service_.host_text(), false);
    for (const auto& c : cases) {
        service_.push_answer(kControlWrite, c.answer);
        std::int32_t status = -1;
        // Starts as the opposite of the expected value, so a call that leaves the flag alone fails
        // the row.
        bool unsure = !c.unsure;
        EXPECT_EQ(SaasApi::control_write(connection, "acct", "sess-1", "x", &status, &unsure), c.ok) << c.status;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(unsure, c.unsure) << c.status;
    }
}

// Covers empty bytes, an empty token, an empty session id and ids that would change the path. The
// first call also shows that the status is reset from -1 to 0 although nothing is sent.
TEST_F(ControlCalls, WriteRefusesMissingPiecesWithoutARequest) {
    KeptConnection connection(service_.host_text(), false);
    std::int32_t status = -1;
    EXPECT_FALSE(SaasApi::control_write(connection, "acct", "sess-1", "", &status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(SaasApi::control_write(connection, "", "sess-1", "x", &status));
    // The status pointer may be null, also on this early return.
    EXPECT_FALSE(SaasApi::control_write(connection, "acct", "", "x", nullptr));
    EXPECT_FALSE(SaasApi::control_write(connection, "acct", "../auth/me", "x", &status));
    // An id that is present but unusable gets a different error text from a missing token, so a
    // log can tell the two apart.
    const auto r = SaasApi::control_read(connection, "acct", "a/b", 1);
    EXPECT_EQ(r.kind, kError);
    EXPECT_EQ(r.error_text, "session id not usable in a path");
    const auto missing = SaasApi::control_read(connection, "", "sess-1", 1);
    EXPECT_EQ(missing.kind, kError);
    EXPECT_EQ(missing.error_text, "missing token/session");
    EXPECT_EQ(missing.http_status, 0);
    // The main point of the test: every refusal above happened before anything reached the
    // service.
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ControlCalls, ReadAsksWithTheTimeoutAndReadsTheServiceError) {
    KeptConnection connection(service_.host_text(), false);
    service_.push_answer(kControlRead, Answer::json(409, R"({"error":{"message":"session over","status":"completed"}})"));
    const auto r = SaasApi::control_read(connection, "acct", "sess-1", 1);
    EXPECT_EQ(r.kind, kError);
    EXPECT_EQ(r.http_status, 409);
    EXPECT_EQ(r.error_text, "session over");
    EXPECT_EQ(r.session_status, "completed");
    const auto requests = service_.requests_for(kControlRead);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/control/sess-1/read?timeout=1");
    // A read has no body, so it must not announce a type for one.
    EXPECT_FALSE(requests[0].has_header("Content-Type"));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer acct");

    // An unknown session is the bridge's 404.
    const auto unknown = SaasApi::control_read(connection, "acct", "nobody", 1);
    EXPECT_EQ(unknown.http_status, 404);
    EXPECT_EQ(unknown.session_status, "missing");
}

// Three answers, 404 among them, must share one connection. Then an exchange without an answer
// must give that connection up, since a late reply on it could be taken for the answer to the next
// request.
TEST_F(ControlCalls, KeptConnectionsSurviveAnswersAndReconnectAfterSilence) {
    KeptConnection connection(service_.host_text(), false, 1000);
    service_.push_answer(kControlRead, Answer::json(204, ""));
    service_.push_answer(kControlRead, Answer::json(404, "{}"));
    service_.push_answer(kControlRead, Answer::json(204, ""));
    for (int i = 0; i < 3; ++i) SaasApi::control_read(connection, "acct", "sess-1", 1);
    EXPECT_EQ(service_.connection_count(), 1u) << "answers of any status keep the connection";

    Answer late = Answer::json(204, "");
    // The delay has to outlast the client's wait. The connection was built with 1000 ms and the
    // read asks with timeout 1, so 3000 ms leaves a margin.
    late.delay_ms = 3000;
    service_.push_answer(kControlRead, late);
    const auto timed_out = SaasApi::control_read(connection, "acct", "sess-1", 1);
    EXPECT_EQ(timed_out.kind, kError);
    EXPECT_EQ(timed_out.http_status, 0);
    // Searching from position 0 and expecting 0 is a prefix check; the number in the brackets is
    // left open.
    EXPECT_EQ(timed_out.error_text.rfind("WinHttpReceiveResponse failed (", 0), 0u) << timed_out.error_text;

    service_.push_answer(kControlRead, Answer::json(204, ""));
    EXPECT_EQ(SaasApi::control_read(connection, "acct", "sess-1", 1).kind, kEmpty);
    EXPECT_EQ(service_.connection_count(), 2u) << "a fresh connection after an exchange without answer";
}

TEST(ControlCallsOffline, NoServiceMeansNothingArrived) {
    ::setenv("no_proxy", "*", 1);
    // A port that nothing listens on: bind one, note it, close it.
    sim::ServiceSim gone;
    ASSERT_TRUE(gone.start());
    const std::string host = gone.host_text();
    // Once stopped, the port refuses connections. Status is 0 here as in the dropped exchange of
    // the write table, but the flag must be false because the request never left.
    gone.stop();
    KeptConnection connection(host, false, 500);
    std::int32_t status = -1;
    bool unsure = true;
    EXPECT_FALSE(SaasApi::control_write(connection, "acct", "sess-1", "x", &status, &unsure));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(unsure) << "a request that never went out cannot have arrived";

    // A port without a host name is caught with its own text instead of being tried as an address.
    KeptConnection no_host(":8080", false);
    const auto r = SaasApi::control_read(no_host, "acct", "sess-1", 1);
    EXPECT_EQ(r.kind, kError);
    EXPECT_EQ(r.http_status, 0);
    EXPECT_EQ(r.error_text, "empty backend host");
}

// Does nothing when called; the test below only needs its address as a recognizable marker.
void recording_sink(std::int32_t, const char*) {}

// The marker is planted first, so the test can tell an untouched sink from a replaced one. No
// request is made, so nothing has to listen at the second host.
TEST(MakeSaasRelayChannel, EmptyHostGivesNothingAndLeavesTheLogSink) {
    relay_log_callback.store(&recording_sink);
    EXPECT_EQ(make_saas_relay_channel("", true), nullptr);
    EXPECT_EQ(relay_log_callback.load(), &recording_sink);
    auto channel = make_saas_relay_channel("127.0.0.1:9", false);
    EXPECT_NE(channel, nullptr);
    EXPECT_EQ(relay_log_callback.load(), &log_to_engine_log);
    EXPECT_EQ(channel->open_pipelined_writer(), nullptr);
    // The sink is shared by the whole process; clearing it keeps this test's choice from reaching
    // later ones.
    relay_log_callback.store(nullptr);
}

// Levels 0 to 3 become debug, info, warn and error, and other numbers are dropped, so seven calls
// leave five entries. The braces in the first text must come out as written, which shows that the
// text is not used as a format string.
TEST(LogToEngineLog, LevelsMapAndTextStaysLiteral) {
    test::LogCapture logs;
    log_to_engine_log(0, "d {}");
    log_to_engine_log(1, "i");
    log_to_engine_log(2, "w");
    log_to_engine_log(3, "e");
    log_to_engine_log(7, "dropped");
    log_to_engine_log(-1, "dropped too");
    log_to_engine_log(2, "outside\ntext");
    const auto e = logs.entries();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].level, spdlog::level::debug);
    EXPECT_EQ(e[0].text, "d {}");
    EXPECT_EQ(e[1].level, spdlog::level::info);
    EXPECT_EQ(e[2].level, spdlog::level::warn);
    EXPECT_EQ(e[3].level, spdlog::level::err);
    // The newline must arrive as two characters, a backslash and an n.
    EXPECT_EQ(e[4].text, "outside\\ntext") << "nothing from outside starts a line of its own";
}

}  // namespace
}  // namespace tw
