// The relay prober: list reader, fetch errors, one probe against STUN
// responders (ours and a scripted one), the parallel probe and the ranking.
#include "connectivity/relay_prober.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "sim/stun/stun_sim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Exercises the relay prober from the JSON list to the ranking, mostly through tables of cases in
// which each row names its input and expected result. The list tests feed bodies straight to
// parse_relay_list, or through fetch_list with a fake source that returns a canned answer. The
// probe tests send real datagrams over loopback, either to a ScriptedResponder whose replies are
// built from the request by reply_to, or to the STUN simulator. Worker counts and ranking are
// checked as plain calculations with no network.
TEST(RelayList, Reader) {
    const struct {
        const char* name;
        const char* body;
        bool ok;
        std::vector<std::string> ids;
    } cases[] = {
        {"empty array", "[]", true, {}},
        {"empty relays", R"({"relays":[]})", true, {}},
        {"relays object", R"({"relays":{}})", false, {}},
        {"other key", R"({"items":[]})", false, {}},
        {"string", R"("x")", false, {}},
        {"null", "null", false, {}},
        {"trailing text", "[] x", false, {}},
        {"comment", "[/* c */]", false, {}},
        {"numeric id dropped", R"([{"id":7,"host":"h"},{"id":"a","host":"h"}])", true, {"a"}},
        {"no host dropped", R"([{"id":"a"},{"id":"b","host":""},{"id":"c","host":"h"}])", true, {"c"}},
        {"non-objects skipped", R"([1,[],"x",{"id":"a","host":"h"}])", true, {"a"}},
        {"port 0 and 70000 dropped", R"([{"id":"a","host":"h","port":0},{"id":"b","host":"h","port":70000}])", true, {}},
    };
    for (const auto& c : cases) {
        std::vector<tw::RelayInfo> relays;
        // The vector starts with a leftover entry, so the id comparison also shows that the reader
        // replaces the old contents, even when it returns false.
        relays.push_back({});
        EXPECT_EQ(tw::parse_relay_list(c.body, relays), c.ok) << c.name;
        std::vector<std::string> ids;
        for (const auto& r : relays) ids.push_back(r.id);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

// An unusable value does not drop the entry but leaves the field at its default: port "3480x"
// gives 3478. Numeric priorities outside 32 bits are clamped, so 5000000000 becomes 2147483647,
// while a digit string too long to read, such as the 20-digit one, gives the default 100.
TEST(RelayList, FieldValues) {
    const struct {
        const char* entry;
        int port;
        int priority;
    } cases[] = {
        {R"({"id":"a","host":"h"})", 3478, 100},
        {R"({"id":"a","host":"h","port":"3479"})", 3479, 100},
        {R"({"id":"a","host":"h","port":3478.5})", 3478, 100},
        {R"({"id":"a","host":"h","port":" +3480"})", 3480, 100},
        {R"({"id":"a","host":"h","port":"3480x"})", 3478, 100},
        {R"({"id":"a","host":"h","priority":5000000000})", 3478, 2147483647},
        {R"({"id":"a","host":"h","priority":-5000000000})", 3478, -2147483647 - 1},
        {R"({"id":"a","host":"h","priority":"12"})", 3478, 12},
        {R"({"id":"a","host":"h","priority":"99999999999999999999"})", 3478, 100},
        {R"({"id":"a","host":"h","priority":true})", 3478, 100},
        {R"({"id":"a","host":"h","priority":null})", 3478, 100},
    };
    for (const auto& c : cases) {
        std::vector<tw::RelayInfo> relays;
        ASSERT_TRUE(tw::parse_relay_list(std::string("[") + c.entry + "]", relays)) << c.entry;
        ASSERT_EQ(relays.size(), 1u) << c.entry;
        EXPECT_EQ(relays[0].port, c.port) << c.entry;
        EXPECT_EQ(relays[0].priority, c.priority) << c.entry;
    }
    std::vector<tw::RelayInfo> relays;
    ASSERT_TRUE(tw::parse_relay_list(R"([{"id":"fra","name":"Frankfurt","host":"[::1]","location":"DE"}])", relays));
    EXPECT_EQ(relays[0].name, "Frankfurt");
    EXPECT_EQ(relays[0].location, "DE");
    // The reader keeps the brackets of an IPv6 host; normalize_relay_host is what removes them.
    EXPECT_EQ(relays[0].host, "[::1]");
}

// Answers with a fixed result and records the token and the number of calls, so a test can also
// prove that no request was made.
class FakeRelayHttp : public tw::RelayHttp {
public:
    explicit FakeRelayHttp(tw::HttpResult r) : result(std::move(r)) {}
    tw::HttpResult get_relays(const std::string& token) override {
        ++calls;
        last_token = token;
        return result;
    }
    tw::HttpResult result;
    int calls = 0;
    std::string last_token;
};

// The error text is chosen in steps: the source's own text if it has one, else "HTTP " and the
// status, else a fixed text for status 0. A 200 answer still fails when its body is not a relay
// list, and keeps its status.
TEST(RelayList, FetchResults) {
    const struct {
        const char* name;
        tw::HttpResult answer;
        bool ok;
        int status;
        const char* error;
    } cases[] = {
        {"listed", {true, 200, R"({"relays":[{"id":"a","host":"h"}]})", ""}, true, 200, ""},
        {"not a list", {true, 200, "<html>", ""}, false, 200, "invalid relay list response"},
        {"error text", {false, 503, "", "HTTP 503: busy"}, false, 503, "HTTP 503: busy"},
        {"status only", {false, 404, "", ""}, false, 404, "HTTP 404"},
        {"nothing answered", {false, 0, "", ""}, false, 0, "no response from backend"},
    };
    for (const auto& c : cases) {
        FakeRelayHttp source(c.answer);
        const tw::RelayListResult r = tw::RelayProber::fetch_list(source, "acct");
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.http_status, c.status) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.relays.size(), c.ok ? 1u : 0u) << c.name;
        EXPECT_EQ(source.last_token, "acct");
    }
    // The canned answer is a valid list, so the error can come only from the empty token, and the
    // call count of 0 shows that the token is checked before the source is asked.
    FakeRelayHttp source({true, 200, "[]", ""});
    const auto r = tw::RelayProber::fetch_list(source, "");
    EXPECT_EQ(r.error, "missing access token");
    EXPECT_EQ(source.calls, 0);
    EXPECT_EQ(tw::make_saas_relay_http("", true), nullptr);
    EXPECT_NE(tw::make_saas_relay_http("127.0.0.1:1", false), nullptr);
}

TEST(RelayProbe, HostsAndCountsAndRanking) {
    // Outer white space goes first, then the brackets together with anything after them, such as a
    // port. Without a closing bracket the text stays as it is.
    EXPECT_EQ(tw::normalize_relay_host(" \t[::1]\r\n"), "::1");
    EXPECT_EQ(tw::normalize_relay_host("[2001:db8::1]:3478"), "2001:db8::1");
    EXPECT_EQ(tw::normalize_relay_host("[]"), "");
    EXPECT_EQ(tw::normalize_relay_host("[::1"), "[::1");
    EXPECT_EQ(tw::normalize_relay_host(" relay.example "), "relay.example");

    // 2 threads are raised to the minimum of 4 and 64 are cut to 16. The number of eligible relays
    // is applied last, so 3 relays get 3 workers although the minimum is 4.
    EXPECT_EQ(tw::relay_probe_worker_count(2, 9), 4u);
    EXPECT_EQ(tw::relay_probe_worker_count(64, 30), 16u);
    EXPECT_EQ(tw::relay_probe_worker_count(0, 30), 4u);
    EXPECT_EQ(tw::relay_probe_worker_count(8, 3), 3u);

    std::vector<tw::RelayInfo> relays(3);
    relays[0] = {"A", "", "h", 3478, "", 100};
    relays[1] = {"B", "", "h", 3478, "", 10};
    relays[2] = {"C", "", "h", 3478, "", 0};
    // B has no measured time, so its sort key is derived from its priority: 300 + 10 = 310.
    const tw::RelayRtts rtts = {{"A", 40}, {"C", 310}};
    const auto ranking = tw::RelayProber::rank(relays, rtts);
    ASSERT_EQ(ranking.size(), 3u);
    EXPECT_EQ(ranking[0], (std::pair<std::size_t, std::int64_t>{0, 40}));
    // C's measured 310 ties with B's derived 310, and the lower priority value, 0 against 10, puts
    // C first. The first member of each pair is an index into the input vector, not a rank.
    EXPECT_EQ(ranking[1], (std::pair<std::size_t, std::int64_t>{2, 310}));
    EXPECT_EQ(ranking[2], (std::pair<std::size_t, std::int64_t>{1, 310}));
    // Equal keys and priorities go by id, a prefix first.
    std::vector<tw::RelayInfo> same = {{"ab", "", "h", 1, "", 5}, {"a", "", "h", 1, "", 5}, {"b", "", "h", 1, "", 5}};
    const auto by_id = tw::RelayProber::rank(same, {});
    EXPECT_EQ(same[by_id[0].first].id, "a");
    EXPECT_EQ(same[by_id[1].first].id, "ab");
    EXPECT_EQ(same[by_id[2].first].id, "b");
    EXPECT_EQ(by_id[0].second, 305);
}

// A UDP responder on 127.0.0.1 that answers each request with the datagrams a script builds from it.
class ScriptedResponder {
public:
    using Script = std::function<std::vector<Bytes>(const Bytes& request)>;
    // The script runs on the responder's thread, so whatever it captures by reference must outlive
    // this object.
    explicit ScriptedResponder(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Binding to port 0 lets the system choose, so the real port is read back here, before the
        // constructor returns and port() is used.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket and the port are set.
        thread_ = std::thread([this] {
            Bytes buf(2048);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 20 ms limit bounds how long the destructor waits for the thread to notice
                // stop_.
                if (::poll(&p, 1, 20) <= 0) continue;
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n <= 0) continue;
                for (const Bytes& reply : script_(Bytes(buf.begin(), buf.begin() + n)))
                    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        });
    }
    ~ScriptedResponder() {
        stop_ = true;
        // Joined before the socket is closed, so the thread never polls a closed or reused
        // descriptor.
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds a STUN message with a 20-byte header. Bytes 4 to 19, the magic cookie and the transaction
// id, are copied from the request so that the reply matches it.
Bytes reply_to(const Bytes& request, std::uint16_t type, const Bytes& attributes, int declared = -1) {
    Bytes r(20 + attributes.size(), 0);
    // A declared length of 0 or more replaces the true one in the header without changing the
    // datagram's size, which lets a test build messages that lie about their length.
    const std::size_t length = declared < 0 ? attributes.size() : static_cast<std::size_t>(declared);
    r[0] = static_cast<std::uint8_t>(type >> 8);
    r[1] = static_cast<std::uint8_t>(type);
    r[2] = static_cast<std::uint8_t>(length >> 8);
    r[3] = static_cast<std::uint8_t>(length);
    for (std::size_t i = 4; i < 20 && i < request.size(); ++i) r[i] = request[i];
    for (std::size_t i = 0; i < attributes.size(); ++i) r[20 + i] = attributes[i];
    return r;
}

TEST(RelayProbe, RepliesThatAreNotTheAnswerAreIgnored) {
    const Bytes mapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34, 1, 2, 3, 4};
    // Each datagram breaks a different check. The overrunning attribute, for example, claims 12
    // value bytes where 8 follow, and the last message declares 8 attribute bytes but carries 4.
    ScriptedResponder noise([&](const Bytes& req) {
        Bytes other_id = reply_to(req, 0x0101, mapped);
        // Flips one bit in the last byte of the transaction id.
        other_id[19] ^= 1;
        Bytes other_cookie = reply_to(req, 0x0101, mapped);
        other_cookie[4] = 0;
        return std::vector<Bytes>{
            reply_to(req, 0x0111, {}),                   // error response
            other_id, other_cookie,
            reply_to(req, 0x0101, mapped, 10),           // length not a multiple of 4
            reply_to(req, 0x0101, {0x00, 0x20, 0x00, 0x0C, 0, 1, 2, 3, 4, 5, 6, 7}),  // attribute overruns
            reply_to(req, 0x0101, Bytes(4, 0), 8),       // declared past the datagram
        };
    });
    // A datagram that fails a check does not end the probe, so the result is a timeout and not an
    // error about the reply.
    const auto ignored = tw::RelayProber::probe_one("127.0.0.1", noise.port(), 300);
    EXPECT_FALSE(ignored.ok);
    EXPECT_EQ(ignored.error, "timeout");
    EXPECT_EQ(ignored.rtt_ms, -1);

    // The error response goes out first, so success shows that the probe reads on after a datagram
    // it ignored.
    ScriptedResponder answers([&](const Bytes& req) {
        return std::vector<Bytes>{reply_to(req, 0x0111, {}), reply_to(req, 0x0101, mapped)};
    });
    const auto ok = tw::RelayProber::probe_one("  127.0.0.1 ", answers.port(), 2000);
    EXPECT_TRUE(ok.ok) << ok.error;
    // A loopback round trip can take less than a millisecond, so 0 is a valid time.
    EXPECT_GE(ok.rtt_ms, 0);
    EXPECT_EQ(ok.error, "");
}

TEST(RelayProbe, RequestBytesAndChecks) {
    Bytes seen;
    std::atomic<bool> got{false};
    ScriptedResponder capture([&](const Bytes& req) {
        // Only the first request is kept, so a later one cannot replace the bytes under
        // comparison.
        if (!got.exchange(true)) seen = req;
        return std::vector<Bytes>{reply_to(req, 0x0101, {})};
    });
    ASSERT_TRUE(tw::RelayProber::probe_one("127.0.0.1", capture.port(), 2000).ok);
    ASSERT_EQ(seen.size(), 20u);
    // The fixed part of a Binding request: type 1, length 0 and the magic cookie. The 12 bytes
    // after it are the transaction id, which differs per request and is not compared.
    EXPECT_EQ(Bytes(seen.begin(), seen.begin() + 8), (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));

    const struct {
        const char* host;
        std::uint16_t port;
        int timeout;
        const char* error;
    } cases[] = {
        {"  ", 3478, 350, "empty host"}, {"[]", 3478, 350, "empty host"}, {"127.0.0.1", 0, 350, "invalid port"},
        {"127.0.0.1", 3478, 0, "invalid timeout"}, {"127.0.0.1", 3478, -1, "invalid timeout"},
    };
    for (const auto& c : cases) {
        const auto r = tw::RelayProber::probe_one(c.host, c.port, c.timeout);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error) << c.host;
    }
    // The top-level name "invalid" is reserved and does not resolve. Only the prefix is compared,
    // because the resolver's own text differs between systems.
    const auto unresolved = tw::RelayProber::probe_one("relay.invalid", 3478, 350);
    EXPECT_EQ(unresolved.error.rfind("resolve: ", 0), 0u) << unresolved.error;

    std::uint8_t a[12], b[12];
    tw::make_probe_transaction_id(a);
    tw::make_probe_transaction_id(b);
    EXPECT_NE(Bytes(a, a + 12), Bytes(b, b + 12));
}

TEST(RelayProbe, ParallelProbeOfTheList) {
    tw::sim::StunSim stun;
    tw::sim::StunSimOptions options;
    options.servers = 3;
    options.mapping = tw::sim::NatMapping::Actual;
    ASSERT_TRUE(stun.start(options));
    stun.set_fault(2, tw::sim::StunFault::Silent);
    stun.set_fault(1, tw::sim::StunFault::WrongTransaction);
    std::vector<tw::RelayInfo> relays = {
        {"fast", "", "127.0.0.1", stun.port(0), "", 100},
        {"wrong-id", "", "127.0.0.1", stun.port(1), "", 100},
        {"silent", "", "127.0.0.1", stun.port(2), "", 5},
        {"fast", "", "127.0.0.1", stun.port(2), "", 100},  // same id again: the answer stored first stays
        {"", "", "127.0.0.1", stun.port(0), "", 100},       // no id: not probed
        {"no-host", "", " ", stun.port(0), "", 100},
    };
    const tw::RelayRtts rtts = tw::RelayProber::probe_all(relays);
    // A failed probe leaves no entry in the map, rather than an entry of -1.
    ASSERT_EQ(rtts.size(), 1u);
    EXPECT_TRUE(rtts.count("fast"));
    // The entries without an id or a host point at this same server, so a count of 1 shows that
    // neither of them was sent a request.
    EXPECT_EQ(stun.request_count(0), 1u);
    // Two entries share the silent server: a repeated id is still probed, and each entry costs one
    // request.
    EXPECT_EQ(stun.request_count(2), 2u);
    const auto ranking = tw::RelayProber::rank(relays, rtts);
    // "silent" has the better priority, but unmeasured it ranks at 305, far behind a loopback
    // round trip. The id is compared and not the index, because two entries are called "fast".
    EXPECT_EQ(relays[ranking.front().first].id, "fast");
    EXPECT_TRUE(tw::RelayProber::probe_all({}).empty());
}

}  // namespace
