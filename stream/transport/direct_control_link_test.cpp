// The direct control link against the agent simulator's side of the link:
// key derivation, sealing and opening both ways, refused datagrams, and the
// link's states, acknowledgements, retransmission, fall back and dropped-number
// reports on a manual clock; then the link thread with senders on several
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/clock.h"
#include "sim/agent/control_link_peer.h"
#include "transport/direct_control_link.h"

namespace tw::ctl {
namespace {

// The bytes count up from first and the cast wraps modulo 256, so input_key_bytes(3) gives 3, 4,
// up to 34. Distinct bytes make a derivation that reads the key in the wrong order or from the
// wrong offset give a different result.
std::vector<std::uint8_t> input_key_bytes(std::uint8_t first) {
    std::vector<std::uint8_t> k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

// Two lower-case digits per byte, high nibble first, which is the form the expected keys below are
// written in. Change the case or the nibble order here and the known answers stop matching.
std::string hex(const LinkKey& k) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : k) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// The expected keys are literals on purpose. Comparing the link's derivation with the simulator's
// alone would still pass if both changed in the same way, while a literal catches a change that
// breaks agreement with an agent built separately.
TEST(LinkKeys, KnownAnswers) {
    struct Case {
        std::uint8_t fill;  // 0: bytes 0..31, else every byte this value
        std::uint32_t epoch;
        const char* to_agent;
        const char* to_engine;
    };
    const Case cases[] = {
        {0, 1, "1a56579694eda751782d737ca801e9dcf80e259b5b431a8411393133d59a7b7f",
         "838ab78720fcae1915f155854696fd51c5cc7e6749a8a5c354821277c3282213"},
        {0, 0x12345678, "308a509cc9635fb0733bfea8386d8bdb795cf21f866e2e5d2323937a81273ebf",
         "b2602286299932afb7254e6997908aeaa42c9c2320ac3245359e2f7a144f66c9"},
        {0, 0xffffffff, "7ada7a74380bce56f43652a6ba095bd0cc15d98db20e95e8fe2001990c185cc6",
         "a9396ebabedf5c2a60c3c22e36e42d34128a286a8beb730de61043d460f18603"},
        {0xff, 1, "2daf4929fbc115d13ca23c9f9037607f6054be840f1c5ea06f144a5e0029504e",
         "a042e9fc64faf004e9c6c8ad0c9610b871c43671fab8f7f1bda98a1232d917b2"},
        {0xff, 0x12345678, "45ef1f3e70187e8185945ce39dfc046aa09cb82ce750dc8b3bde26f1b61d69d5",
         "1ffc52be21c4c31f29e6971004351540edf76eb87a90b600fc98027bd481069a"},
        {0xff, 0xffffffff, "44678f57ae8a106f0e23b3eb499c391416a3ea203a8c40608bfd1f15da6807c9",
         "263515872c7635e8ddab3e6d63f72703f4da8fc1edf978a606d3e26f96ab8208"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> ikm = c.fill == 0 ? input_key_bytes(0) : std::vector<std::uint8_t>(32, c.fill);
        LinkKey send{}, receive{};
        ASSERT_TRUE(derive_link_key(ikm.data(), ikm.size(), kLabelEngineToAgent, c.epoch, send));
        ASSERT_TRUE(derive_link_key(ikm.data(), ikm.size(), kLabelAgentToEngine, c.epoch, receive));
        EXPECT_EQ(hex(send), c.to_agent) << c.epoch;
        EXPECT_EQ(hex(receive), c.to_engine) << c.epoch;
        // The agent's mirror: its receive key is our send key and the other way round.
        sim::ControlLinkPeer agent(ikm, c.epoch);
        // The two derivations must match crosswise: what the engine seals with is what the agent
        // opens with. Equal names on both sides, send with send, would mean the directions share a
        // key.
        EXPECT_EQ(agent.receive_key(), send);
        EXPECT_EQ(agent.send_key(), receive);
    }
    EXPECT_EQ(std::string(kLabelEngineToAgent).size(), kLinkLabelSize);
    EXPECT_EQ(std::string(kLabelAgentToEngine).size(), kLinkLabelSize);

    const std::vector<std::uint8_t> short_key(31, 7);
    LinkKey out{};
    // The key material is one byte shorter than the 32 used above. Filling the output with nines
    // first lets the last check tell a cleared output from an untouched one, so a failed
    // derivation must not leave an old key behind.
    out.fill(9);
    EXPECT_FALSE(derive_link_key(short_key.data(), short_key.size(), kLabelEngineToAgent, 1, out));
    EXPECT_EQ(out, LinkKey{});
}

// ---- a link on a manual clock with recording callbacks ----------------------------

struct Harness {
    // The manual clock is in force before the constructor's body builds the link, so the link's
    // first time reading already comes from it. Both ends derive from the same bytes and epoch; a
    // test that derives a key by hand must repeat 3 and 0x2a.
    explicit Harness(std::uint32_t epoch = 0x2a) : agent(input_key_bytes(3), epoch), scope(clock) {
        const auto ikm = input_key_bytes(3);
        LinkKey send{}, receive{};
        derive_link_key(ikm.data(), ikm.size(), kLabelEngineToAgent, epoch, send);
        derive_link_key(ikm.data(), ikm.size(), kLabelAgentToEngine, epoch, receive);
        ControlLinkCallbacks cb;
        // A refused datagram is not recorded, so datagrams holds just what left. The bytes are
        // copied because the vector outlives the call. Taking m here relies on the link calling
        // back without its own mutex held.
        cb.send_datagram = [this](const std::uint8_t* d, std::size_t n) {
            std::lock_guard<std::mutex> lock(m);
            if (!datagram_path_ok) return false;
            datagrams.emplace_back(d, d + n);
            return true;
        };
        cb.path_alive = [this] { return alive.load(); };
        cb.media_rtt = [this] { return rtt_ms.load(); };
        // Each line is noted in relay_attempts before the refusal check and in relayed after it.
        // Tests of a dead control connection count attempts, while the others look at what got
        // through.
        cb.relay_send = [this](const std::string& json) {
            std::lock_guard<std::mutex> lock(m);
            relay_attempts.push_back(json);
            if (!relay_ok) return false;
            relayed.push_back(json);
            return true;
        };
        cb.deliver = [this](const std::string& json) {
            std::lock_guard<std::mutex> lock(m);
            delivered.push_back(json);
        };
        cb.log = [this](bool warn, const std::string& line) {
            std::lock_guard<std::mutex> lock(m);
            logs.push_back(std::string(warn ? "W " : "I ") + line);
        };
        link = std::make_unique<DirectControlLink>(send, receive, cb);
    }

    // What the link sent as datagrams, opened the agent's way.
    std::vector<sim::LinkMessage> sent() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<sim::LinkMessage> out;
        for (const auto& d : datagrams) {
            sim::LinkMessage msg;
            EXPECT_TRUE(sim::open_link_datagram(agent.receive_key(), d.data(), d.size(), msg));
            out.push_back(msg);
        }
        return out;
    }
    std::vector<sim::LinkMessage> take_sent() {
        // sent() runs before the lock is taken because it locks m itself and std::mutex is not
        // recursive. Anything recorded between the two locks would be cleared unseen; the tests
        // using this harness do not start the link thread and drive it from one thread, so nothing
        // arrives in between.
        auto out = sent();
        std::lock_guard<std::mutex> lock(m);
        datagrams.clear();
        return out;
    }
    std::vector<std::string> take_relayed() {
        std::lock_guard<std::mutex> lock(m);
        auto out = relayed;
        relayed.clear();
        return out;
    }
    // The result says that the datagram opened, not that it had an effect: an answer to probe 0
    // returns true and leaves the state as it was. Tests therefore check the state or the counters
    // next to it.
    bool answer(std::uint8_t type, std::uint32_t number, const std::string& payload = {}) {
        const auto d = sim::seal_link_datagram(agent.send_key(), type, number, payload);
        return link->on_datagram(d.data(), d.size());
    }
    // Path alive, one turn (probe 1 leaves), its answer: the link is up.
    void bring_up() {
        alive = true;
        link->turn();
        const auto probes = take_sent();
        ASSERT_EQ(probes.size(), 1u);
        ASSERT_EQ(probes[0].type, 4);
        ASSERT_TRUE(answer(5, probes[0].number));
        ASSERT_EQ(link->stats().state, 2);
    }
    std::uint8_t state() { return link->stats().state; }

    // The order of these members matters. The clock must exist before the scope that refers to it,
    // and the link is last so that it is destroyed first, while the mutex, lists and flags its
    // callbacks use are still there.
    sim::ControlLinkPeer agent;
    // The start lies far above zero because the link's time stamps begin at 0. Waits measured from
    // them, such as the 250 ms between two "ctl_skip" messages, are thus already over when a test
    // begins.
    clock::ManualClock clock{10'000'000};
    clock::ManualClockScope scope;
    std::mutex m;
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::vector<std::string> relayed, relay_attempts, delivered, logs;
    // The link holds its callbacks as const, so a test breaks or restores a path through these
    // flags while the link is running.
    bool relay_ok = true;
    bool datagram_path_ok = true;
    std::atomic<bool> alive{false};
    std::atomic<float> rtt_ms{0.0f};
    std::unique_ptr<DirectControlLink> link;
};

// at() throws when the number is absent, so a line without "cseq" fails the test instead of
// reading as number 0.
std::uint32_t cseq_of(const std::string& text) {
    const auto j = nlohmann::json::parse(text);
    return j.at("cseq").get<std::uint32_t>();
}

TEST(LinkDatagrams, SealOpenRoundTripWithTheAgentSide) {
    Harness h;
    h.bring_up();
    const std::string text = R"({"bitrate":9000,"type":"set_settings"})";
    ASSERT_TRUE(h.link->send_message(text));
    const auto sent = h.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 1);
    EXPECT_EQ(sent[0].number, 1u);
    // The number lands between the other two keys because nlohmann::json keeps object keys sorted
    // and writes them without spaces. Expected texts in this file have to be spelled in that
    // order.
    EXPECT_EQ(sent[0].payload, R"({"bitrate":9000,"cseq":1,"type":"set_settings"})");

    // The agent's sealing opens with our receive key.
    const auto from_agent = sim::seal_link_datagram(h.agent.send_key(), 3, 4, R"({"type":"pong"})");
    LinkKey receive{};
    const auto ikm = input_key_bytes(3);
    derive_link_key(ikm.data(), ikm.size(), kLabelAgentToEngine, 0x2a, receive);
    OpenedControl opened;
    ASSERT_EQ(open_control_datagram(receive, from_agent.data(), from_agent.size(), opened), ControlRefusal::none);
    EXPECT_EQ(opened.type, 3);
    EXPECT_EQ(opened.number, 4u);
    EXPECT_EQ(opened.payload, R"({"type":"pong"})");

    // Size limits: 1150 bytes of payload make a datagram of exactly 1200; 1151 are never sealed.
    EXPECT_TRUE(h.link->seal_and_send(3, 9, std::string(1150, 'x')));
    EXPECT_FALSE(h.link->seal_and_send(3, 10, std::string(1151, 'x')));
    std::lock_guard<std::mutex> lock(h.m);
    ASSERT_EQ(h.datagrams.size(), 1u);
    EXPECT_EQ(h.datagrams[0].size(), 1200u);
    EXPECT_EQ(std::string(h.datagrams[0].begin(), h.datagrams[0].begin() + 4), "TWC1");
}

TEST(LinkDatagrams, RefusedDatagramsAreCountedDropsThatChangeNothing) {
    Harness h;
    h.bring_up();
    // Leaves message 1 waiting for its acknowledgement. Without it a forged acknowledgement of
    // number 1 would find nothing to take, and the acked checks in the loop would prove nothing.
    ASSERT_TRUE(h.link->send_message(R"({"type":"request_idr"})"));
    const auto good = sim::seal_link_datagram(h.agent.send_key(), 2, 1, "");
    const sim::ControlLinkPeer other_epoch(input_key_bytes(3), 0x2b);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
    };
    std::vector<Case> cases;
    cases.push_back({"49 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 49)});
    cases.push_back({"truncated by one", std::vector<std::uint8_t>(good.begin(), good.end() - 1)});
    // Sealed correctly with the right key and a known type, so its length is what sets it apart.
    // The simulator's sealing does not apply the link's own 1150-byte payload limit, which is why
    // this can be built at all.
    auto oversized = sim::seal_link_datagram(h.agent.send_key(), 2, 1, std::string(1265 - 50, ' '));
    cases.push_back({"1265 bytes", oversized});
    auto magic = good;
    magic[3] = '2';
    cases.push_back({"wrong magic", magic});
    auto flipped = good;
    flipped[30] ^= 0x01;
    cases.push_back({"flipped ciphertext bit", flipped});
    auto nonce = good;
    nonce[5] ^= 0x80;
    cases.push_back({"changed nonce", nonce});
    // These two are sealed with the right key, so they decrypt; what refuses them is the check of
    // the type. The types exchanged in this file run from 1 to 5, so 0 and 6 sit just outside both
    // ends.
    cases.push_back({"type 6", sim::seal_link_datagram(h.agent.send_key(), 6, 1, "")});
    cases.push_back({"type 0", sim::seal_link_datagram(h.agent.send_key(), 0, 1, "")});
    cases.push_back({"wrong epoch", sim::seal_link_datagram(other_epoch.send_key(), 2, 1, "")});
    // A datagram of the link's own direction sent back to it must not open. This is what the
    // separate key for each direction provides.
    cases.push_back({"our own direction's key", sim::seal_link_datagram(h.agent.receive_key(), 2, 1, "")});
    cases.push_back({"empty", {}});

    ASSERT_EQ(oversized.size(), 1265u);
    const auto before = h.link->stats();
    std::uint64_t refused = before.refused;
    for (const Case& c : cases) {
        // The empty case passes a null pointer with length 0, so the length has to be checked
        // before the first byte is read. Counting up by one for each case also shows that no
        // datagram is counted twice.
        EXPECT_FALSE(h.link->on_datagram(c.datagram.empty() ? nullptr : c.datagram.data(), c.datagram.size()))
            << c.name;
        const auto s = h.link->stats();
        EXPECT_EQ(s.refused, ++refused) << c.name;
        EXPECT_EQ(s.acked, 0u) << c.name;
        EXPECT_EQ(s.state, 2) << c.name;
    }
    // The real acknowledgement is then taken; its replay opens (it is no media) and changes nothing.
    EXPECT_TRUE(h.link->on_datagram(good.data(), good.size()));
    EXPECT_EQ(h.link->stats().acked, 1u);
    const auto ignored = h.link->stats().ignored;
    EXPECT_TRUE(h.link->on_datagram(good.data(), good.size()));
    EXPECT_EQ(h.link->stats().acked, 1u);
    EXPECT_EQ(h.link->stats().ignored, ignored + 1);
    // A replayed newest-only message is delivered once.
    const auto pong = sim::seal_link_datagram(h.agent.send_key(), 3, 1, R"({"type":"pong"})");
    EXPECT_TRUE(h.link->on_datagram(pong.data(), pong.size()));
    EXPECT_TRUE(h.link->on_datagram(pong.data(), pong.size()));
    std::lock_guard<std::mutex> lock(h.m);
    EXPECT_EQ(h.delivered.size(), 1u);
}

TEST(LinkStates, BeforeTheFirstAnswerEverythingTakesTheControlConnection) {
    Harness h;
    EXPECT_TRUE(h.link->send_message(R"({"type":"request_idr"})"));
    EXPECT_TRUE(h.link->send_message(R"({"bitrate":5000,"type":"set_settings"})"));
    EXPECT_TRUE(h.link->send_message(R"({"ts":5,"type":"ping"})"));
    // Text that does not parse, and JSON that is not an object, has no place for a "cseq" and
    // passes through unchanged. Neither takes a number nor adds to sent_relay, so five lines go
    // out and the counter reads 2.
    EXPECT_TRUE(h.link->send_message("not json"));
    EXPECT_TRUE(h.link->send_message("[1,2]"));
    EXPECT_EQ(h.take_relayed(), (std::vector<std::string>{R"({"cseq":1,"type":"request_idr"})",
                                                          R"({"bitrate":5000,"cseq":2,"type":"set_settings"})",
                                                          R"({"ts":5,"type":"ping"})", "not json", "[1,2]"}));
    EXPECT_TRUE(h.take_sent().empty());
    EXPECT_EQ(h.link->stats().sent_relay, 2u);

    // The path answers probes: off -> probing (probe 1 at once) -> up on its answer.
    h.alive = true;
    h.link->turn();
    auto sent = h.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 4);
    EXPECT_EQ(sent[0].number, 1u);
    EXPECT_EQ(sent[0].payload, "");
    EXPECT_EQ(h.state(), 1);
    EXPECT_TRUE(h.answer(5, 0));  // number 0 and a number never sent change nothing
    // Probe 1 is the highest number sent so far, so an answer to 2 cannot be genuine yet and must
    // not bring the link up.
    EXPECT_TRUE(h.answer(5, 2));
    EXPECT_EQ(h.state(), 1);
    // No second probe before the interval.
    h.clock.advance_us(999'999);
    h.link->turn();
    EXPECT_TRUE(h.take_sent().empty());
    // The interval is inclusive: 999,999 us after the first probe nothing leaves, and at exactly
    // 1,000,000 the next one does.
    h.clock.advance_us(1);
    h.link->turn();
    sent = h.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 2u);
    // An answer to an older probe still counts after a newer one has left. On a path whose round
    // trip exceeds the probe interval, insisting on the latest number would keep the link from
    // coming up.
    EXPECT_TRUE(h.answer(5, 1));
    EXPECT_EQ(h.state(), 2);
    std::lock_guard<std::mutex> lock(h.m);
    EXPECT_EQ(h.logs, (std::vector<std::string>{
                          "I Control: direct link off -> probing (udp 0 reliable + 0 unreliable, relay 2, resent 0, "
                          "fell back 0, srtt 0 ms)",
                          "I Control: direct link probing -> up (udp 0 reliable + 0 unreliable, relay 2, resent 0, "
                          "fell back 0, srtt 0 ms)"}));
}

TEST(LinkStates, RetransmitsAtTheTimeoutThenFallsBackInAscendingOrder) {
    Harness h;
    h.bring_up();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.link->send_message(R"({"type":"request_idr"})"));
    EXPECT_EQ(h.take_sent().size(), 3u);
    // Without a sample the timeout is the 150,000 us base times 1.5.
    EXPECT_EQ(h.link->retransmission_timeout_us(), 225000);
    // This acknowledgement comes with no time passed. It must not pull the timeout down to the
    // 40,000 us minimum, which the silent turn at 224,999 us confirms.
    EXPECT_TRUE(h.answer(2, 2));  // the middle one arrives

    h.clock.advance_us(224'999);
    h.link->turn();
    EXPECT_TRUE(h.take_sent().empty());
    h.clock.advance_us(1);
    h.link->turn();
    auto resent = h.take_sent();
    ASSERT_EQ(resent.size(), 2u);
    EXPECT_EQ(resent[0].number, 1u);
    EXPECT_EQ(resent[1].number, 3u);
    EXPECT_EQ(resent[0].payload, R"({"cseq":1,"type":"request_idr"})");

    // The wait is again 225,000 us, counted from the last send, so the timeout does not grow
    // between attempts. Two messages sent twice more each give the 4 in resent.
    h.clock.advance_us(225'000);
    h.link->turn();
    EXPECT_EQ(h.take_sent().size(), 2u);  // third sends
    EXPECT_EQ(h.link->stats().resent, 4u);
    EXPECT_TRUE(h.take_relayed().empty());

    // Due a fourth time: the link drops to probing and both go on the control connection.
    h.clock.advance_us(225'000);
    h.link->turn();
    EXPECT_TRUE(h.take_sent().empty());
    EXPECT_EQ(h.take_relayed(), (std::vector<std::string>{R"({"cseq":1,"type":"request_idr"})",
                                                          R"({"cseq":3,"type":"request_idr"})"}));
    const auto s = h.link->stats();
    // The path still counts as alive, so running out of sends leads to probing and not to off.
    // Only 675,000 us have passed since the first probe, so the next is not yet due and no
    // datagram leaves in that turn.
    EXPECT_EQ(s.state, 1);
    EXPECT_EQ(s.fell_back, 2u);
    EXPECT_EQ(s.acked, 1u);
    std::lock_guard<std::mutex> lock(h.m);
    EXPECT_EQ(h.logs.back().substr(0, 38), "W Control: direct link up -> probing (");
}

TEST(LinkStates, RoundTripSamplesOnlyFromMessagesSentOnce) {
    Harness h;
    h.bring_up();
    ASSERT_TRUE(h.link->send_message(R"({"type":"request_idr"})"));
    ASSERT_TRUE(h.link->send_message(R"({"type":"request_idr"})"));
    h.clock.advance_us(40'000);
    EXPECT_TRUE(h.answer(2, 1));
    EXPECT_EQ(h.link->stats().srtt_us, 40000);
    // The first sample is taken whole as the average: 40,000 us, times 1.5 gives 60,000.
    EXPECT_EQ(h.link->retransmission_timeout_us(), 60000);
    h.clock.advance_us(60'000);
    h.link->turn();  // number 2 is sent again
    EXPECT_EQ(h.link->stats().resent, 1u);
    // The answer to number 2 comes 110,000 us after its first send and 10,000 after its second.
    // Nothing tells which of the two it belongs to, so it is acknowledged but gives no round-trip
    // sample.
    h.clock.advance_us(10'000);
    EXPECT_TRUE(h.answer(2, 2));
    EXPECT_EQ(h.link->stats().srtt_us, 40000);
    EXPECT_EQ(h.link->stats().acked, 2u);

    // A later sample moves the average by an eighth.
    ASSERT_TRUE(h.link->send_message(R"({"type":"request_idr"})"));
    h.clock.advance_us(120'000 - 1);
    EXPECT_TRUE(h.answer(2, 3));
    // The new sample weighs one eighth and the old average seven: 399,999 / 8 is 49,999 in whole
    // microseconds, the remainder being cut off.
    EXPECT_EQ(h.link->stats().srtt_us, (119'999 + 7 * 40'000) / 8);
}

TEST(LinkStates, TheMediaPathsRoundTripSeedsTheTimeoutOnce) {
    Harness h;
    h.rtt_ms = 40.0f;
    h.link->turn();
    EXPECT_EQ(h.link->stats().srtt_us, 40000);
    EXPECT_EQ(h.link->retransmission_timeout_us(), 60000);
    // A later, much larger media round trip is ignored once the average has a value; otherwise
    // each turn would overwrite what the acknowledgements measured.
    h.rtt_ms = 400.0f;
    h.link->turn();
    EXPECT_EQ(h.link->stats().srtt_us, 40000);
    Harness slow;
    slow.rtt_ms = 2000.0f;
    slow.link->turn();
    // 2000 ms times 1.5 would be 3,000,000 us, which the rto_max_us limit cuts to 1,000,000.
    EXPECT_EQ(slow.link->retransmission_timeout_us(), 1000000);  // clamped
}

TEST(LinkStates, TheSeventeenthUnacknowledgedMessageTakesTheControlConnection) {
    Harness h;
    h.bring_up();
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(h.link->send_message(R"({"type":"request_idr"})"));
    EXPECT_EQ(h.take_sent().size(), 16u);
    // A full window diverts the one message and does not count as a failure: nothing pending
    // moves, the link stays up, and the acknowledgement of number 1 frees the place that number 18
    // takes.
    EXPECT_EQ(h.take_relayed(), std::vector<std::string>{R"({"cseq":17,"type":"request_idr"})"});
    EXPECT_TRUE(h.answer(2, 1));
    ASSERT_TRUE(h.link->send_message(R"({"type":"request_idr"})"));
    const auto sent = h.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 18u);
    // Too long for a datagram: the control connection, numbered all the same.
    ASSERT_TRUE(h.link->send_message(R"({"pad":")" + std::string(1120, 'p') + R"(","type":"x"})"));
    const auto relayed = h.take_relayed();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(cseq_of(relayed[0]), 19u);
}

TEST(LinkStates, APathThatStopsAnsweringMovesPendingMessagesInOrder) {
    Harness h;
    h.bring_up();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.link->send_message(R"({"n":)" + std::to_string(i) + R"(,"type":"x"})"));
    // Number 3 is acknowledged out of the middle, so the fall back has to send 1, 2 and 4 and skip
    // it. The clock stands still here: a path reported dead moves the messages at the next turn,
    // without waiting for a timeout.
    EXPECT_TRUE(h.answer(2, 3));
    h.alive = false;
    h.link->turn();
    EXPECT_EQ(h.take_relayed(), (std::vector<std::string>{R"({"cseq":1,"n":0,"type":"x"})",
                                                          R"({"cseq":2,"n":1,"type":"x"})",
                                                          R"({"cseq":4,"n":3,"type":"x"})"}));
    EXPECT_EQ(h.state(), 0);
    EXPECT_EQ(h.link->stats().fell_back, 3u);
    // Now off: new messages go straight to the control connection.
    ASSERT_TRUE(h.link->send_message(R"({"type":"x"})"));
    EXPECT_EQ(h.take_relayed(), std::vector<std::string>{R"({"cseq":5,"type":"x"})"});
}

TEST(LinkStates, ADatagramThatCannotBeSentMovesEverythingPending) {
    Harness h;
    h.bring_up();
    ASSERT_TRUE(h.link->send_message(R"({"type":"a"})"));
    ASSERT_TRUE(h.link->send_message(R"({"type":"b"})"));
    h.datagram_path_ok = false;
    // The failure shows up inside send_message, which moves the older messages first and then its
    // own, keeping 1, 2, 3 in order. It returns true because the control connection took the
    // message, and no turn() is needed.
    EXPECT_TRUE(h.link->send_message(R"({"type":"c"})"));
    EXPECT_EQ(h.take_relayed(), (std::vector<std::string>{R"({"cseq":1,"type":"a"})", R"({"cseq":2,"type":"b"})",
                                                          R"({"cseq":3,"type":"c"})"}));
    EXPECT_EQ(h.state(), 0);
    // A newest-only message that cannot leave as a datagram goes unchanged.
    EXPECT_TRUE(h.link->send_message(R"({"ts":1,"type":"ping"})"));
    EXPECT_EQ(h.take_relayed(), std::vector<std::string>{R"({"ts":1,"type":"ping"})"});
}

TEST(LinkStates, APingWithoutAnyAnswerFor1500MsDropsTheLink) {
    Harness h;
    h.bring_up();
    ASSERT_TRUE(h.link->send_message(R"({"ts":7,"type":"ping"})"));
    auto sent = h.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 3);
    EXPECT_EQ(sent[0].number, 1u);
    EXPECT_EQ(sent[0].payload, R"({"ts":7,"type":"ping"})");
    // The limit is exclusive: after exactly 1,500,000 us without an answer the link is still up,
    // and one microsecond more drops it. A ping is not retransmitted, so this limit is what
    // notices that it went unanswered.
    h.clock.advance_us(1'500'000);
    h.link->turn();
    EXPECT_EQ(h.state(), 2);
    h.clock.advance_us(1);
    h.link->turn();
    EXPECT_EQ(h.state(), 1);
    // An answer within the limit keeps it up.
    Harness k;
    k.bring_up();
    ASSERT_TRUE(k.link->send_message(R"({"ts":7,"type":"ping"})"));
    k.clock.advance_us(1'000'000);
    // The answer ends the wait. The later turn is 2,000,000 us after the ping, past the limit, yet
    // the link stays up because nothing is outstanding.
    EXPECT_TRUE(k.answer(3, 1, R"({"ts":7,"type":"pong"})"));
    k.clock.advance_us(1'000'000);
    k.link->turn();
    EXPECT_EQ(k.state(), 2);
}

TEST(LinkStates, OlderNewestOnlyMessagesAreNotDelivered) {
    Harness h;
    h.bring_up();
    // The last number taken starts at 0 and a message must exceed it. So 0 is dropped, 9
    // delivered, 7 dropped as older, the second 9 as a repeat, and 10 delivered. Each still
    // returns true, since the datagram did open.
    for (std::uint32_t n : {0u, 9u, 7u, 9u, 10u}) {
        EXPECT_TRUE(h.answer(3, n, R"({"n":)" + std::to_string(n) + R"(,"type":"pong"})"));
    }
    std::lock_guard<std::mutex> lock(h.m);
    EXPECT_EQ(h.delivered, (std::vector<std::string>{R"({"n":9,"type":"pong"})", R"({"n":10,"type":"pong"})"}));
}

TEST(LinkStates, EndSessionGoesAsADatagramAndAsALine) {
    Harness h;
    h.bring_up();
    ASSERT_TRUE(h.link->send_message(R"({"type":"end_session"})"));
    const auto sent = h.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, R"({"cseq":1,"type":"end_session"})");
    // Both copies carry the same number, so whichever comes second can be recognised as a repeat.
    EXPECT_EQ(h.take_relayed(), std::vector<std::string>{R"({"cseq":1,"type":"end_session"})"});
}

TEST(LinkStates, NumbersLostOnBothPathsAreReportedInCdrop) {
    Harness h;
    h.relay_ok = false;
    // The path is not alive, so each message tries the control connection, is refused and has its
    // number noted. The list keeps 32 entries, so 40 refusals push out 1 to 8.
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(h.link->send_message(R"({"type":"x"})"));
    // A "ctl_skip" waits 20 ms after the last refusal, then every 250 ms.
    h.clock.advance_us(19'999);
    h.link->turn();
    {
        std::lock_guard<std::mutex> lock(h.m);
        EXPECT_EQ(h.relay_attempts.size(), 40u);
    }
    h.clock.advance_us(1);
    h.link->turn();
    std::string skip;
    {
        std::lock_guard<std::mutex> lock(h.m);
        ASSERT_EQ(h.relay_attempts.size(), 41u);
        skip = h.relay_attempts.back();
    }
    // The 32 newest numbers (9..40) ride on the skip, which is number 41.
    auto j = nlohmann::json::parse(skip);
    EXPECT_EQ(j["type"], "ctl_skip");
    EXPECT_EQ(j["cseq"], 41);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t n = 9; n <= 40; ++n) expected.push_back(n);
    EXPECT_EQ(j["cdrop"].get<std::vector<std::uint32_t>>(), expected);
    // Refused again: noted again with its own number; the next attempt waits 250 ms.
    h.clock.advance_us(249'999);
    h.link->turn();
    {
        std::lock_guard<std::mutex> lock(h.m);
        EXPECT_EQ(h.relay_attempts.size(), 41u);
    }
    h.clock.advance_us(1);
    h.link->turn();
    {
        std::lock_guard<std::mutex> lock(h.m);
        ASSERT_EQ(h.relay_attempts.size(), 42u);
        j = nlohmann::json::parse(h.relay_attempts.back());
    }
    EXPECT_EQ(j["cseq"], 42);
    // The refused skip adds its own number 41 to a full list, which pushes out 9: the second skip
    // reports 10 to 41.
    expected.erase(expected.begin());
    expected.push_back(41);
    EXPECT_EQ(j["cdrop"].get<std::vector<std::uint32_t>>(), expected);

    // The control connection is back: the first message through carries the list.
    h.relay_ok = true;
    ASSERT_TRUE(h.link->send_message(R"({"type":"request_idr"})"));
    const auto relayed = h.take_relayed();
    ASSERT_EQ(relayed.size(), 1u);
    j = nlohmann::json::parse(relayed[0]);
    EXPECT_EQ(j["cseq"], 43);
    EXPECT_EQ(j["cdrop"].size(), 32u);
    EXPECT_EQ(j["cdrop"].back(), 42);
    // Once a message carrying the list has been accepted the list is empty, so the next one has no
    // "cdrop" at all.
    ASSERT_TRUE(h.link->send_message(R"({"type":"request_idr"})"));
    EXPECT_EQ(h.take_relayed(), std::vector<std::string>{R"({"cseq":44,"type":"request_idr"})"});
}

TEST(LinkStates, AStoppedLinkSendsEverythingOnTheControlConnection) {
    Harness h;
    h.bring_up();
    // The link was up and its datagram path still works, so it is the stop alone that sends both
    // messages to the control connection. Stopping a link whose thread was not started must work
    // too.
    h.link->stop();
    EXPECT_TRUE(h.link->send_message(R"({"type":"request_idr"})"));
    EXPECT_TRUE(h.link->send_message(R"({"ts":1,"type":"ping"})"));
    EXPECT_TRUE(h.take_sent().empty());
    EXPECT_EQ(h.take_relayed(),
              (std::vector<std::string>{R"({"cseq":1,"type":"request_idr"})", R"({"ts":1,"type":"ping"})"}));
}

// ---- the link thread with the agent's side answering -------------------------------

// Several threads send while the link thread runs, the agent drops a share of
// the datagrams and answers late and out of order; the agent's record still
// holds every message once, in number order.
TEST(LinkThread, MessagesFromSeveralThreadsArriveOnceInOrder) {
    const auto ikm = input_key_bytes(11);
    sim::ControlLinkPeer agent(ikm, 77);
    sim::LinkFaults faults;
    faults.drop_incoming = 0.2;
    faults.drop_outgoing = 0.1;
    faults.reorder = true;
    faults.answer_delay_ms = 2;
    faults.seed = 5;
    agent.set_faults(faults);

    LinkKey send{}, receive{};
    derive_link_key(ikm.data(), ikm.size(), kLabelEngineToAgent, 77, send);
    derive_link_key(ikm.data(), ikm.size(), kLabelAgentToEngine, 77, receive);
    std::shared_ptr<DirectControlLink> link;
    ControlLinkCallbacks cb;
    // The send reports success even for datagrams the simulator then drops, as a real socket
    // would. The link can learn of a loss only from the acknowledgement that does not come.
    cb.send_datagram = [&agent](const std::uint8_t* d, std::size_t n) {
        agent.on_datagram(d, n);
        return true;
    };
    cb.path_alive = [] { return true; };
    cb.relay_send = [&agent](const std::string& json) {
        agent.on_control_line(json);
        return true;
    };
    std::atomic<int> pongs{0};
    cb.deliver = [&pongs](const std::string&) { pongs.fetch_add(1); };
    // media_rtt and log are left unset, so the link has to manage without them. The sender set
    // next reads this variable by reference, so the link must exist before the agent starts
    // answering.
    link = std::make_shared<DirectControlLink>(send, receive, cb);
    agent.set_sender([&link](const std::vector<std::uint8_t>& d) {
        link->on_datagram(d.data(), d.size());
        return true;
    });
    link->start();
    // A probe or its answer may be among the dropped datagrams, and each retry waits for the next
    // probe, hence the generous limit in real time.
    ASSERT_TRUE(agent.wait_until([&] { return link->stats().state == 2; }, 20000)) << "the link never came up";

    constexpr int kThreads = 4, kEach = 150;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string type = i % 5 == 0 ? "ping" : "x";
                link->send_message(R"({"i":)" + std::to_string(i) + R"(,"t":)" + std::to_string(t) + R"(,"ts":1,"type":")" +
                                   type + R"("})");
                if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (auto& s : senders) s.join();
    // Every fifth message, starting with i = 0, is a ping and takes no "cseq": 150 - 30 = 120 for
    // each thread, 480 in all. The agent has them all when it expects 481.
    constexpr std::uint32_t kReliable = kThreads * (kEach - kEach / 5);
    EXPECT_TRUE(agent.wait_until([&] { return agent.next_expected() == kReliable + 1; }, 30000))
        << "delivered up to " << agent.next_expected();
    // The link stops first so that its thread no longer sends to the agent. The agent is then
    // closed before the locals go, because the link, declared later, is destroyed before it.
    link->stop();
    agent.close();  // its answers' thread calls into the link

    std::vector<std::uint32_t> numbers;
    std::vector<int> last_i(kThreads, -1);
    for (const auto& d : agent.delivered()) {
        if (d.cseq == 0) continue;
        numbers.push_back(d.cseq);
        // Each sender's own messages keep their order.
        const auto j = nlohmann::json::parse(d.text);
        const int t = j["t"], i = j["i"];
        // The values may jump, since pings take up every fifth i (4 is followed by 6), but must
        // rise. This holds because numbers are given out in the order each thread makes its calls.
        EXPECT_GT(i, last_i[t]);
        last_i[t] = i;
    }
    ASSERT_EQ(numbers.size(), kReliable);
    // With 480 entries, matching each one against its position rules out gaps, repeats and a wrong
    // order at once.
    for (std::uint32_t n = 0; n < numbers.size(); ++n) ASSERT_EQ(numbers[n], n + 1);
    EXPECT_TRUE(agent.skipped().empty());
    const auto s = link->stats();
    // A message counts once, on the path it first took. Retransmissions and later moves have
    // counters of their own, so the two add up to the number of messages despite the losses.
    EXPECT_EQ(s.sent_reliable + s.sent_relay, kReliable);
    EXPECT_GT(s.resent, 0u);
}

}  // namespace
}  // namespace tw::ctl
