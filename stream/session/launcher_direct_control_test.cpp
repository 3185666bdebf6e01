// A connected Launcher with its video socket and the direct control link
// against the agent simulator (control port, media endpoint and its side of
// the link): the capability and epoch table of the handshake, control lines on
// the media path once the link is up, fall back to the control connection in
// number order with nothing lost or repeated, "end_session" on both paths,
// the dropped-number report, and pongs over the link feeding the round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/irenderer.h"
#include "media/ivideo_decoder.h"
#include "platform/clock/clock.h"
#include "session/launcher.h"
#include "session/launcher_video.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/control_link_peer.h"
#include "sim/agent/media_peer.h"
#include "testing/launcher_test_support.h"
#include "testing/log_capture_for_test.h"
#include "tests/support/free_port.h"
#include "transport/direct_control_link.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// No picture is sent in these sessions; the video path only needs to exist.
class NullDecoder : public IVideoDecoder {
public:
    // Success here and in supports_codec lets the video pipeline start without a real decoder.
    bool initialize(std::uint8_t, std::uint32_t, std::uint32_t, gpu::Device*) override { return true; }
    DecodedFrame decode(const std::uint8_t*, std::size_t, std::uint32_t, bool) override { return {}; }
    void shutdown() override {}
    bool supports_codec(std::uint8_t) const override { return true; }
    std::string name() const override { return "null"; }
    DecoderStats stats() const override { return {}; }
};

// Accepts every call and draws nothing, so the video pipeline runs without a window or a GPU
// device. wait_for_slot returns true so that the pipeline isn't told there is no slot.
class NullRenderer : public IRenderer {
public:
    bool initialize(SDL_Window*, std::uint32_t, std::uint32_t) override { return true; }
    float render(gpu::Texture*, std::int32_t, std::int32_t) override { return 0.0f; }
    void clear() override {}
    bool redraw_snapshot() override { return false; }
    void bind_target() override {}
    bool wait_for_slot(std::uint32_t) override { return true; }
    void present() override {}
    void set_scale_mode(std::uint8_t) override {}
    std::uint8_t scale_mode() const override { return 0; }
    bool layout(RenderLayout&) const override { return false; }
    void resize(std::uint32_t, std::uint32_t) override {}
    void shutdown() override {}
    gpu::Device* device() const override { return nullptr; }
    std::string name() const override { return "null"; }
};

// Not zero, because an epoch of 0 means that no link was granted.
constexpr std::uint32_t kEpoch = 0x5eed0001;

// Byte i is first + 3 * i, cut to 8 bits. With first 7 the key runs 7, 10, 13 up to 100 at 32
// bytes, so the video key (from 7) and the input key (from 40) differ.
std::vector<std::uint8_t> fixed_key(std::uint8_t first, std::size_t size = 32) {
    std::vector<std::uint8_t> k(size);
    for (std::size_t i = 0; i < size; ++i) k[i] = static_cast<std::uint8_t>(first + 3 * i);
    return k;
}

// Joins the three simulated parts of the agent so that a line has one record whichever way it
// came: TCP lines and datagrams both end up in the link peer, which sorts out duplicates by
// number.
class DirectControlSession : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TW_DIRECT_CONTROL");
        ::unsetenv("TW_AUDIO_PARITY");
    }
    // Also called by hand between the cases of the table test, so it must cope with members that
    // are null and be fit to run twice. The launcher goes first, while the agent's side is still
    // there to talk to.
    void TearDown() override {
        if (launcher) launcher->shutdown();
        launcher.reset();
        // The link side sends through the media endpoint, which calls into the link side.
        if (link_peer) link_peer->close();
        if (media) media->stop();
        if (agent) agent->stop();
        link_peer.reset();
    }

    // Agent (control port, media endpoint, link side) and a connected Launcher.
    void connect(std::optional<nlohmann::json> caps = nlohmann::json(8),
                 std::optional<nlohmann::json> epoch = nlohmann::json(kEpoch), std::size_t input_key_size = 32,
                 bool answer_pings = true) {
        const auto video_key = fixed_key(7);
        const auto input_key = fixed_key(40, input_key_size);
        // The peer is given kEpoch whatever epoch the handshake offers, so a case with a different
        // offer doesn't change the peer's keys.
        link_peer = std::make_unique<sim::ControlLinkPeer>(input_key, kEpoch);
        // Set before anything connects, so there is no moment when the peer answers something the
        // test wanted silenced.
        link_peer->set_faults(initial_faults);

        sim::AgentControlOptions o;
        o.video_key = video_key;
        o.input_key = input_key;
        o.caps = caps;
        o.ctl_epoch = epoch;
        o.answer_pings = answer_pings;
        agent = std::make_unique<sim::AgentControl>(o);
        sim::ControlLinkPeer* lp = link_peer.get();
        // Hands each TCP line to the link peer, which needs both paths to recognise a fallen-back
        // line it already has. The raw pointer holds because TearDown stops the agent before it
        // resets the link peer.
        agent->set_line_observer([lp](const sim::ReceivedLine& line) { lp->on_control_line(line.text); });
        ASSERT_TRUE(agent->start());

        media = std::make_unique<sim::MediaPeer>();
        sim::MediaPeerOptions mo;
        std::copy(video_key.begin(), video_key.end(), mo.key.begin());
        media->set_control_handler([lp](const std::uint8_t* d, std::size_t n) { return lp->on_datagram(d, n); });
        ASSERT_TRUE(media->start(mo));
        sim::MediaPeer* mp = media.get();
        // The peer can send only once the media endpoint knows the engine's address; until then
        // client returns false and so does the sender.
        link_peer->set_sender([mp](const std::vector<std::uint8_t>& d) {
            std::string address;
            std::uint16_t port = 0;
            return mp->client(address, port) && mp->send_to(address, port, d);
        });

        launcher = std::make_unique<Launcher>();
        launcher->set_handshake_settings(test::scaled_settings(0.1));
        launcher->stun_servers.clear();
        launcher->install_video_pipeline();
        // The factories are replaced before connect, because that is where the pipeline builds its
        // renderer and decoder.
        launcher->video()->make_renderer = [] { return std::make_unique<NullRenderer>(); };
        launcher->video()->make_decoder = [] { return std::make_unique<NullDecoder>(); };
        // Has to come before connect too, or the start stage would have no hook to run and no link
        // would be built.
        launcher->install_direct_control();
        ConnectionParams p = test::agent_params(agent->port());
        p.flags = 0;
        p.width = 320;
        p.height = 180;
        p.video_port = test::free_udp_port();
        // The direct candidate leads the video socket to the media endpoint, which is also the
        // path the link's datagrams take.
        p.candidate_ip = "127.0.0.1";
        p.candidate_port = media->port();
        p.candidate_is_direct = 1;
        p.no_audio = true;
        ASSERT_TRUE(launcher->connect(p, nullptr));
    }

    std::shared_ptr<ctl::DirectControlLink> link() { return launcher->direct_control_link(); }
    std::uint8_t link_state() {
        const auto l = link();
        // 255 stands for no link at all and so can't be mistaken for the state 2 that wait_up
        // looks for.
        return l ? l->stats().state : 255;
    }
    void wait_up() {
        ASSERT_TRUE(eventually([&] { return link_state() == 2; }, 30s))
            << "the link never came up (state " << int(link_state()) << ")";
    }
    // Builds a fresh set of faults, so any fault not named here returns to its default. The pong
    // test relies on that to have pings answered again.
    void set_faults(bool answering, double drop_incoming = 0.0) {
        sim::LinkFaults f;
        f.answering = answering;
        f.drop_incoming = drop_incoming;
        link_peer->set_faults(f);
    }
    // What the agent took in with a number, in order: (cseq, text).
    std::vector<sim::DeliveredMessage> numbered() {
        // A cseq of 0 marks a message sent without a number, such as the fixed end_session line;
        // those have no place in the order.
        std::vector<sim::DeliveredMessage> out;
        for (auto& d : link_peer->delivered()) {
            if (d.cseq != 0) out.push_back(d);
        }
        return out;
    }
    // The numbered messages came once each, in ascending order, gaps only where reported lost.
    void expect_in_order_once() {
        // Walks the numbers from 1. With 1, 2 and 5 delivered and 3 and 4 reported lost, the
        // expected number moves from 3 to 5 and matches. A second 2 would fail against the
        // expected 3, and so would a gap nobody reported.
        const auto skipped = link_peer->skipped();
        std::uint32_t expected = 1;
        for (const auto& d : numbered()) {
            while (skipped.count(expected) != 0) ++expected;
            EXPECT_EQ(d.cseq, expected) << d.text;
            expected = d.cseq + 1;
        }
    }
    std::vector<std::string> texts_of(const std::string& type) {
        std::vector<std::string> out;
        for (const auto& d : link_peer->delivered_of_type(type)) out.push_back(d.text);
        return out;
    }
    // Searches the raw text of the lines that came over TCP, so it counts what really used that
    // path, including copies the link peer rejected as duplicates.
    std::size_t tcp_lines_with(const std::string& part) {
        std::size_t n = 0;
        for (const auto& l : agent->lines()) n += l.text.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    test::LogCapture logs;
    // Read by connect, so a test must change it before connecting.
    sim::LinkFaults initial_faults;
    // Members are destroyed from the bottom up, so the launcher goes before the endpoints it talks
    // to, and the link peer outlives the agent and the media endpoint whose callbacks point at it.
    std::unique_ptr<sim::ControlLinkPeer> link_peer;
    std::unique_ptr<sim::AgentControl> agent;
    std::unique_ptr<sim::MediaPeer> media;
    std::unique_ptr<Launcher> launcher;
};

// A link needs all of this: the capability offered by the engine, the same bit in the agent's
// answer and a usable epoch. Each case changes one of them, or shows a variation that is still
// accepted.
TEST_F(DirectControlSession, CapsAndEpochDecideWhetherALinkStarts) {
    struct Case {
        const char* env;  // TW_DIRECT_CONTROL (null: unset)
        std::optional<nlohmann::json> caps;
        std::optional<nlohmann::json> epoch;
        std::uint32_t auth_caps;
        std::uint32_t link_epoch;
    };
    // The engine offers capability 8, or 0 when the variable is "0". An answer of 12 is 8 + 4 and
    // still holds the bit, while 4 doesn't. A missing, zero, negative or text epoch counts as none
    // and leaves the link epoch at 0.
    const Case cases[] = {
        {nullptr, nlohmann::json(8), nlohmann::json(kEpoch), 8, kEpoch},
        {"1", nlohmann::json(12), nlohmann::json(kEpoch), 8, kEpoch},
        {"0", nlohmann::json(8), nlohmann::json(kEpoch), 0, 0},
        {nullptr, std::nullopt, std::nullopt, 8, 0},
        {nullptr, nlohmann::json(8), nlohmann::json(0), 8, 0},
        {nullptr, nlohmann::json(8), nlohmann::json("7"), 8, 0},
        {nullptr, nlohmann::json(8), nlohmann::json(-7), 8, 0},
        {nullptr, nlohmann::json(4), nlohmann::json(kEpoch), 8, 0},
        {nullptr, nlohmann::json(8), nlohmann::json(0x100000000ull + kEpoch), 8, kEpoch},  // low 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.env ? c.env : "unset") << " caps "
                                        << (c.caps ? c.caps->dump() : "-") << " epoch "
                                        << (c.epoch ? c.epoch->dump() : "-"));
        if (c.env) {
            ::setenv("TW_DIRECT_CONTROL", c.env, 1);
        } else {
            ::unsetenv("TW_DIRECT_CONTROL");
        }
        // Builds a new agent, peers and launcher, after the environment is set, since the offer
        // made in the handshake depends on it.
        connect(c.caps, c.epoch);
        const auto auth = nlohmann::json::parse(agent->last_auth_line());
        EXPECT_EQ(auth["caps"].get<std::uint32_t>(), c.auth_caps);
        EXPECT_EQ(launcher->link_epoch(), c.link_epoch);
        // The link exists exactly when the epoch is non-zero, which is the condition
        // start_direct_control tests.
        EXPECT_EQ(link() != nullptr, c.link_epoch != 0);
        EXPECT_EQ(logs.count("Launcher: direct control link started - control messages take the media path once "
                             "the agent answers there"),
                  c.link_epoch != 0 ? 1 : 0);
        // Ends this session before the next case replaces its parts, and the log is cleared so
        // that the start message is counted afresh.
        TearDown();
        logs.clear();
    }
    ::unsetenv("TW_DIRECT_CONTROL");
}

// The epoch is granted as usual, but a key one byte short fails the length test in
// start_direct_control. No route is published, so send_control falls through to TCP.
TEST_F(DirectControlSession, AnInputKeyOf31BytesKeepsControlOnTcp) {
    connect(nlohmann::json(8), nlohmann::json(kEpoch), 31);
    EXPECT_EQ(launcher->link_epoch(), kEpoch);
    EXPECT_EQ(link(), nullptr);
    EXPECT_EQ(logs.count("Launcher: direct control granted but no usable input key - control stays on TCP"), 1);
    launcher->send_control(R"({"type":"request_idr"})");
    // The test sends one such line itself, so a count of two expects one more from the session;
    // the last one is compared with the text sent here.
    ASSERT_TRUE(agent->wait_for_type("request_idr", 2, 30000));
    EXPECT_EQ(agent->lines_of_type("request_idr").back().text, R"({"type":"request_idr"})");
}

TEST_F(DirectControlSession, ControlLinesTakeTheMediaPathOnceTheLinkIsUp) {
    connect();
    wait_up();
    for (int i = 1; i <= 5; ++i) launcher->send_control(R"({"bitrate":)" + std::to_string(1000 * i) + R"(,"type":"set_settings"})");
    ASSERT_TRUE(link_peer->wait_for_type("set_settings", 5, 30000));
    for (const auto& d : link_peer->delivered_of_type("set_settings")) EXPECT_EQ(d.path, "udp") << d.text;
    // The path recorded for each message shows where it was first taken; this also rules out a
    // copy sent over TCP besides.
    EXPECT_EQ(tcp_lines_with("set_settings"), 0u);
    // Pings and statistics go as newest-only datagrams, and every reliable one is acknowledged.
    ASSERT_TRUE(eventually([&] { return link()->stats().sent_unreliable >= 3 && link()->stats().acked >= 5; }, 30s));
    bool saw_ping = false;
    for (const auto& m : link_peer->newest_only()) saw_ping |= m.payload.find("\"type\":\"ping\"") != std::string::npos;
    EXPECT_TRUE(saw_ping);
    EXPECT_EQ(link_peer->duplicates(), 0u);
    expect_in_order_once();

    launcher->shutdown();
    EXPECT_EQ(logs.count("Launcher: direct control link stopped (up; udp "), 1);
    // The link is stopped first at shutdown, while the statistics reporter that its pongs feed is
    // still running.
    EXPECT_LT(logs.index_of("Launcher: direct control link stopped"), logs.index_of("StatsReporter: stopped"));
}

// Losing only the answers is the harder case: the agent already has each line when the engine
// gives up on it, so the copies that fall back to TCP have to be recognised by number and taken
// once.
TEST_F(DirectControlSession, WhenThePathStopsAnsweringPendingLinesFallBackInOrder) {
    connect();
    wait_up();
    set_faults(false);  // the agent reads the datagrams but answers nothing
    for (int i = 1; i <= 6; ++i) launcher->send_control(R"({"bitrate":)" + std::to_string(i) + R"(,"type":"set_settings"})");
    ASSERT_TRUE(link_peer->wait_for_type("set_settings", 6, 30000));
    // Unacknowledged, they are sent three times and then go over the control connection.
    ASSERT_TRUE(eventually([&] { return tcp_lines_with("set_settings") >= 6; }, 30s))
        << "fell back " << link()->stats().fell_back;
    EXPECT_NE(link_state(), 2);
    std::vector<std::uint32_t> tcp_numbers;
    // Lines that fell back carry their number in the text, which is how their order on the TCP
    // connection can be checked.
    for (const auto& l : agent->lines_of_type("set_settings")) {
        tcp_numbers.push_back(nlohmann::json::parse(l.text)["cseq"].get<std::uint32_t>());
    }
    EXPECT_TRUE(std::is_sorted(tcp_numbers.begin(), tcp_numbers.end()));
    // Three sends of a line are two resends, so six lines could reach twelve; the check asks for
    // six at least.
    EXPECT_GE(link()->stats().resent, 6u);
    EXPECT_GE(link()->stats().fell_back, 6u);
    // The agent's record: each message once, in order, even though it arrived on both paths.
    std::vector<std::string> bitrates;
    for (const auto& t : texts_of("set_settings")) bitrates.push_back(nlohmann::json::parse(t)["bitrate"].dump());
    EXPECT_EQ(bitrates, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    // Each of the six arrived as a datagram before its TCP copy, so there are at least six
    // duplicates; resent datagrams can add more.
    EXPECT_GE(link_peer->duplicates(), 6u);
    expect_in_order_once();
    EXPECT_GE(logs.count("Control: direct link up -> probing ("), 1);

    // Answers again: the probes bring the link back and lines take the media path again.
    set_faults(true);
    wait_up();
    // Sent only once the link is up again, otherwise the line could rightly take the TCP path and
    // the check of its path would fail.
    launcher->send_control(R"({"bitrate":7,"type":"set_settings"})");
    ASSERT_TRUE(link_peer->wait_for_type("set_settings", 7, 30000));
    EXPECT_EQ(link_peer->delivered_of_type("set_settings").back().path, "udp");
    expect_in_order_once();
}

// An end_session given to the link goes out on both paths at once under one number. The peer takes
// whichever copy comes first and counts the other as a duplicate.
TEST_F(DirectControlSession, EndSessionTravelsBothPathsAndIsTakenOnce) {
    connect();
    wait_up();
    launcher->send_control(R"({"type":"end_session"})");
    ASSERT_TRUE(link_peer->wait_for_type("end_session", 1, 30000));
    ASSERT_TRUE(eventually([&] { return tcp_lines_with("\"type\":\"end_session\"") == 1; }));
    const auto taken = link_peer->delivered_of_type("end_session");
    ASSERT_EQ(taken.size(), 1u);
    const auto cseq = taken[0].cseq;
    EXPECT_NE(cseq, 0u);
    // The TCP copy must carry the same number as the one taken, or the peer could not tell that
    // they are the same message.
    EXPECT_EQ(agent->lines_of_type("end_session").at(0).text,
              R"({"cseq":)" + std::to_string(cseq) + R"(,"type":"end_session"})");
    // The second copy may still be on its way when the first is taken, so the duplicate is waited
    // for rather than read at once.
    ASSERT_TRUE(link_peer->wait_until([&] { return link_peer->duplicates() == 1; }, 5000));

    // The session's own end still goes over TCP as its fixed line.
    launcher->end_session();
    // The first of the two is the relayed copy from above; the second comes from
    // Launcher::end_session, which skips the link and writes its line without a number.
    ASSERT_TRUE(agent->wait_for_type("end_session", 2, 30000));
    EXPECT_EQ(agent->lines_of_type("end_session").at(1).text, R"({"type":"end_session"})");
    EXPECT_EQ(logs.count("Launcher: end_session sent to the agent"), 1);
}

// With the connection closed relay_control_line refuses lines, and with every incoming datagram
// dropped the media path delivers none. The numbers are then lost for good, and the agent has to
// be told or it would wait for them forever.
TEST_F(DirectControlSession, NumbersLostOnBothPathsReachTheAgentAsDropped) {
    connect();
    wait_up();
    // The control connection goes away and the media path loses everything from the engine.
    set_faults(true, 1.0);
    agent->close_connections();
    ASSERT_TRUE(eventually([&] { return !launcher->is_running(); }, 30s));
    // Read after both paths are cut, so it is the first number the agent will miss. If it is 4,
    // the three lines below must show up in the report as 4, 5 and 6.
    const std::uint32_t before = link_peer->next_expected();
    for (int i = 1; i <= 3; ++i) launcher->send_control(R"({"bitrate":)" + std::to_string(i) + R"(,"type":"set_settings"})");
    ASSERT_TRUE(eventually([&] { return link()->stats().fell_back >= 3; }, 30s));

    // The media path recovers: the report reaches the agent over it, and it moves past the lost numbers.
    set_faults(true, 0.0);
    ASSERT_TRUE(link_peer->wait_until([&] { return !link_peer->delivered_of_type("ctl_skip").empty(); }, 15000))
        << "no ctl_skip";
    const auto skip = link_peer->delivered_of_type("ctl_skip").front();
    EXPECT_EQ(skip.path, "udp");
    const auto cdrop = nlohmann::json::parse(skip.text)["cdrop"].get<std::vector<std::uint32_t>>();
    // The report may name further numbers, so the test looks for its own three rather than
    // comparing the whole list.
    for (std::uint32_t n = before; n < before + 3; ++n) {
        EXPECT_NE(std::find(cdrop.begin(), cdrop.end(), n), cdrop.end()) << n;
        EXPECT_EQ(link_peer->skipped().count(n), 1u) << n;
    }
    // The report has a number of its own, and the agent has to move past that one as well as the
    // lost ones.
    EXPECT_GT(link_peer->next_expected(), skip.cseq);
    // Lost lines are only reported, not sent again, so none of the settings may appear after the
    // path recovers.
    EXPECT_TRUE(texts_of("set_settings").empty());
    expect_in_order_once();
}

TEST_F(DirectControlSession, PongsOverTheLinkFeedTheRoundTrip) {
    // With pongs off on both paths, the only one that can arrive at first is the one the test
    // sends itself, so the round trip stays at 0 unless that pong is wrongly used.
    initial_faults.answer_pings = false;  // no pongs over the link for now
    connect(nlohmann::json(8), nlohmann::json(kEpoch), 32, false);  // and none over TCP
    wait_up();
    // A pong from 6 s ago arrives and is no sample.
    link_peer->send_newest_only(R"({"ts":)" + std::to_string(now_us() - 6'000'000) + R"(,"type":"pong"})");
    // The pong must have been delivered first; without this wait a round trip of 0 could just mean
    // that nothing had arrived yet.
    ASSERT_TRUE(eventually([&] { return link()->stats().delivered == 1; }, 30s));
    // 6 s is 6000 ms, past the 5000 ms limit in on_direct_message, so the value must not have
    // moved.
    EXPECT_EQ(launcher->client_stats().rtt_ms, 0.0f);
    EXPECT_EQ(launcher->client_stats().rtt_ms, 0.0f);
    // The agent's pongs to the engine's pings come back over the link.
    set_faults(true);
    // Pongs over TCP are still off, so a value above 0 can only have come over the link.
    ASSERT_TRUE(eventually([&] { return launcher->client_stats().rtt_ms > 0.0f; }, 30s));
    EXPECT_LT(launcher->client_stats().rtt_ms, 5000.0f);
    // The old pong the test sent counts as one, so two shows that at least one real answer came
    // in.
    EXPECT_GE(link()->stats().delivered, 2u);
}

}  // namespace
}  // namespace tw
