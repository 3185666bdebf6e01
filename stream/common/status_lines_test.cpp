/*
 * Pins the exact event texts, names, exit codes and messages, and checks what really reaches
 * standard output. For the output tests, StdoutToFile points descriptor 1 at a temporary file, and
 * finish() puts the old output back and returns what was written. The last test lets two event
 * writers and a plain stdio writer run at once, then reads the file line by line to show that no
 * line was torn, lost or out of order for its writer.
 */
#include "common/status_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tw {
namespace {

TEST(StatusLines, EventTexts) {
    EXPECT_EQ(probe_event({"h264"}), R"({"event":"probe","decodeCodecs":["h264"]})");
    EXPECT_EQ(probe_event({"h264", "hevc"}), R"({"event":"probe","decodeCodecs":["h264","hevc"]})");
    EXPECT_EQ(relay_probe_missing_event(),
              R"({"event":"relayProbe","error":"missing --backend or TW_ACCOUNT_TOKEN"})");
    // nlohmann::json sorts object keys, so "error" comes before "event" here, unlike in the events
    // joined by hand.
    EXPECT_EQ(relay_probe_error_event("relay list unavailable"),
              R"({"error":"relay list unavailable","event":"relayProbe"})");
    // In the raw string, \" and \n are the two-character escapes the JSON must contain; a real
    // newline would split the event line.
    EXPECT_EQ(relay_probe_error_event("HTTP 502 \"bad\"\n"),
              R"({"error":"HTTP 502 \"bad\"\n","event":"relayProbe"})");
    // Bytes that are not UTF-8 still give a line.
    EXPECT_EQ(relay_probe_error_event("a\xff"), "{\"error\":\"a\xEF\xBF\xBD\",\"event\":\"relayProbe\"}");
    EXPECT_EQ(relay_probe_list_event({}, std::nullopt), R"({"event":"relayProbe","rtts":{}})");
    EXPECT_EQ(relay_probe_list_event({{"fra", 31}, {"ams", 12}}, std::string("ams")),
              R"({"best":"ams","event":"relayProbe","rtts":{"ams":12,"fra":31}})");
    EXPECT_EQ(connecting_event(), R"({"event":"connecting"})");
    EXPECT_EQ(streaming_event(), R"({"event":"streaming"})");
    EXPECT_EQ(prefs_event(35), R"({"event":"prefs","hudTransparency":35})");
    EXPECT_EQ(ended_event(2), R"({"event":"ended","code":2})");
    EXPECT_EQ(ended_event(5), R"({"event":"ended","code":5})");
    EXPECT_EQ(ended_event(1, "unknown"), R"({"event":"ended","code":1,"reason":"unknown"})");
    EXPECT_EQ(ended_event(0, "user"), R"({"event":"ended","code":0,"reason":"user"})");
}

TEST(StatusLines, HandshakeFailureNamesAndCodes) {
    struct Case {
        int kind;
        std::string name;
        int code;
    };
    // 4 and 255 name no kind but fit the enum's uint8_t, so the casts are valid and must reach the
    // default branches.
    for (const Case& c : {Case{0, "ok", 1}, Case{1, "rollback", 2}, Case{2, "refused", 3},
                          Case{3, "timeout", 4}, Case{4, "ok", 1}, Case{255, "ok", 1}}) {
        const auto kind = static_cast<HandshakeFailure>(c.kind);
        EXPECT_EQ(handshake_failure_name(kind), c.name) << c.kind;
        EXPECT_EQ(handshake_exit_code(kind), c.code) << c.kind;
    }
}

TEST(StatusLines, FailureRecordReadAndClear) {
    // The record is process-wide, so the test first drops whatever was left in it.
    clear_last_handshake_failure();
    EXPECT_EQ(read_last_handshake_failure().kind, HandshakeFailure::Ok);
    {
        // The scope ends the lock before the read below, which takes the same non-recursive mutex.
        auto& record = last_handshake_failure();
        std::lock_guard lock(record.mutex);
        record.info = {HandshakeFailure::Timeout, "1.2.3.4:48001", "active", 3, 4500, "no answer"};
    }
    const auto copy = read_last_handshake_failure();
    EXPECT_EQ(copy.kind, HandshakeFailure::Timeout);
    EXPECT_EQ(copy.endpoint, "1.2.3.4:48001");
    EXPECT_EQ(copy.session_status, "active");
    EXPECT_EQ(copy.attempts, 3);
    EXPECT_EQ(copy.elapsed_ms, 4500);
    EXPECT_EQ(copy.summary, "no answer");
    clear_last_handshake_failure();
    const auto cleared = read_last_handshake_failure();
    EXPECT_EQ(cleared.kind, HandshakeFailure::Ok);
    EXPECT_EQ(cleared.endpoint, "");
    EXPECT_EQ(cleared.session_status, "");
    EXPECT_EQ(cleared.attempts, 0);
    EXPECT_EQ(cleared.elapsed_ms, 0);
    EXPECT_EQ(cleared.summary, "");
}

TEST(StatusLines, ConnectFailureMessages) {
    // `relay_used` is true here to show that the rollback text wins over the relay text.
    EXPECT_EQ(connect_failure_message(HandshakeFailure::Rollback, true, 1),
              "This session is no longer active.\n\nIt ended or was cancelled, so the rented PC "
              "stopped streaming.\n\nStart a new session from the app.");
    EXPECT_EQ(connect_failure_message(HandshakeFailure::Timeout, false, 1),
              "Cannot connect to the rented PC.\n\nThe rented PC did not answer the control "
              "handshake in time.\n\nCheck your internet connection and try again.");
    const std::string relay = connect_failure_message(HandshakeFailure::Refused, true, 48001);
    EXPECT_NE(relay.find("The platform relay did not deliver the control channel."),
              std::string::npos);
    // Ok without a relay falls through to the last text, which names the port twice.
    EXPECT_EQ(connect_failure_message(HandshakeFailure::Ok, false, 48001),
              "Cannot connect to the rented PC.\n\nAddress: 48001 on the agent host.\n\nMost common "
              "reason: the control port is not reachable from the internet (NAT/CGNAT, no port "
              "forwarding).\n\nOptions: forward TCP 48001 on the merchant router, or wait for the "
              "relay.");
}

// Standard output goes to a file while the test body runs.
class StdoutToFile {
public:
    StdoutToFile() {
        // mkstemp writes the chosen name over the X's, so this must be a writable array, and the
        // path is copied only after the call.
        char name[] = "/tmp/tw_status_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        // Text buffered earlier must leave before the switch, or it would end up in the file.
        std::fflush(stdout);
        // Keeps the real output under a spare descriptor. Once descriptor 1 refers to the file,
        // `fd` itself is no longer needed.
        saved_ = dup(1);
        dup2(fd, 1);
        close(fd);
    }
    // After finish() the restore does nothing; it matters when a test leaves early, for example on
    // a failed ASSERT.
    ~StdoutToFile() { restore(); std::remove(path_.c_str()); }
    std::string finish() {
        // Restoring first also flushes, so the file is complete before it is read.
        restore();
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        // The flush must come while descriptor 1 is still the file, or the rest of the captured
        // text would go to the real output.
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        // -1 marks the output as restored, so a second call returns at once and does not close the
        // descriptor again.
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

TEST(StatusLines, EmitWritesOneWholeLine) {
    StdoutToFile out;
    emit_event_line(connecting_event());
    emit_prefs_event(7);
    EXPECT_EQ(out.finish(), "@tw {\"event\":\"connecting\"}\n@tw {\"event\":\"prefs\",\"hudTransparency\":7}\n");
}

TEST(StatusLines, LinesStayWholeWhenTwoThreadsWrite) {
    constexpr int kLines = 5000;
    // Long enough that a torn write would show.
    const std::string padding(600, 'p');
    StdoutToFile out;
    auto writer = [&](char who) {
        for (int i = 0; i < kLines; ++i)
            emit_event_line("{\"event\":\"x\",\"who\":\"" + std::string(1, who) + "\",\"n\":" +
                            std::to_string(i) + ",\"pad\":\"" + padding + "\"}");
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    // A third writer with plain stdio, as the console log sink does.
    std::thread c([&] {
        for (int i = 0; i < kLines; ++i) std::fprintf(stdout, "[log] line %d %s\n", i, padding.c_str());
    });
    a.join();
    b.join();
    c.join();
    // Read only after all three writers have joined, since finish() switches the output back.
    const std::string text = out.finish();

    std::istringstream lines(text);
    std::string line;
    // The threads may interleave in any order, but each event writer's own numbers must rise from
    // 0 without a gap, so each has its own next value.
    int next_a = 0, next_b = 0, logs = 0;
    while (std::getline(lines, line)) {
        // Log lines are only counted; a piece of one inside an event line would fail the exact
        // comparison below.
        if (line.starts_with("[log] ")) {
            ++logs;
            continue;
        }
        const std::string head = "@tw {\"event\":\"x\",\"who\":\"";
        ASSERT_TRUE(line.starts_with(head)) << "torn line: " << line.substr(0, 80);
        // The writer's letter is the first character after the head.
        const char who = line[head.size()];
        int& next = who == 'a' ? next_a : next_b;
        const std::string expect = head + std::string(1, who) + "\",\"n\":" + std::to_string(next) +
                                   ",\"pad\":\"" + padding + "\"}";
        ASSERT_EQ(line, expect);
        ++next;
    }
    // The totals catch lines missing from the end, which the in-order comparison cannot notice.
    EXPECT_EQ(next_a, kLines);
    EXPECT_EQ(next_b, kLines);
    EXPECT_EQ(logs, kLines);
}

}  // namespace
}  // namespace tw
