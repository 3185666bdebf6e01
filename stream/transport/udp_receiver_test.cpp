/*
 * Drives a UdpReceiver with real datagrams over loopback and checks where each one ends up: the
 * media sink, the control handler, the probe logic or the runt counter. The tests share one order:
 * open the receiver, install the sink and any token or peer, start, send, then poll with
 * eventually() until exact counts are reached. Callbacks run on io threads, so what they share
 * with the test thread is atomic or guarded by a mutex. Tests that depend on time replace the
 * clock with a manual one, and receivers are stopped before their io threads are joined.
 */
#include "transport/udp_receiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "sim/agent/media_peer.h"
#include "testing/media_test_support.h"
#include "testing/udp_receiver_test_support.h"
#include "transport/decryption.h"
#include "transport/media_header.h"

namespace tw {
namespace {

using testing::eventually;
using testing::IoThreads;
using testing::LogCapture;
using testing::PlainUdp;

// Byte i is seed + 11 * i modulo 256, so seed 1 gives 1, 12, 23 and so on. Different seeds differ
// in every byte, which makes a mix-up of keys certain to show.
std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 11 * i);
    return k;
}

// Builds 4 bytes of magic and the first 8 bytes of the token, so token must point to at least 8
// bytes. At 12 bytes the frame is shorter than a media header, which is why a rejected one is
// counted as a runt.
std::vector<std::uint8_t> frame(const char* magic, const std::uint8_t* token) {
    std::vector<std::uint8_t> f(12);
    std::memcpy(f.data(), magic, 4);
    std::memcpy(f.data() + 4, token, 8);
    return f;
}

// What the session's sorters do with the datagrams of one socket: sort by
// kind, open with the stream's key, count what is dropped.
struct SortingSink {
    // Guards the map and both counters, since the sink runs on io threads while the test thread
    // polls total().
    std::mutex m;
    std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>> opened;  // kind -> plaintexts
    std::uint64_t unknown_kind = 0, unopened = 0;
    Decryption* video = nullptr;
    Decryption* cursor = nullptr;
    Decryption* audio = nullptr;

    void operator()(const std::uint8_t* data, std::size_t n, const UdpReceiver::Endpoint&) {
        MediaHeader h;
        std::lock_guard lock(m);
        if (!parse_media_header(data, n, h) || !is_known_stream_kind(h.kind)) {
            ++unknown_kind;
            return;
        }
        // Any known kind other than 1 and 2 goes to cursor. The three pointers are not checked, so
        // they must be set before the receiver starts.
        Decryption* d = h.kind == 1 ? video : h.kind == 2 ? audio : cursor;
        std::array<std::uint8_t, 1226> out{};
        std::size_t len = 0;
        // The whole header is passed as authenticated data, so a change to any header byte makes
        // the open fail even though the payload is intact.
        if (!d->decrypt(data, data + kMediaHeaderSize, n - kMediaHeaderSize, out.data(), out.size(), &len)) {
            ++unopened;
            return;
        }
        opened[h.kind].emplace_back(out.begin(), out.begin() + len);
    }
    // Each datagram handed to the sink adds exactly one to this sum, whether opened, refused or of
    // unknown kind, so a test can wait for a known total. Runts stay out of it because they do not
    // reach the sink.
    std::size_t total() {
        std::lock_guard lock(m);
        std::size_t t = unknown_kind + unopened;
        for (auto& [k, v] : opened) t += v.size();
        return t;
    }
};

// Opens a port that another socket already holds. The expected text includes 98, the Linux number
// for an address in use, so the check is tied to that platform.
TEST(UdpReceiverOpen, BindFailureIsACleanNullWithTheFailedStep) {
    LogCapture logs;
    PlainUdp taken("0.0.0.0");
    ASSERT_TRUE(taken.bound);
    asio::io_context io;
    auto r = UdpReceiver::open(io, taken.port);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(logs->count_at(spdlog::level::err, "UdpReceiver: bind failed on port " + std::to_string(taken.port) +
                                                      ": Address already in use (98)"),
              1);
}

// Port 0 lets the system choose, so local_port() has to report the real port. The buffer size
// granted depends on the host; the test pins just the size asked for, 2097152 bytes or 2 MiB.
TEST(UdpReceiverOpen, BindsAndLogsTheEffectiveReceiveBuffer) {
    LogCapture logs;
    asio::io_context io;
    auto r = UdpReceiver::open(io, 0);
    ASSERT_NE(r, nullptr);
    const auto port = r->local_port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(logs->count_at(spdlog::level::info, "UdpReceiver: bound to port " + std::to_string(port)), 1);
    EXPECT_EQ(logs->count_at(spdlog::level::debug, "UdpReceiver: SIO_UDP_CONNRESET disabled on port"), 1);
    EXPECT_EQ(logs->count("UdpReceiver: receive buffer "), 1);
    EXPECT_EQ(logs->count("(asked 2097152)"), 1);
}

// Fixture with an open but unstarted receiver and a peer that seals media with video_key. Each
// test installs its own sink and then calls start().
class UdpReceiverLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        rx = UdpReceiver::open(io.io, 0);
        ASSERT_NE(rx, nullptr);
        sim::MediaPeerOptions o;
        o.key = video_key;
        ASSERT_TRUE(peer.start(o));
        peer.set_client("127.0.0.1", rx->local_port());
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, so rx may be null. Stopping first ends the receive
        // loop, and rx is destroyed after the join so that no handler can touch a dead receiver.
        if (rx) rx->stop();
        io.join();
        rx.reset();
    }
    // Declared before rx so that it is destroyed after it: the receiver works on this io context.
    IoThreads io{3};
    std::unique_ptr<UdpReceiver> rx;
    std::array<std::uint8_t, 32> video_key = key_of(1);
    std::array<std::uint8_t, 32> audio_key = key_of(2);
    sim::MediaPeer peer;
};

// Sends six good and eight bad datagrams and accounts for each of them, in the sink, in the
// decryption counters or as a runt.
TEST_F(UdpReceiverLoopback, SortsByKindOpensAndCountsEveryDrop) {
    auto video = make_decryption();
    auto cursor = make_decryption();
    auto audio = make_decryption();
    ASSERT_TRUE(video->set_key(video_key.data(), 32));
    // The cursor shares the video key but has a decryption object of its own, so its failures are
    // counted apart from those of the video.
    ASSERT_TRUE(cursor->set_key(video_key.data(), 32));
    ASSERT_TRUE(audio->set_key(audio_key.data(), 32));
    SortingSink sink;
    sink.video = video.get();
    sink.cursor = cursor.get();
    sink.audio = audio.get();
    rx->set_media_sink([&](const std::uint8_t* d, std::size_t n, const UdpReceiver::Endpoint& e) { sink(d, n, e); });
    rx->start();

    auto payload = [](std::uint8_t tag, std::size_t n) { return std::vector<std::uint8_t>(n, tag); };
    sim::MediaFields f;
    // Good ones: 3 video (one a 1200-byte datagram), 1 cursor, 2 audio (one parity in the second domain).
    f.kind = 1; f.frame_id = 1; f.flags = 1;
    // The header takes 22 bytes and the tag 16, so 22 + 1162 + 16 makes the 1200-byte datagram.
    peer.send_media(f, payload(0xA1, 1162));
    f.frame_id = 2; f.flags = 0;
    peer.send_media(f, payload(0xA2, 10));
    f.frame_id = 3;
    // An empty payload is still valid: header and tag alone, 38 bytes, which open to an empty
    // plaintext.
    peer.send_media(f, {});
    f.kind = 3; f.frame_id = 9;
    peer.send_media(f, payload(0xC1, 20));
    // Audio is sealed by hand because the peer was started with the video key.
    std::vector<std::uint8_t> audio_data = sim::seal_media_datagram(audio_key, {2, 100, 0, 1, 0, 0, {}}, payload(0xB1, 60));
    std::vector<std::uint8_t> audio_parity = sim::seal_media_datagram(audio_key, {2, 100, 0, 4, 0x20, 0, {}}, payload(0xB2, 60));
    peer.send_bytes(audio_data);
    peer.send_bytes(audio_parity);

    // Bad ones.
    auto tampered_header = sim::seal_media_datagram(video_key, {1, 5, 0, 1, 0, 0, {}}, payload(1, 40));
    tampered_header[18] ^= 0x01;  // an opaque byte: still authenticated
    auto tampered_payload = sim::seal_media_datagram(video_key, {1, 6, 0, 1, 0, 0, {}}, payload(1, 40));
    tampered_payload[30] ^= 0x80;
    auto wrong_key = sim::seal_media_datagram(key_of(77), {3, 7, 0, 1, 0, 0, {}}, payload(1, 40));
    auto parity_flag_flipped = audio_parity;
    // Clears the 0x20 the datagram was sealed with. The payload is untouched, but the header no
    // longer matches the tag.
    parity_flag_flipped[12] ^= 0x20;
    auto short_media = sim::seal_media_datagram(video_key, {1, 8, 0, 1, 0, 0, {}}, {});
    short_media.resize(30);  // a header and 8 bytes: less than a tag
    auto unknown = sim::seal_media_datagram(video_key, {9, 8, 0, 1, 0, 0, {}}, payload(1, 40));
    std::vector<std::uint8_t> runt(21, 0x01);
    for (const auto& d : {tampered_header, tampered_payload, wrong_key, parity_flag_flipped, short_media, unknown, runt,
                          std::vector<std::uint8_t>(1, 0x00)}) {
        peer.send_bytes(d);
    }

    // The sink gets 6 good datagrams, 5 that do not open and 1 of unknown kind, 12 in all. The
    // 21-byte and the 1-byte datagram are shorter than a header and make the 2 runts.
    ASSERT_TRUE(eventually([&] { return sink.total() == 12 && rx->runts() == 2; }))
        << "sink saw " << sink.total() << ", runts " << rx->runts();
    std::lock_guard lock(sink.m);
    ASSERT_EQ(sink.opened[1].size(), 3u);
    ASSERT_EQ(sink.opened[3].size(), 1u);
    ASSERT_EQ(sink.opened[2].size(), 2u);
    std::size_t big = 0;
    // The size is tested first, which keeps p[0] from being read on the empty plaintext.
    for (auto& p : sink.opened[1]) big += p.size() == 1162 && p[0] == 0xA1 ? 1 : 0;
    EXPECT_EQ(big, 1u);
    EXPECT_EQ(sink.opened[3][0], payload(0xC1, 20));
    EXPECT_EQ(sink.unknown_kind, 1u);
    // Four of these are authentication failures, counted below. The fifth is the 30-byte one,
    // refused for its length and absent from auth_failures().
    EXPECT_EQ(sink.unopened, 5u);
    EXPECT_EQ(video->auth_failures(), 2u);   // tampered header, tampered payload
    EXPECT_EQ(cursor->auth_failures(), 1u);  // wrong key
    EXPECT_EQ(audio->auth_failures(), 1u);   // parity flag flipped
    EXPECT_EQ(rx->packets(), 12u);  // the sorters drop some, but all were media to the socket
    EXPECT_EQ(rx->runts(), 2u);
}

// Runs a second link model with the same seed beside the real one and compares the frame ids
// received with those the model let through, order included.
TEST(UdpReceiverImpairedLink, SeededLossDuplicationAndReorderingArriveAsTheLinkSentThem) {
    IoThreads io(2);
    auto rx = UdpReceiver::open(io.io, 0);
    ASSERT_NE(rx, nullptr);
    const auto key = key_of(9);
    auto dec = make_decryption();
    ASSERT_TRUE(dec->set_key(key.data(), 32));
    sim::LinkImpairment imp;
    imp.loss = 0.1;
    imp.duplicate = 0.1;
    imp.reorder = 0.1;
    imp.seed = 7;
    sim::MediaPeer peer;
    sim::MediaPeerOptions o;
    o.key = key;
    o.impairment = imp;
    ASSERT_TRUE(peer.start(o));
    peer.set_client("127.0.0.1", rx->local_port());
    std::mutex m;
    std::vector<std::uint32_t> frames;
    rx->set_media_sink([&](const std::uint8_t* d, std::size_t n, const UdpReceiver::Endpoint&) {
        std::array<std::uint8_t, 64> out{};
        std::size_t len = 0;
        // A fatal assertion in a lambda leaves just the lambda. The frame is then not recorded,
        // and the wait for the full count fails too.
        ASSERT_TRUE(dec->decrypt(d, d + 22, n - 22, out.data(), out.size(), &len));
        MediaHeader h;
        parse_media_header(d, n, h);
        std::lock_guard lock(m);
        frames.push_back(h.frame_id);
    });
    rx->start();
    // The same seed over the same sequence gives the order the socket must see.
    sim::ImpairedLink model(imp);
    std::vector<std::uint32_t> want;
    for (std::uint32_t i = 0; i < 300; ++i) {
        sim::MediaFields f;
        f.frame_id = i;
        peer.send_media(f, {static_cast<std::uint8_t>(i)});  // the link may drop, repeat or hold it
        // The model carries the index in two bytes because one byte would repeat after 255. Index
        // 299 travels as 43 and 1, and 43 | (1 << 8) gives 299 back. Each send needs exactly one
        // push, or the two links drift apart.
        for (auto& d : model.push({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)})) {
            want.push_back(static_cast<std::uint32_t>(d[0] | (d[1] << 8)));
        }
        // A short pause after every 50 datagrams lets the receiver drain its socket buffer; a loss
        // there would not be in the model.
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Both links may still hold a datagram back for reordering, so both are flushed before the
    // comparison.
    peer.flush();
    for (auto& d : model.flush()) want.push_back(static_cast<std::uint32_t>(d[0] | (d[1] << 8)));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return frames.size() == peer.media_sent();
    })) << frames.size() << " of " << peer.media_sent();
    const auto link = peer.link();
    // At a rate of 0.1 about 30 of 300 are expected for each effect. The floor of 10 proves the
    // impairment really took place.
    EXPECT_GT(link.dropped(), 10u);
    EXPECT_GT(link.duplicated(), 10u);
    EXPECT_GT(link.reordered(), 10u);
    std::lock_guard lock(m);
    EXPECT_EQ(frames.size(), 300 - link.dropped() + link.duplicated());
    // This also requires the receiver to deliver datagrams one after another, although two threads
    // serve the io context.
    EXPECT_EQ(frames, want) << "each datagram opened, in the order the link sent them";
    EXPECT_FALSE(std::is_sorted(frames.begin(), frames.end())) << "some arrive out of order";
    EXPECT_EQ(dec->auth_failures(), 0u);
    rx->stop();
    io.join();
}

// The decryption object is left without a key, so all 210 datagrams are refused.
TEST_F(UdpReceiverLoopback, MissingKeyWarningsAreThinned) {
    LogCapture logs;
    auto unkeyed = make_decryption();
    std::atomic<int> refused{0};
    rx->set_media_sink([&](const std::uint8_t* d, std::size_t n, const UdpReceiver::Endpoint&) {
        std::array<std::uint8_t, 1226> out{};
        std::size_t len = 0;
        if (!unkeyed->decrypt(d, d + 22, n - 22, out.data(), out.size(), &len)) ++refused;
    });
    rx->start();
    sim::MediaFields f;
    for (int i = 0; i < 210; ++i) {
        f.frame_id = static_cast<std::uint32_t>(i);
        peer.send_media(f, {1, 2, 3});
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // stay within the socket buffer
    }
    ASSERT_TRUE(eventually([&] { return refused.load() == 210; })) << refused.load();
    // The 7 belongs to exactly 210 refusals; changing the loop count means working it out again.
    EXPECT_EQ(logs->count_at(spdlog::level::warn, "Decryption: attempted decrypt before key is set"), 7);
    // A refusal for want of a key is not counted as an authentication failure.
    EXPECT_EQ(unkeyed->auth_failures(), 0u);
}

// Walks through four states: no handler, a handler that accepts, one that refuses, and the handler
// removed again. The counts build up across the steps, so their order matters.
TEST_F(UdpReceiverLoopback, ControlDatagramsGoToTheHandlerFirst) {
    std::atomic<int> media{0}, control{0};
    std::atomic<bool> accept{true};
    rx->set_media_sink([&](const std::uint8_t*, std::size_t, const UdpReceiver::Endpoint&) { ++media; });
    rx->start();
    // n must be at least 4 to hold the magic.
    auto twc = [](std::size_t n) {
        std::vector<std::uint8_t> d(n, 0x33);
        std::memcpy(d.data(), "TWC1", 4);
        return d;
    };
    // No handler: a short one is a runt, a long one reaches the media sink.
    peer.send_bytes(twc(10));
    peer.send_bytes(twc(40));
    ASSERT_TRUE(eventually([&] { return media == 1 && rx->runts() == 1; }));
    rx->set_control_handler([&](const std::uint8_t* d, std::size_t n) {
        EXPECT_EQ(std::memcmp(d, "TWC1", 4), 0);
        ++control;
        (void)n;
        return accept.load();
    });
    peer.send_bytes(twc(10));
    peer.send_bytes(twc(40));
    // Accepted datagrams must raise neither media nor runts. The exact counts in the next wait
    // would be missed if they did.
    ASSERT_TRUE(eventually([&] { return control == 2; }));
    accept = false;  // a refused control datagram goes on as media when long enough
    peer.send_bytes(twc(40));
    peer.send_bytes(twc(10));
    // The handler sees both datagrams and refuses them, so control goes from 2 to 4. The 40-byte
    // one then becomes media and the 10-byte one a runt.
    ASSERT_TRUE(eventually([&] { return control == 4 && media == 2 && rx->runts() == 2; }));
    rx->set_control_handler(nullptr);
    peer.send_bytes(twc(40));
    ASSERT_TRUE(eventually([&] { return media == 3; }));
    EXPECT_EQ(control.load(), 4);
}

TEST_F(UdpReceiverLoopback, ProbeRepliesNeedTheTokenAndAreNoMedia) {
    std::atomic<int> media{0};
    rx->set_media_sink([&](const std::uint8_t*, std::size_t, const UdpReceiver::Endpoint&) { ++media; });
    PlainUdp agent;
    // Without a token every 12-byte datagram is a runt.
    rx->start();
    // The key merely supplies 8 bytes here; no token was set on the receiver, so nothing can
    // match.
    agent.send("127.0.0.1", rx->local_port(), frame("TWP1", video_key.data()));
    ASSERT_TRUE(eventually([&] { return rx->runts() == 1; }));
    EXPECT_FALSE(rx->direct_path_recent());
}

// Sends a wrong echo, a check and a right echo in turn. Only the last may mark the direct path as
// recent.
TEST(UdpReceiverProbeReplies, EchoFromThePeerConfirmsThePathAndWrongTokensAreRunts) {
    IoThreads io(2);
    auto rx = UdpReceiver::open(io.io, 0);
    ASSERT_NE(rx, nullptr);
    const auto key = key_of(5);
    rx->set_probe_token(key.data(), key.size());
    PlainUdp agent;
    ASSERT_TRUE(rx->set_peer("127.0.0.1", agent.port));
    std::atomic<int> media{0};
    rx->set_media_sink([&](const std::uint8_t*, std::size_t, const UdpReceiver::Endpoint&) { ++media; });
    rx->start();

    auto wrong = frame("TWP1", key.data());
    // Offset 5 is the second token byte, after 4 bytes of magic. One flipped bit is enough for the
    // frame to be refused.
    wrong[5] ^= 1;
    agent.send("127.0.0.1", rx->local_port(), wrong);
    ASSERT_TRUE(eventually([&] { return rx->runts() == 1; }));
    EXPECT_FALSE(rx->direct_path_recent());

    // A check is answered with "TWK1" and the token, and proves nothing about our probes.
    agent.send("127.0.0.1", rx->local_port(), frame("TWK1", key.data()));
    auto answer = agent.recv(2000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, frame("TWK1", key.data()));
    EXPECT_FALSE(rx->direct_path_recent());
    // The check does show that the peer is there, which is kept apart from the path being
    // confirmed.
    EXPECT_TRUE(rx->peer_state().peer_answered);

    agent.send("127.0.0.1", rx->local_port(), frame("TWP1", key.data()));
    ASSERT_TRUE(eventually([&] { return rx->direct_path_recent(); }));
    EXPECT_EQ(media.load(), 0);
    // Probe frames stay out of the packet counter as well as the sink.
    EXPECT_EQ(rx->packets(), 0u);
    rx->stop();
    io.join();
}

// The clock stands still at 50 s unless the test moves it, so the edge of the window can be hit to
// the microsecond.
TEST(UdpReceiverProbeReplies, SendToPeerOnlyWithinFiveSecondsOfAnEcho) {
    clock::ManualClock clock(50'000'000);
    clock::ManualClockScope scope(clock);
    IoThreads io(2);
    auto rx = UdpReceiver::open(io.io, 0);
    ASSERT_NE(rx, nullptr);
    const auto key = key_of(6);
    rx->set_probe_token(key.data(), key.size());
    PlainUdp agent;
    ASSERT_TRUE(rx->set_peer("127.0.0.1", agent.port));
    const std::vector<std::uint8_t> input(56, 0x42);
    EXPECT_FALSE(rx->send_to_peer(input.data(), input.size())) << "no echo yet";
    rx->start();
    agent.send("127.0.0.1", rx->local_port(), frame("TWP1", key.data()));
    ASSERT_TRUE(eventually([&] { return rx->direct_path_recent(); }));

    EXPECT_TRUE(rx->send_to_peer(input.data(), input.size()));
    // A timeout turns into an empty vector, which fails the comparison without throwing.
    EXPECT_EQ(agent.recv(2000).value_or(std::vector<std::uint8_t>{}), input);
    // The path is open at this point, so the refusals come from the null pointer and the zero
    // length.
    EXPECT_FALSE(rx->send_to_peer(nullptr, 5));
    EXPECT_FALSE(rx->send_to_peer(input.data(), 0));
    clock.advance_us(UdpReceiver::kKeepaliveWindowUs);
    EXPECT_TRUE(rx->send_to_peer(input.data(), input.size())) << "an echo exactly 5 s old still counts";
    // The echo is now 5,000,001 us old, one past the window.
    clock.advance_us(1);
    EXPECT_FALSE(rx->send_to_peer(input.data(), input.size()));
    EXPECT_FALSE(rx->direct_path_recent());
    rx->stop();
    EXPECT_FALSE(rx->send_to_peer(input.data(), input.size()));
    io.join();
}

TEST(UdpReceiverLifecycle, StartOnceStopLogsCountersStopBeforeStartKeepsTheSocket) {
    LogCapture logs;
    IoThreads io(2);
    auto rx = UdpReceiver::open(io.io, 0);
    ASSERT_NE(rx, nullptr);
    auto idle = UdpReceiver::open(io.io, 0);
    ASSERT_NE(idle, nullptr);
    idle->stop();
    EXPECT_NE(idle->local_port(), 0) << "stop before start leaves the socket open";
    EXPECT_EQ(logs->count("UdpReceiver: stopped"), 0) << "and does nothing else";
    idle->start();
    EXPECT_TRUE(idle->running()) << "a receiver that never ran can still start";
    idle->stop();
    // Drops the lines logged for idle, so that the counts below concern rx alone.
    logs->clear();

    std::atomic<int> media{0};
    rx->set_media_sink([&](const std::uint8_t*, std::size_t, const UdpReceiver::Endpoint&) { ++media; });
    rx->start();
    rx->start();
    EXPECT_EQ(logs->count("UdpReceiver: starting async receive loop"), 1);
    PlainUdp agent;
    for (int i = 0; i < 5; ++i) agent.send("127.0.0.1", rx->local_port(), std::vector<std::uint8_t>(100, 1));
    ASSERT_TRUE(eventually([&] { return media == 5; }));
    rx->stop();
    // Five datagrams of 100 bytes give the 500. The receiver goes by length here, not by the
    // meaning of the header.
    EXPECT_EQ(logs->count_at(spdlog::level::info, "UdpReceiver: stopped (pkts=5, bytes=500)"), 1);
    // The second stop must log nothing, which the final count of "stopped" confirms.
    rx->stop();
    rx->start();  // a stopped receiver does not start again
    EXPECT_EQ(logs->count("UdpReceiver: starting async receive loop"), 1);
    EXPECT_EQ(logs->count("UdpReceiver: stopped"), 1);
    io.join();
}

TEST(UdpReceiverLifecycle, MediaFromThePeersAddressOnAnyPortCounts) {
    clock::ManualClock clock(80'000'000);
    clock::ManualClockScope scope(clock);
    IoThreads io(2);
    auto rx = UdpReceiver::open(io.io, 0);
    ASSERT_NE(rx, nullptr);
    PlainUdp agent, other_port;
    ASSERT_TRUE(rx->set_peer("127.0.0.1", agent.port));
    std::atomic<int> media{0};
    rx->set_media_sink([&](const std::uint8_t*, std::size_t, const UdpReceiver::Endpoint&) { ++media; });
    rx->start();
    // The sender has the peer's address but another port; 40 bytes is long enough to count as
    // media.
    other_port.send("127.0.0.1", rx->local_port(), std::vector<std::uint8_t>(40, 1));
    ASSERT_TRUE(eventually([&] { return media == 1; }));
    // The clock is frozen at 80 s, so the time stamp can be compared exactly.
    EXPECT_EQ(rx->peer_state().last_peer_media_us, 80'000'000u);
    rx->stop();
    io.join();
}

}  // namespace
}  // namespace tw
