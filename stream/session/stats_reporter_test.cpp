/*
 * Checks StatsReporter in two settings. The StatsReporterTicks tests call it directly on the
 * test's own thread, mostly under a manual clock, so rates and windows come out as exact numbers.
 * The StatsReporterWired tests start it on a loopback TCP connection with two I/O threads, where a
 * test plays the agent by writing to or closing the peer socket and then polls for the result.
 * Callbacks collect the output in both; in the wired setting they run while the test reads, so a
 * mutex guards what they collect.
 */
#include "session/stats_reporter.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/clock/clock.h"
#include "testing/log_capture_for_test.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to `timeout`; the failure message says what was awaited.
template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout = 30s) {
    // The deadline uses the real steady clock, so a test that holds a ManualClock still times out.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline, so a condition met during the final sleep still counts.
    return done();
}

// A reporter whose io_context is never run: only direct calls from the test drive it, and the
// callbacks have filled the vectors by the time send_stats() returns, so no lock is needed. The
// lambdas hold `this`, so the object must stay where it was built.
struct Ticks {
    asio::io_context io;
    std::shared_ptr<StatsReporter> reporter = create_stats_reporter(io, asio::make_strand(io));
    std::vector<std::string> lines;
    std::vector<ClientStats> stats;

    explicit Ticks(bool with_counts = false, std::uint64_t expected = 0, std::uint64_t received = 0) {
        StatsReporter::Callbacks cb;
        cb.send_line = [this](const std::string& l) { lines.push_back(l); };
        cb.on_stats = [this](const ClientStats& s) { stats.push_back(s); };
        // With packet_counts left unset the reporter computes loss from its own
        // note_video_packet() tally, which FallbackLossCountsFramesOnce relies on.
        if (with_counts) {
            cb.packet_counts = [expected, received](std::uint64_t& e, std::uint64_t& r) {
                e = expected;
                r = received;
            };
        }
        reporter->set_callbacks(cb);
    }
};

TEST(StatsReporterTicks, StatsLineAtMostOnceASecond) {
    clock::ManualClock manual;
    clock::ManualClockScope scope(manual);
    Ticks t;
    // The ticks fall at 0, 100, ... 2000 ms, so the last one is exactly two seconds after the
    // first.
    for (int tick = 0; tick < 21; ++tick) {
        t.reporter->send_stats();
        manual.advance_ms(100);
    }
    // Ticks 0, 10 and 20 send; every tick reports its ClientStats.
    ASSERT_EQ(t.lines.size(), 3u);
    EXPECT_EQ(t.stats.size(), 21u);
    // The keys come in alphabetical order and zeros print as 0.0, because nlohmann::json sorts
    // object keys and the values are floating point.
    EXPECT_EQ(t.lines[0], R"({"decoded_fps":0.0,"jitter_ms":0.0,"packet_loss_pct":0.0,"rtt_ms":0.0,"type":"stats"})");
}

TEST(StatsReporterTicks, FirstTickSendsAtOnceNextNineDoNot) {
    clock::ManualClock manual;
    clock::ManualClockScope scope(manual);
    Ticks t;
    t.reporter->send_stats();
    EXPECT_EQ(t.lines.size(), 1u);
    for (int i = 0; i < 9; ++i) {
        manual.advance_ms(100);
        t.reporter->send_stats();
    }
    EXPECT_EQ(t.lines.size(), 1u) << "a stats line 900 ms after the previous one";
    // Now 999 ms after the first line, still too early; the next millisecond makes it 1000, which
    // is enough. The limit is inclusive.
    manual.advance_ms(99);
    t.reporter->send_stats();
    EXPECT_EQ(t.lines.size(), 1u);
    manual.advance_ms(1);
    t.reporter->send_stats();
    EXPECT_EQ(t.lines.size(), 2u);
}

TEST(StatsReporterTicks, LossFromTheReassemblyCounts) {
    struct Case {
        std::uint64_t expected, received;
        float loss;
    };
    // 97 of 100 gives 3 percent. More received than expected (130 of 100) must give 0 and not a
    // negative loss, and an expected count of 0 must not end in a division by zero.
    for (const Case c : {Case{100, 97, 3.0f}, Case{100, 100, 0.0f}, Case{100, 130, 0.0f}, Case{0, 0, 0.0f}}) {
        clock::ManualClock manual;
        clock::ManualClockScope scope(manual);
        Ticks t(true, c.expected, c.received);
        // The callback's counts replace the reporter's own window count.
        t.reporter->note_video_packet(1, 50);
        manual.advance_ms(100);
        t.reporter->send_stats();
        ASSERT_EQ(t.stats.size(), 1u);
        EXPECT_FLOAT_EQ(t.stats[0].packet_loss_pct, c.loss) << c.expected << "/" << c.received;
        EXPECT_FLOAT_EQ(t.reporter->current().packet_loss_pct, c.loss);
        const auto line = nlohmann::json::parse(t.lines.at(0));
        EXPECT_DOUBLE_EQ(line["packet_loss_pct"].get<double>(), static_cast<double>(c.loss));
    }
}

// A frame's packet total is repeated in each of its packets but must be added once: 10 + 4 = 14
// expected against 8 + 4 = 12 received, so 2 of 14 are lost, about 14.29 percent.
TEST(StatsReporterTicks, FallbackLossCountsFramesOnce) {
    clock::ManualClock manual;
    clock::ManualClockScope scope(manual);
    Ticks t;
    // Frame 7 says 10 packets; 8 of them arrive. Frame 8 says 4; all arrive.
    for (int i = 0; i < 8; ++i) t.reporter->note_video_packet(7, 10);
    for (int i = 0; i < 4; ++i) t.reporter->note_video_packet(8, 4);
    manual.advance_ms(100);
    t.reporter->send_stats();
    EXPECT_NEAR(t.stats.at(0).packet_loss_pct, 2.0f * 100.0f / 14.0f, 1e-4);
    // The window starts over.
    manual.advance_ms(100);
    t.reporter->send_stats();
    EXPECT_EQ(t.stats.at(1).packet_loss_pct, 0.0f);
}

TEST(StatsReporterTicks, JitterOfArrivalsInTheWindow) {
    clock::ManualClock manual;
    clock::ManualClockScope scope(manual);
    Ticks t;
    for (int i = 0; i < 11; ++i) {
        t.reporter->note_video_packet(1, 11);
        // No step after the eleventh arrival, so the tick falls at 100 ms, the same moment as the
        // last packet.
        if (i < 10) manual.advance_ms(10);
    }
    t.reporter->send_stats();
    // Even gaps of 10 ms do not give zero here, so this figure is not the plain variation between
    // gaps. A change to the jitter formula has to update it.
    EXPECT_NEAR(t.stats.at(0).jitter_ms, 2.875f, 0.001f);

    // One packet in the next window: fewer than two arrivals.
    manual.advance_ms(5);
    t.reporter->note_video_packet(2, 1);
    manual.advance_ms(95);
    t.reporter->send_stats();
    EXPECT_EQ(t.stats.at(1).jitter_ms, 0.0f);
}

TEST(StatsReporterTicks, DecodedFramesPerSecond) {
    clock::ManualClock manual;
    clock::ManualClockScope scope(manual);
    Ticks t;
    // Its result is stats[0], which is why the checks below begin at index 1. Six frames in the
    // following 100 ms make 60 per second; the 200 ms after that hold none.
    t.reporter->send_stats();  // start of the window
    for (int i = 0; i < 6; ++i) t.reporter->note_decoded_frame();
    manual.advance_ms(100);
    t.reporter->send_stats();
    EXPECT_FLOAT_EQ(t.stats.at(1).decoded_fps, 60.0f);
    manual.advance_ms(200);
    t.reporter->send_stats();
    EXPECT_FLOAT_EQ(t.stats.at(2).decoded_fps, 0.0f);
}

TEST(StatsReporterTicks, RoundTripSmoothing) {
    asio::io_context io;
    auto reporter = create_stats_reporter(io, asio::make_strand(io));
    EXPECT_EQ(reporter->current().rtt_ms, 0.0f);
    reporter->smooth_rtt(40.0f);
    EXPECT_FLOAT_EQ(reporter->current().rtt_ms, 40.0f);
    // The first sample was taken as it is; later ones are blended in with a weight of 0.3: 0.7 *
    // 40 + 0.3 * 50 = 43.
    reporter->smooth_rtt(50.0f);
    EXPECT_FLOAT_EQ(reporter->current().rtt_ms, 43.0f);
}

// A reporter on a connected loopback socket pair, its I/O context on two threads.
struct Wired {
    // Declared first so that it is destroyed last, after the sockets and the reporter built on it.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::shared_ptr<asio::ip::tcp::socket> ours = std::make_shared<asio::ip::tcp::socket>(io);
    asio::ip::tcp::socket peer{io};
    std::shared_ptr<StatsReporter> reporter;
    std::mutex mutex;
    std::vector<std::string> sent;
    std::vector<std::string> closed;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;

    Wired() {
        // Connecting before accept() on one thread does not deadlock: the acceptor already
        // listens, so the system completes the handshake and queues the connection. Port 0 lets
        // the system pick a free port, which local_endpoint() then tells.
        ours->connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        reporter = create_stats_reporter(io, asio::make_strand(io));
        reporter->set_control_socket(ours);
        StatsReporter::Callbacks cb;
        cb.send_line = [this](const std::string& l) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(l);
        };
        cb.on_closed = [this](const std::string& reason, bool) {
            std::lock_guard<std::mutex> lock(mutex);
            closed.push_back(reason);
        };
        reporter->set_callbacks(cb);
        // Without the guard, run() would return at once on both threads if they found no work
        // before the test calls start().
        guard.emplace(asio::make_work_guard(io));
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    // The callbacks use the mutex and vectors of this object, so both threads must be joined
    // before the members go. A test may already have called stop(), so the reporter has to accept
    // a second call.
    ~Wired() {
        reporter->stop();
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    // Counts under the lock, as the callback may be appending on an I/O thread at the same time.
    std::size_t pings() {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (auto& l : sent) n += l.find("\"type\":\"ping\"") != std::string::npos;
        return n;
    }
    std::vector<std::string> closed_reasons() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }
    void peer_write(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }
};

// The manual clock sets the measured round trip, while the pings themselves are paced in real
// time: the second one arrives although the manual clock stands still. The clock is declared
// before `w`, so it outlives the I/O threads that read it.
TEST(StatsReporterWired, PongsSmoothTheRoundTripMeasuredFromOurLastPing) {
    clock::ManualClock manual;
    clock::ManualClockScope scope(manual);
    Wired w;
    w.reporter->start();
    ASSERT_TRUE(eventually([&] { return w.pings() >= 1; })) << "no ping sent at start";
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        EXPECT_EQ(w.sent.at(0), "{\"ts\":" + std::to_string(manual.now()) + ",\"type\":\"ping\"}");
    }
    manual.advance_ms(40);
    // The echoed "ts" is not what counts: our own record of the last ping is.
    w.peer_write("{\"ts\":1,\"type\":\"pong\"}\n");
    ASSERT_TRUE(eventually([&] { return w.reporter->current().rtt_ms > 0.0f; })) << "pong not taken";
    EXPECT_FLOAT_EQ(w.reporter->current().rtt_ms, 40.0f);

    // The clock may move on only after a newer ping. Measured from the first one, the next pong
    // would count 40 + 50 = 90 ms and the average would be 55 instead of 43.
    const std::size_t before = w.pings();
    ASSERT_TRUE(eventually([&] { return w.pings() > before; })) << "no ping 300 ms later";
    manual.advance_ms(50);
    w.peer_write("{\"type\":\"pong\"}\r\n");
    ASSERT_TRUE(eventually([&] { return w.reporter->current().rtt_ms > 40.5f; })) << "second pong not taken";
    EXPECT_FLOAT_EQ(w.reporter->current().rtt_ms, 43.0f);
}

TEST(StatsReporterWired, BadLinesAreIgnoredAndReadingGoesOn) {
    test::LogCapture logs;
    Wired w;
    w.reporter->start();
    ASSERT_TRUE(eventually([&] { return w.pings() >= 1; }));
    // In turn: no JSON, an empty line, an array, a type that is not a string, a type other than
    // pong, and a bare JSON string. None of them may close the connection or add to
    // skipped_lines().
    w.peer_write("garbage\n\n[1,2]\n{\"type\":7}\n{\"type\":\"session_ready\"}\n\"pong\"\n");
    // Exceeds the limit with no line feed yet. The next write still belongs to this line, so both
    // together count as one skipped line and one log entry, and reading resumes after the feed.
    w.peer_write(std::string(StatsReporter::kMaxLineBytes + 100, 'x'));
    w.peer_write("still the long line\n");
    w.peer_write("{\"type\":\"pong\"}\n");
    ASSERT_TRUE(eventually([&] { return w.reporter->current().rtt_ms > 0.0f; })) << "pong after bad lines not taken";
    EXPECT_EQ(w.reporter->skipped_lines(), 1u);
    EXPECT_EQ(logs.count("StatsReporter: agent line longer than"), 1u);
    EXPECT_TRUE(w.closed_reasons().empty());
}

TEST(StatsReporterWired, AgentClosingIsReportedOnce) {
    Wired w;
    w.reporter->start();
    ASSERT_TRUE(eventually([&] { return w.pings() >= 1; }));
    // Ends only the peer's sending side, so the reporter sees an orderly end of stream and not a
    // reset.
    w.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    ASSERT_TRUE(eventually([&] { return !w.closed_reasons().empty(); })) << "close not reported";
    // Leaves time for a wrong second report to turn up before the list is compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(w.closed_reasons(), std::vector<std::string>{"closed by the agent"});
}

TEST(StatsReporterWired, ResetGivesTheSystemsErrorText) {
    Wired w;
    w.reporter->start();
    ASSERT_TRUE(eventually([&] { return w.pings() >= 1; }));
    // Linger with a timeout of zero makes close() send a reset instead of an orderly end.
    w.peer.set_option(asio::socket_base::linger(true, 0));
    w.peer.close();
    ASSERT_TRUE(eventually([&] { return !w.closed_reasons().empty(); })) << "reset not reported";
    EXPECT_EQ(w.closed_reasons().at(0), asio::error_code(asio::error::connection_reset).message());
}

TEST(StatsReporterWired, StopEndsPingsAndATickAfterStopSendsNothing) {
    Wired w;
    w.reporter->start();
    ASSERT_TRUE(eventually([&] { return w.pings() >= 1; }));
    w.reporter->stop();
    // The first wait lets a ping already under way on an I/O thread finish before the count is
    // taken. The second is longer than the 300 ms between pings, so a timer still running would
    // show.
    std::this_thread::sleep_for(400ms);
    const std::size_t after = w.pings();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(w.pings(), after);
    EXPECT_FALSE(w.reporter->running());
}

}  // namespace
}  // namespace tw
