// A connected Launcher against the agent simulator: the control connection's
// messages, its bounded queue, pings and statistics, the end of the session,
// the agent closing the connection, and the fixed connect and shutdown order.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/status_lines.h"
#include "session/control_messages.h"
#include "session/launcher.h"
#include "session/stats_reporter.h"
#include "sim/agent/agent_control.h"
#include "testing/launcher_test_support.h"
#include "testing/log_capture_for_test.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using sim::AgentControl;
using sim::AgentControlOptions;
using test::eventually;

// Runs a real Launcher against a simulated agent over a control connection and checks both ends:
// what the agent received and what the Launcher logged. Most tests begin with connect(), which
// starts the agent before the Launcher because the Launcher needs the agent's port. Tests that
// replace session stages build the two by hand, since stages must be set before Launcher::connect
// runs them. Network and reporter work goes on beside the test, so results are awaited with
// eventually or the agent's wait calls, and data shared with callbacks is kept under a mutex. The
// rules at the end need no connection.
class SessionTest : public ::testing::Test {
protected:
    // Clears both variables so that the shell running the tests can't change how a session is set
    // up.
    void SetUp() override {
        ::unsetenv("TW_DIRECT_CONTROL");
        ::unsetenv("TW_AUDIO_PARITY");
    }

    // Starts the agent and connects a Launcher to it.
    void connect(AgentControlOptions o = {}) {
        // Each call replaces the agent and later the Launcher. The function returns void because
        // the ASSERT macros need that.
        agent = std::make_unique<AgentControl>(o);
        ASSERT_TRUE(agent->start());
        launcher = std::make_unique<Launcher>();
        // Handshake settings scaled to a tenth, set before connecting so that the handshake uses
        // them.
        launcher->set_handshake_settings(test::scaled_settings(0.1));
        ASSERT_TRUE(launcher->connect(test::agent_params(agent->port()), nullptr));
    }

    // Copies out only the text of the agent's lines of one type, so a whole list can be compared
    // at once and other traffic such as pings is left out.
    std::vector<std::string> texts_of(const std::string& type) {
        std::vector<std::string> out;
        for (auto& l : agent->lines_of_type(type)) out.push_back(l.text);
        return out;
    }

    test::LogCapture logs;
    std::unique_ptr<AgentControl> agent;
    // Declared last and so destroyed first: the destructor's shutdown still finds the agent and
    // the log capture alive.
    std::unique_ptr<Launcher> launcher;
};

TEST_F(SessionTest, RequestIdrAndSetSettingsReachTheAgent) {
    connect();
    launcher->set_current_bitrate_kbps(12000);
    launcher->send_control(set_settings_message(12000));
    launcher->send_control(request_idr_message());
    // The request was posted last, so once it has arrived the settings line before it must be
    // there too.
    ASSERT_TRUE(agent->wait_for_type("request_idr", 1, 30000)) << "request_idr never arrived";
    // The exact text matters. The keys come in alphabetical order, with bitrate ahead of type.
    EXPECT_EQ(texts_of("set_settings"), std::vector<std::string>{"{\"bitrate\":12000,\"type\":\"set_settings\"}"});
    EXPECT_EQ(texts_of("request_idr"), std::vector<std::string>{"{\"type\":\"request_idr\"}"});
    // Posted in this order, written in this order.
    const auto lines = agent->lines();
    // Returns a position in the one copy held in lines, which is what makes two results
    // comparable. A type that isn't found gives the end, so missing settings would fail the
    // comparison.
    const auto at = [&](const std::string& type) {
        return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.text.find(type) != std::string::npos; });
    };
    EXPECT_LT(at("set_settings"), at("request_idr"));
    EXPECT_EQ(launcher->current_bitrate_kbps(), 12000);
}

TEST_F(SessionTest, PingsAndStatisticsAtTheirCadenceWithTheSmoothedRoundTrip) {
    AgentControlOptions o;
    o.pong_delay_ms = 30;
    connect(o);
    ASSERT_TRUE(agent->wait_for_type("stats", 3, 30000)) << "three stats lines";
    const auto pings = agent->lines_of_type("ping");
    const auto stats = agent->lines_of_type("stats");
    // Three stats lines at one a second span about two seconds, and five pings need only four gaps
    // of 300 ms, or 1.2 s.
    ASSERT_GE(pings.size(), 5u);
    std::uint64_t previous_ts = 0;
    for (std::size_t i = 0; i < pings.size(); ++i) {
        const auto j = nlohmann::json::parse(pings[i].text);
        ASSERT_TRUE(j["ts"].is_number_unsigned()) << pings[i].text;
        const auto ts = j["ts"].get<std::uint64_t>();
        // Rebuilding the line from its own stamp proves there are no other fields and that the
        // stamp is written as a plain integer.
        EXPECT_EQ(pings[i].text, "{\"ts\":" + std::to_string(ts) + ",\"type\":\"ping\"}");
        // The next ping is armed after this one was stamped: never closer than 300 ms.
        if (i > 0) {
            // Stamps are in microseconds, and this is a lower bound only: a busy machine may
            // stretch the gaps but nothing may shorten them.
            EXPECT_GE(ts - previous_ts, 300'000u) << "ping " << i;
        }
        previous_ts = ts;
    }
    // At most one line a second (the exact rule is checked on a manual clock);
    // a tick every 100 ms would put them 100 ms apart.
    for (std::size_t i = 1; i < stats.size(); ++i) {
        // These are arrival times at the agent, so the limit stays well under a second to allow
        // for uneven delivery.
        EXPECT_GE(stats[i].at_us - stats[i - 1].at_us, 600'000u) << "stats " << i;
    }
    const auto last = nlohmann::json::parse(stats.back().text);
    // rfind with position 0 tests for a prefix. The line has to begin with decoded_fps.
    EXPECT_EQ(stats.back().text.rfind("{\"decoded_fps\":", 0), 0u) << stats.back().text;
    EXPECT_TRUE(last["rtt_ms"].is_number_float());
    // Pongs come back 30 ms late: the smoothed round trip is at least that.
    EXPECT_GE(last["rtt_ms"].get<double>(), 29.0);
    EXPECT_LT(last["rtt_ms"].get<double>(), 1000.0);
    EXPECT_EQ(last["packet_loss_pct"].get<double>(), 0.0);
    EXPECT_GE(launcher->client_stats().rtt_ms, 29.0f);
}

TEST_F(SessionTest, FullQueueDropsTheOldestWaitingLine) {
    connect();
    agent->pause_reading(true);
    // A line far larger than the socket buffers keeps the one write in flight.
    const std::string big = "{\"pad\":\"" + std::string(8u << 20, 'p') + "\",\"type\":\"filler\"}";
    launcher->send_control(big);
    // Gives the filler time to become the write in flight. If it were still waiting, it would be
    // the oldest line and the first to go.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 128; ++i) launcher->send_control("{\"n\":" + std::to_string(i) + ",\"type\":\"q\"}");
    // The count goes up before its warning is written: wait for both.
    ASSERT_TRUE(eventually([&] {
        // With 128 lines posted and 64 or more dropped, no more than 64 of them can still be
        // waiting.
        return launcher->control_dropped_total() >= 64 &&
               logs.has("Launcher: control write queue full — dropped oldest (total=64)");
    })) << "drops not counted";
    const std::uint64_t dropped = launcher->control_dropped_total();
    // A warning comes with the first drop and then with each multiple of 64. A total of 64 gives 1
    // + 1 = 2 lines, and so does 70.
    EXPECT_EQ(logs.count("Launcher: control write queue full — dropped oldest (total="), 1 + dropped / 64);
    EXPECT_TRUE(logs.has("Launcher: control write queue full — dropped oldest (total=1)"));
    EXPECT_TRUE(logs.has("Launcher: control write queue full — dropped oldest (total=64)"));

    agent->pause_reading(false);
    ASSERT_TRUE(eventually([&] { return !texts_of("q").empty() && texts_of("q").back() == "{\"n\":127,\"type\":\"q\"}"; }, 30s))
        << "the newest line never arrived";
    // What arrived is the newest lines, in order, without gaps: the oldest were dropped.
    const auto q = texts_of("q");
    ASSERT_FALSE(q.empty());
    const int first = nlohmann::json::parse(q.front())["n"];
    // Counting up by one from the first survivor shows that drops come only from the front. A hole
    // would mean a newer line was thrown away.
    for (std::size_t i = 0; i < q.size(); ++i) {
        EXPECT_EQ(nlohmann::json::parse(q[i])["n"].get<int>(), first + static_cast<int>(i));
    }
    EXPECT_GE(first, 64) << "at least 64 of the 128 lines had to go";
    std::size_t fillers = 0;
    // The size is compared as well, so the filler must have arrived whole and not cut short by the
    // drops behind it.
    for (const auto& l : agent->lines()) fillers += l.text.rfind("{\"pad\":\"ppp", 0) == 0 && l.text.size() == big.size();
    EXPECT_EQ(fillers, 1u) << "the line being written is never dropped";
}

TEST_F(SessionTest, EndSessionIsSentAndConfirmed) {
    connect();
    launcher->end_session();
    // Checked straight after the call without waiting: end_session returns only once the outcome
    // has been logged.
    EXPECT_TRUE(logs.has_level(spdlog::level::info, "Launcher: end_session sent to the agent"));
    ASSERT_TRUE(agent->wait_for_type("end_session", 1, 30000));
    EXPECT_EQ(texts_of("end_session"), std::vector<std::string>{"{\"type\":\"end_session\"}"});
}

TEST_F(SessionTest, EndSessionWaitsAtMost300MsBehindAStalledWrite) {
    connect();
    agent->pause_reading(true);
    launcher->send_control("{\"pad\":\"" + std::string(8u << 20, 'p') + "\",\"type\":\"filler\"}");
    // Lets the filler start its write, so that end_session really has something to wait behind.
    std::this_thread::sleep_for(200ms);
    const auto began = std::chrono::steady_clock::now();
    launcher->end_session();
    const auto took = std::chrono::steady_clock::now() - began;
    // Slightly under 300 ms to allow for timer rounding. The upper limit is loose and only shows
    // that the call doesn't wait for the stall to end.
    EXPECT_GE(took, 295ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(logs.has_level(
        spdlog::level::warn,
        "Launcher: end_session not confirmed within 300 ms - the agent's presence watchdog ends the session instead"));
    // Giving up the wait doesn't take the message back: it stays queued and goes out once the
    // agent reads again.
    agent->pause_reading(false);
    ASSERT_TRUE(agent->wait_for_type("end_session", 1, 30000)) << "end_session never left after the stall";
    // It waited behind the line that was already on its way.
    const auto lines = agent->lines();
    const auto filler = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.text.rfind("{\"pad\"", 0) == 0; });
    const auto end = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.type == "end_session"; });
    EXPECT_LT(filler, end);
}

TEST_F(SessionTest, AWriteErrorWarnsOnceEmptiesTheQueueAndLaterSendsLeaveNoTrace) {
    connect();
    agent->pause_reading(true);
    launcher->send_control("{\"pad\":\"" + std::string(8u << 20, 'p') + "\",\"type\":\"filler\"}");
    std::this_thread::sleep_for(200ms);
    // Ten lines are far too few to fill the queue, so whatever happens to them comes from the
    // failed write and not from the bound.
    for (int i = 0; i < 10; ++i) launcher->send_control("{\"n\":" + std::to_string(i) + ",\"type\":\"q\"}");
    agent->reset_connections();  // the write in flight fails
    ASSERT_TRUE(eventually([&] { return !launcher->is_running(); }));
    // Being no longer running can show before the failed write has been dealt with, so the later
    // sends wait a little.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 5; ++i) launcher->send_control(request_idr_message());
    launcher->end_session();
    std::this_thread::sleep_for(100ms);
    // The failed write warns unless the reader already reported the closed
    // channel; either way the channel is marked closed once.
    EXPECT_LE(logs.count("Launcher: control message send error: "), 1u);
    EXPECT_EQ(logs.count("Launcher: control channel closed ("), 1u);
    // Covers both outcomes of end_session, sent and not confirmed: on a closed channel it must log
    // neither.
    EXPECT_FALSE(logs.has("end_session"));
    // The lines were stuck behind the filler, so the agent never saw one. Emptying the queue on an
    // error isn't counted as dropping either, so the total stays 0.
    EXPECT_TRUE(texts_of("q").empty());
    EXPECT_EQ(launcher->control_dropped_total(), 0u);
}

TEST_F(SessionTest, AgentClosingMarksTheSessionClosed) {
    connect();
    ASSERT_TRUE(launcher->is_running());
    agent->close_connections();
    ASSERT_TRUE(eventually([&] { return !launcher->is_running(); })) << "session still running after the agent closed";
    EXPECT_EQ(launcher->end_reason(), Launcher::kEndControlClosed);
    EXPECT_EQ(logs.count("Launcher: control channel closed (closed by the agent) - ending the session"), 1u);
    // After the close nothing more is sent and end_session is a silent no-op.
    const std::size_t before = agent->lines().size();
    launcher->send_control(request_idr_message());
    launcher->end_session();
    EXPECT_FALSE(logs.has("end_session sent"));
    EXPECT_FALSE(logs.has("end_session not confirmed"));
    std::this_thread::sleep_for(100ms);
    // The pause before this gives a wrongly sent line time to arrive; without it the check could
    // pass too early.
    EXPECT_EQ(agent->lines().size(), before);
}

TEST_F(SessionTest, AgentResetGivesTheSystemsReason) {
    connect();
    agent->reset_connections();
    ASSERT_TRUE(eventually([&] { return !launcher->is_running(); }));
    EXPECT_EQ(launcher->end_reason(), Launcher::kEndControlClosed);
    // The reason is the system's own wording and differs between platforms, so the expected text
    // is built from the same error code.
    EXPECT_TRUE(logs.has("Launcher: control channel closed (" +
                         asio::error_code(asio::error::connection_reset).message() + ") - ending the session"))
        << ::testing::PrintToString(logs.matching("Launcher:"));
}

TEST_F(SessionTest, WithADirectLinkMessagesTakeItButEndSessionStaysOnTcp) {
    connect();
    std::mutex m;
    std::vector<std::string> via_link;
    // The route may be called from the Launcher's own threads, hence the lock around the list here
    // and where it is read.
    launcher->set_direct_link_route(std::make_shared<const Launcher::DirectLinkRoute>([&](const std::string& json) {
        std::lock_guard<std::mutex> lock(m);
        via_link.push_back(json);
    }));
    launcher->send_control(request_idr_message());
    launcher->end_session();
    ASSERT_TRUE(agent->wait_for_type("end_session", 1, 30000));
    {
        std::lock_guard<std::mutex> lock(m);
        // Looks for the message instead of comparing the whole list, because other control
        // messages may take the link as well.
        EXPECT_NE(std::find(via_link.begin(), via_link.end(), "{\"type\":\"request_idr\"}"), via_link.end());
    }
    // Meaningful only after the wait for end_session. A request sent over TCP would have been
    // posted earlier and would have arrived by now.
    EXPECT_TRUE(texts_of("request_idr").empty());
    // The link's relay path writes its own lines onto the control connection.
    EXPECT_TRUE(launcher->relay_control_line("{\"cseq\":1,\"type\":\"request_idr\"}"));
    ASSERT_TRUE(agent->wait_for_type("request_idr", 1, 30000));
    EXPECT_EQ(texts_of("request_idr").at(0), "{\"cseq\":1,\"type\":\"request_idr\"}");
}

// Installs every stage with a recorder so the order is visible in one log.
void record_stages(Launcher& l, std::vector<std::string>& order, std::mutex& m) {
    const auto rec = [&order, &m](const char* name) {
        return [&order, &m, name] {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(name);
            spdlog::info("stage {}", name);
        };
    };
    SessionStages& s = l.stages;
    s.await_agent_candidate = rec("await_agent_candidate");
    s.start_video_pipeline = [r = rec("start_video_pipeline")](const ConnectionParams&, SDL_Window*, bool& answered) {
        r();
        // Reports through the reference that the video start got its answer; the return value
        // separately says that the start succeeded.
        answered = true;
        return true;
    };
    s.start_audio_pipeline = [r = rec("start_audio_pipeline")](const ConnectionParams&) {
        r();
        // Fails on purpose: the steps after it must still run, and the connect must succeed
        // without audio.
        return false;
    };
    s.start_turn_relay = [r = rec("start_turn_relay")] {
        r();
        return true;
    };
    s.start_input_pipeline = [r = rec("start_input_pipeline")](const ConnectionParams&, SDL_Window*) {
        r();
        return true;
    };
    s.start_candidate_reader = rec("start_candidate_reader");
    s.start_direct_control = rec("start_direct_control");
    s.stop_candidate_feed = rec("stop_candidate_feed");
    s.stop_direct_control = rec("stop_direct_control");
    s.stop_input_sender = rec("stop_input_sender");
    s.stop_input_capture = rec("stop_input_capture");
    s.stop_audio_socket = rec("stop_audio_socket");
    s.stop_video_socket = rec("stop_video_socket");
    s.stop_turn_relay = rec("stop_turn_relay");
    s.stop_decode_render = rec("stop_decode_render");
    s.log_session_summary = rec("log_session_summary");
    s.stop_media_devices = rec("stop_media_devices");
}

TEST_F(SessionTest, ConnectAndShutdownRunTheirStepsInTheFixedOrderAndShutdownTwiceIsHarmless) {
    agent = std::make_unique<AgentControl>(AgentControlOptions{});
    ASSERT_TRUE(agent->start());
    launcher = std::make_unique<Launcher>();
    launcher->set_handshake_settings(test::scaled_settings(0.1));
    std::vector<std::string> order;
    std::mutex m;
    // Must come before connect, which already runs the first seven stages.
    record_stages(*launcher, order, m);
    ASSERT_TRUE(launcher->connect(test::agent_params(agent->port()), nullptr));
    EXPECT_GE(launcher->io_thread_count(), 2u);
    EXPECT_LE(launcher->io_thread_count(), 4u);
    EXPECT_TRUE(logs.has("Launcher: audio pipeline failed (continuing without audio)"));
    EXPECT_TRUE(logs.has("Launcher: TURN relay set up as the standby (media starts direct)"));

    launcher->shutdown();
    // Closing is seen from the agent's side, so this proves that the socket is really gone and not
    // just marked closed.
    ASSERT_TRUE(agent->wait_for_all_closed(5000)) << "control socket not closed by shutdown";
    const std::vector<std::string> expected = {
        "await_agent_candidate", "start_video_pipeline", "start_audio_pipeline", "start_turn_relay",
        "start_input_pipeline",  "start_candidate_reader", "start_direct_control",
        "stop_candidate_feed",   "stop_direct_control",    "stop_input_sender",    "stop_input_capture",
        "stop_audio_socket",     "stop_video_socket",      "stop_turn_relay",      "stop_decode_render",
        "log_session_summary",   "stop_media_devices",
    };
    // Compares the whole list: seven stages from connect, then ten from shutdown. A missing,
    // repeated or swapped stage fails here.
    EXPECT_EQ(order, expected);
    // The reporter starts after the candidate reader and before the direct link;
    // it stops after the direct link and before the input sender.
    EXPECT_LT(logs.index_of("stage start_candidate_reader"), logs.index_of("StatsReporter: started (interval=100ms)"));
    EXPECT_LT(logs.index_of("StatsReporter: started"), logs.index_of("stage start_direct_control"));
    EXPECT_LT(logs.index_of("Launcher: shutdown requested"), logs.index_of("stage stop_candidate_feed"));
    EXPECT_LT(logs.index_of("stage stop_direct_control"), logs.index_of("StatsReporter: stopped"));
    EXPECT_LT(logs.index_of("StatsReporter: stopped"), logs.index_of("stage stop_input_sender"));
    EXPECT_LT(logs.index_of("stage stop_media_devices"), logs.index_of("Launcher: shutdown complete"));
    EXPECT_FALSE(launcher->is_running());

    // Counts all log entries, not just certain ones, so the second shutdown and the destructor
    // must both be completely silent.
    const std::size_t lines_before = logs.entries().size();
    launcher->shutdown();
    launcher.reset();  // the destructor's shutdown is a no-op too
    EXPECT_EQ(logs.entries().size(), lines_before) << "a second shutdown logged something";
    EXPECT_EQ(order.size(), expected.size());
}

TEST_F(SessionTest, NoAudioSkipsTheAudioPipeline) {
    agent = std::make_unique<AgentControl>(AgentControlOptions{});
    ASSERT_TRUE(agent->start());
    launcher = std::make_unique<Launcher>();
    launcher->set_handshake_settings(test::scaled_settings(0.1));
    bool audio_started = false;
    // Returns true so that a wrongly started pipeline would look like a success. Only the flag and
    // the log line tell the two apart.
    launcher->stages.start_audio_pipeline = [&](const ConnectionParams&) {
        audio_started = true;
        return true;
    };
    ConnectionParams p = test::agent_params(agent->port());
    p.no_audio = true;
    ASSERT_TRUE(launcher->connect(p, nullptr));
    EXPECT_FALSE(audio_started);
    EXPECT_TRUE(logs.has("Launcher: audio off (--no-audio)"));
}

TEST_F(SessionTest, AFailedVideoStartFailsTheConnect) {
    agent = std::make_unique<AgentControl>(AgentControlOptions{});
    ASSERT_TRUE(agent->start());
    launcher = std::make_unique<Launcher>();
    launcher->set_handshake_settings(test::scaled_settings(0.1));
    // Refuses the start after the handshake has already opened the control connection, which is
    // the case where a socket could be left behind.
    launcher->stages.start_video_pipeline = [](const ConnectionParams&, SDL_Window*, bool&) { return false; };
    EXPECT_FALSE(launcher->connect(test::agent_params(agent->port()), nullptr));
    EXPECT_TRUE(logs.has_level(spdlog::level::err, "Launcher: video pipeline failed to start"));
    EXPECT_FALSE(launcher->is_running());
    // After a failed connect the caller still calls shutdown, and the agent must then see its
    // connections closed.
    launcher->shutdown();
    ASSERT_TRUE(agent->wait_for_all_closed(5000)) << "the handshake's socket was not closed";
}

TEST_F(SessionTest, PacketCountsFeedLossAndTotals) {
    agent = std::make_unique<AgentControl>(AgentControlOptions{});
    ASSERT_TRUE(agent->start());
    launcher = std::make_unique<Launcher>();
    launcher->set_handshake_settings(test::scaled_settings(0.1));
    std::mutex m;
    std::vector<ClientStats> seen;
    // Gives the same counts at each call: 3 of 100 packets missing, so the loss is 3 % whichever
    // tick is looked at.
    launcher->stages.video_packet_counts = [](std::uint64_t& e, std::uint64_t& r) {
        e = 100;
        r = 97;
    };
    launcher->stages.link_stats = [&](const ClientStats& s) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(s);
    };
    ASSERT_TRUE(launcher->connect(test::agent_params(agent->port()), nullptr));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        // Two reports mean that the counts were taken at least twice, which is where the minimum
        // total of 200 below comes from.
        return seen.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_FLOAT_EQ(seen.back().packet_loss_pct, 3.0f);
    }
    EXPECT_EQ(launcher->packets_expected_total() % 100, 0u);
    // Compares the ratio without dividing. After two ticks it is 194 * 100 = 19400 = 200 * 97.
    EXPECT_EQ(launcher->packets_received_total() * 100, launcher->packets_expected_total() * 97);
    EXPECT_GE(launcher->packets_expected_total(), 200u);
}

TEST(LauncherRules, NetworkThreadCount) {
    struct Case {
        unsigned hw, threads;
    };
    // The count follows the hardware threads but stays between 2 and 4. Zero is included because
    // std::thread::hardware_concurrency may return it when the number is unknown.
    for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{16, 4}}) {
        EXPECT_EQ(Launcher::io_threads_for(c.hw), c.threads) << c.hw;
    }
}

TEST(LauncherRules, AudioParityWords) {
    struct Case {
        const char* value;
        bool on;
    };
    // Whole words match in upper or lower case, without trimming spaces or taking prefixes: y and
    // 2 stay off, and so does a word with a space on either side. A null pointer means the
    // variable is unset.
    const Case cases[] = {
        {nullptr, false}, {"", false},    {"1", true},     {"on", true},       {"true", true},
        {"yes", true},    {"YES", true},  {"Enabled", true}, {"eNaBlEd", true}, {"TRUE", true},
        {"2", false},     {"y", false},   {"off", false},  {" yes", false},    {"yes ", false},
        {"enabledenabledx", false},
    };
    // The message replaces a null value by a word, since a null C string must not be streamed as
    // text.
    for (const auto& c : cases) EXPECT_EQ(Launcher::audio_parity_from_env(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST_F(SessionTest, AudioParityFromTheEnvironmentUnlessTheParametersAskForIt) {
    ::setenv("TW_AUDIO_PARITY", "Yes", 1);
    // The variable has to be set before this, because connect() both creates the Launcher and
    // connects it. The mixed case of the value also runs the word rule through a real session.
    connect();
    EXPECT_TRUE(launcher->params().audio_parity);
    ::unsetenv("TW_AUDIO_PARITY");
}

}  // namespace
}  // namespace tw
