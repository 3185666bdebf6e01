/*
 * Runs the relay probe end to end against fake responders on the loopback address, then drives the
 * result collector alone through hand-made channels. The end-to-end tests pass page-style JSON to
 * probe_relays, which blocks until its collector is done, and then compare the answer object with
 * the requests each fake recorded. Checking both sides shows whether a relay missing from the
 * answer was asked and failed, or was never asked. The collector tests cover its ways of ending:
 * the passed deadline and the closed channel. Several of them rely on real elapsed time.
 */
#include "relays/probe_relays.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "support/started_responder.h"
#include "support/stun_responder_fake.h"

namespace tw::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StunReply;
using testing::started_responder;
using testing::StunResponderFake;
using testing::StunResponderOptions;


// The port is a plain int, so a test can build values such as 70000 or -1 that a 16-bit field
// could not hold. It also makes the JSON number a signed one, which takes the second branch of the
// port reader.
json node(const std::string& id, const std::string& host, int port) {
    return json{{"id", id}, {"host", host}, {"port", port}};
}

// Eight relays go in and two come out. Four more are asked or looked up without a usable reply,
// and the last two fail validation: "bad_id" for its underscore, "port-zero" for its port.
TEST(ProbeRelays, AnswersTheRelaysThatRepliedAndLeavesOutTheRest) {
    auto fast = started_responder();
    StunResponderOptions silent_options;
    silent_options.replies = {};
    auto silent = started_responder(silent_options);
    StunResponderOptions wrong_options;
    wrong_options.replies = {StunReply::WrongTransaction};
    auto wrong = started_responder(wrong_options);
    // Neither reply is a binding success, so the probe discards what it receives and keeps
    // listening until its time runs out. A bad datagram does not end the wait early.
    StunResponderOptions error_options;
    error_options.replies = {StunReply::Error, StunReply::Short};
    auto malformed = started_responder(error_options);
    ASSERT_TRUE(fast && silent && wrong && malformed);

    // The list mixes the object form and the array form, which must behave alike. The host under
    // .invalid cannot resolve, because that top-level domain is reserved for such use.
    const json args = {{"relays", json::array({
        node("fast", "127.0.0.1", fast->port()),
        json::array({"array-form", "127.0.0.1", fast->port()}),
        node("silent", "127.0.0.1", silent->port()),
        node("wrong", "127.0.0.1", wrong->port()),
        node("malformed", "127.0.0.1", malformed->port()),
        node("unresolvable", "no-such-relay.invalid", 3478),
        node("bad_id", "127.0.0.1", fast->port()),
        node("port-zero", "127.0.0.1", 0),
    })}};
    const BodyAnswer answer = probe_relays(args);
    ASSERT_FALSE(answer.error);
    ASSERT_FALSE(answer.argument_error);
    ASSERT_TRUE(answer.value.is_object()) << answer.value.dump();
    // A failed probe leaves no key at all, rather than a null or a zero, so the size shows that
    // the other six are absent.
    EXPECT_EQ(answer.value.size(), 2u) << answer.value.dump();
    for (const char* id : {"fast", "array-form"}) {
        ASSERT_TRUE(answer.value.contains(id)) << answer.value.dump();
        EXPECT_TRUE(answer.value[id].is_number_unsigned());
        // Loopback replies usually take less than a millisecond, and the prober rounds those up to
        // 1, so a zero here would mean the rounding is broken.
        EXPECT_GE(answer.value[id].get<std::uint32_t>(), 1u);
    }
    // Each valid relay was asked once; the invalid ones were never asked.
    EXPECT_EQ(fast->requests().size(), 2u);
    // One request each also shows that a probe sends a single datagram and does not repeat it
    // while waiting.
    EXPECT_EQ(silent->requests().size(), 1u);
    EXPECT_EQ(wrong->requests().size(), 1u);
    EXPECT_EQ(malformed->requests().size(), 1u);
}

// In the second list "a b" fails for its space and "c" for port 0, so no thread starts and the
// collector is told to expect 0 reports. The answer must still be an object, not null.
TEST(ProbeRelays, EmptyListAndNoValidRelayAnswerAnEmptyObject) {
    for (const char* text : {R"({"relays":[]})", R"({"relays":[["a b","127.0.0.1",1],["c","127.0.0.1",0]]})"}) {
        const BodyAnswer answer = probe_relays(json::parse(text));
        ASSERT_FALSE(answer.error);
        ASSERT_FALSE(answer.argument_error);
        EXPECT_EQ(answer.value, json::object()) << text;
    }
}

// Each list begins with a good relay. It must not be asked either, because the whole list is read
// before the first thread starts.
TEST(ProbeRelays, UnreadableListFailsWithTheReadersTextAndProbesNothing) {
    auto fake = started_responder();
    ASSERT_TRUE(fake);
    // The cases are a port above the range, a negative port, a port given as text, an array that
    // is too short and an object without a host.
    const json bad_elements[] = {
        node("b", "127.0.0.1", 70000), node("b", "127.0.0.1", -1), json{{"id", "b"}, {"host", "127.0.0.1"}, {"port", "80"}},
        json::array({"b", "127.0.0.1"}), json{{"id", "b"}, {"port", 1}},
    };
    for (const auto& bad : bad_elements) {
        SCOPED_TRACE(bad.dump());
        const json args = {{"relays", json::array({node("a", "127.0.0.1", fake->port()), bad})}};
        const BodyAnswer answer = probe_relays(args);
        ASSERT_TRUE(answer.argument_error);
        EXPECT_EQ(answer.argument_error->key, "relays");
        EXPECT_FALSE(answer.argument_error->reader_text.empty());
    }
    const BodyAnswer missing = probe_relays(json::object());
    ASSERT_TRUE(missing.argument_error);
    EXPECT_EQ(missing.argument_error->reader_text, "command probe_relays missing required key relays");
    // Nothing was sent for any of these calls.
    EXPECT_FALSE(fake->wait_for_requests(1, 100ms));
}

// Exactly the limit of 64 passes, so an off-by-one in the count would show here as 63 answers.
TEST(ProbeRelays, SixtyFourRelaysAllAnswer) {
    // Eight responders of eight relays each keep the test's own threads few on
    // a small machine; to the prober they are 64 relays.
    std::vector<std::unique_ptr<StunResponderFake>> fakes;
    json list = json::array();
    for (int i = 0; i < 8; ++i) {
        fakes.push_back(started_responder());
        ASSERT_TRUE(fakes.back());
    }
    // The ids must differ because the answer is keyed by id. The remainder spreads the load
    // evenly: relay-9 goes to responder 1, and each responder gets 8.
    for (int i = 0; i < 64; ++i) list.push_back(node("relay-" + std::to_string(i), "127.0.0.1", fakes[i % 8]->port()));
    const BodyAnswer answer = probe_relays(json{{"relays", list}});
    ASSERT_FALSE(answer.error);
    EXPECT_EQ(answer.value.size(), 64u) << answer.value.dump();
    for (const auto& fake : fakes) EXPECT_EQ(fake->requests().size(), 8u);
}

// With 71 entries, one invalid and 70 valid, r0 to r63 are probed and r64 to r69 are left out.
TEST(ProbeRelays, OnlyTheFirstSixtyFourValidRelaysAreProbed) {
    auto fake = started_responder();
    ASSERT_TRUE(fake);
    json list = json::array();
    list.push_back(node("invalid", "127.0.0.1", 0));  // does not use up one of the 64
    for (int i = 0; i < 70; ++i) list.push_back(node("r" + std::to_string(i), "127.0.0.1", fake->port()));
    const BodyAnswer answer = probe_relays(json{{"relays", list}});
    ASSERT_FALSE(answer.error);
    EXPECT_EQ(answer.value.size(), 64u) << answer.value.dump();
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(answer.value.contains("r" + std::to_string(i))) << i;
    for (int i = 64; i < 70; ++i) EXPECT_FALSE(answer.value.contains("r" + std::to_string(i))) << i;
    // The surplus relays are dropped before anything is sent, not filtered out of the answer
    // afterwards.
    EXPECT_EQ(fake->requests().size(), 64u);
}

// Equal ids are not merged beforehand: both relays are probed and their reports share one key. The
// quick report arrives first and the one delayed by 200 ms replaces it, although the slow relay is
// listed first. The delay has to stay below the probe's own time-out.
TEST(ProbeRelays, TwoRelaysOfOneIdKeepTheLaterReport) {
    auto quick = started_responder();
    StunResponderOptions slow_options;
    slow_options.delay = 200ms;
    auto slow = started_responder(slow_options);
    ASSERT_TRUE(quick && slow);
    const json args = {{"relays", json::array({node("same", "127.0.0.1", slow->port()),
                                               node("same", "127.0.0.1", quick->port())})}};
    const BodyAnswer answer = probe_relays(args);
    ASSERT_TRUE(answer.value.contains("same")) << answer.value.dump();
    // The quick relay alone would give a value far below 200, so this bound tells which report was
    // kept.
    EXPECT_GE(answer.value["same"].get<std::uint32_t>(), 200u);
}

// Three reports are expected and two arrive, while the straggler's sender keeps the channel open.
// Neither the count nor a closed channel can end the wait, which leaves the deadline. The empty
// report for "b" adds no entry.
TEST(CollectRelayResults, StopsAtTheDeadlineWhenProbesAreStillOut) {
    RelayChannel channel = make_relay_channel();
    RelaySender straggler(*channel.sender);  // a probe that never reports in time
    channel.sender->send({"a", 5});
    channel.sender->send({"b", std::nullopt});
    channel.sender.reset();
    const auto results = collect_relay_results(std::move(channel.receiver), std::chrono::steady_clock::now() + 150ms, 3);
    EXPECT_EQ(results, (std::map<std::string, std::uint32_t>{{"a", 5}}));
    straggler.send({"late", 1});  // dropped: the collector is gone
}

// The report is already queued when the collector starts, yet a deadline 1 ms in the past wins
// over it.
TEST(CollectRelayResults, ReportsAfterThePassedDeadlineAreNotRead) {
    RelayChannel channel = make_relay_channel();
    channel.sender->send({"a", 5});
    const auto results = collect_relay_results(std::move(channel.receiver), std::chrono::steady_clock::now() - 1ms, 1);
    EXPECT_TRUE(results.empty());
}

// Ten reports are expected but three are sent, so the count cannot end the first collection.
TEST(CollectRelayResults, EndsWhenEverySenderIsGoneAndLaterReportsWin) {
    RelayChannel channel = make_relay_channel();
    std::vector<std::thread> workers;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        workers.emplace_back([sender = RelaySender(*channel.sender), i]() mutable {
            sender.send({"r" + std::to_string(i), i});
        });
    }
    // The channel stays open while a sender exists. Without this reset the collector would wait
    // out the full 60 seconds.
    channel.sender.reset();
    for (auto& w : workers) w.join();
    // A far deadline: only the closed channel can end the wait early.
    const auto results = collect_relay_results(std::move(channel.receiver), std::chrono::steady_clock::now() + 60s, 10);
    EXPECT_EQ(results.size(), 3u);

    // Two reports for one id in a known order: 9 is sent after 7 and must replace it.
    RelayChannel second = make_relay_channel();
    second.sender->send({"x", 7});
    second.sender->send({"x", 9});
    second.sender.reset();
    const auto later = collect_relay_results(std::move(second.receiver), std::chrono::steady_clock::now() + 60s, 2);
    EXPECT_EQ(later.at("x"), 9u);
}

// An empty list is enough to show that the slot reaches probe_relays, and it needs no responder.
TEST(RegisterRelayCommands, FillsTheProbeRelaysSlot) {
    CommandBodies bodies;
    register_relay_commands(bodies);
    ASSERT_TRUE(bodies.probe_relays);
    EXPECT_EQ(bodies.probe_relays(json::parse(R"({"relays":[]})")).value, json::object());
}

}  // namespace
}  // namespace tw::shell
