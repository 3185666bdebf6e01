// Every endpoint of the service client over real loopback HTTP against the
// service simulator: answers, error texts, what went on the wire.
#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "connectivity/saas_answers.h"
#include "connectivity/saas_api.h"
#include "sim/service/service_sim.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using sim::Answer;
using sim::ServiceSim;

// Drives the client through real exchanges: each test gives the simulator an answer for one route,
// calls the endpoint and compares the returned record, then often reads the simulator's request
// log to check what was sent. Most tables pair an answer with a complete expected record, built by
// small helpers that leave unnamed members at their defaults. The log grows during a test, so
// checks that nothing was sent need a fresh log or one just cleared. The same log also gives the
// number of exchanges, which would expose a retry.
constexpr const char* kToken = "acct-token-1";
constexpr const char* kSession = "sess-42";

// The framework builds a new fixture for each test, so answers and logged requests do not carry
// over from one test to the next.
class SaasApiTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on against a
    // simulator that did not start.
    void SetUp() override { ASSERT_TRUE(sim_.start()); }

    std::string host() const { return sim_.host_text(); }

    // Header names of a logged request, lower-cased.
    static std::set<std::string> header_names(const sim::LoggedRequest& r) {
        std::set<std::string> names;
        for (const auto& [k, v] : r.headers) {
            std::string lower;
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // values other than EOF, which a plain char may hold.
            for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            names.insert(lower);
        }
        return names;
    }

    ServiceSim sim_;
};

// Builds on the JSON answer and then swaps the content type. The readers get only status and body,
// so these rows are judged by their text and not by the type they announce.
Answer raw(int status, std::string body, std::string content_type = "text/html") {
    Answer a = Answer::json(status, std::move(body));
    a.content_type = std::move(content_type);
    return a;
}

// Makes an answer that stops early: with keep 9, {"id":"s1","status":"running"} arrives as
// {"id":"s1 and can no longer be parsed.
Answer truncated(std::string body, std::size_t keep) {
    Answer a = Answer::json(200, std::move(body));
    a.kind = Answer::Kind::Truncate;
    a.truncate_at = keep;
    return a;
}

// A port on which nothing listens.
std::string dead_host() {
    // Starting and stopping a simulator yields an address that was just in use and is now closed,
    // without a fixed port number in the test.
    ServiceSim gone;
    // EXPECT rather than ASSERT, because the fatal form can only be used in functions that return
    // void.
    EXPECT_TRUE(gone.start());
    // Taken while the simulator still runs, before stop ends its listening.
    const std::string host = gone.host_text();
    gone.stop();
    return host;
}

// ---------------------------------------------------------------- active session

struct ActiveCase {
    const char* name;
    Answer answer;
    ActiveSession expected;
};

// The arguments follow the member order of ActiveSession, which is initialised by position;
// reordering that struct would silently mix up neighbours of the same type.
ActiveSession active(bool ok, std::string id, std::string status, std::int32_t duration, std::int64_t cost,
                     std::string server, std::string error) {
    return ActiveSession{ok, std::move(id), std::move(status), duration, cost, std::move(server), std::move(error)};
}

// The flag ok follows the HTTP exchange more than the content. A 200 answer that parses but has
// the wrong shape gives ok true together with "Invalid JSON", while text that does not parse gives
// ok false with the same error. Callers therefore have to look at both.
TEST_F(SaasApiTest, ActiveSessionTable) {
    // Members are taken in the order id, status, duration, cost, hostname, and reading stops at
    // the first wrong type: a numeric id leaves everything blank, a bad hostname keeps the four
    // before it. Durations are clamped to 0..2147483647, so 3000000000 gives the maximum and -3
    // gives 0. Only the exact text null means no session; with a line end it counts as a wrong
    // shape.
    const std::vector<ActiveCase> cases = {
        {"full", Answer::json(200, R"({"id":"s1","status":"running","durationSec":120,"costCents":35,"serverHostname":"gpu-7"})"),
         active(true, "s1", "running", 120, 35, "gpu-7", "")},
        {"empty object", Answer::json(200, "{}"), active(true, "", "", 0, 0, "", "")},
        {"duration as string", Answer::json(200, R"({"durationSec":"5400"})"), active(true, "", "", 5400, 0, "", "")},
        {"negative duration", Answer::json(200, R"({"durationSec":-3})"), active(true, "", "", 0, 0, "", "")},
        {"negative duration text", Answer::json(200, R"({"durationSec":"-3"})"), active(true, "", "", 0, 0, "", "")},
        {"huge duration", Answer::json(200, R"({"durationSec":"3000000000"})"), active(true, "", "", 2147483647, 0, "", "")},
        {"huge duration number", Answer::json(200, R"({"durationSec":3000000000})"), active(true, "", "", 2147483647, 0, "", "")},
        {"fraction duration", Answer::json(200, R"({"durationSec":12.5})"), active(true, "", "", 0, 0, "", "")},
        {"cost as string", Answer::json(200, R"({"costCents":"1250"})"), active(true, "", "", 0, 1250, "", "")},
        {"id of wrong type", Answer::json(200, R"({"id":5,"status":"running","durationSec":9})"),
         active(true, "", "", 0, 0, "", "Invalid JSON")},
        {"late member of wrong type", Answer::json(200, R"({"id":"s","status":"x","durationSec":9,"costCents":2,"serverHostname":[]})"),
         active(true, "s", "x", 9, 2, "", "Invalid JSON")},
        {"array answer", Answer::json(200, "[1]"), active(true, "", "", 0, 0, "", "Invalid JSON")},
        {"exact null", Answer::json(200, "null"), active(false, "", "", 0, 0, "", "No active session")},
        {"null with line end", Answer::json(200, "null\n"), active(true, "", "", 0, 0, "", "Invalid JSON")},
        {"detail", Answer::json(401, R"({"detail":"Not authenticated"})"), active(false, "", "", 0, 0, "", "Not authenticated")},
        {"no detail", Answer::json(500, R"({"error":"x"})"), active(false, "", "", 0, 0, "", "HTTP 500")},
        {"detail of wrong type", Answer::json(401, R"({"detail":["x"]})"), active(false, "", "", 0, 0, "", "Invalid JSON")},
        {"error answer not an object", Answer::json(403, R"("denied")"), active(false, "", "", 0, 0, "", "Invalid JSON")},
        {"html page", raw(502, "<html><body>Bad gateway</body></html>"), active(false, "", "", 0, 0, "", "Invalid JSON")},
        {"not json", Answer::json(200, "{\"id\":"), active(false, "", "", 0, 0, "", "Invalid JSON")},
        {"invalid utf-8", Answer::json(200, "{\"id\":\"\xff\xfe\"}"), active(false, "", "", 0, 0, "", "Invalid JSON")},
        {"truncated body", truncated(R"({"id":"s1","status":"running"})", 9), active(false, "", "", 0, 0, "", "Invalid JSON")},
        {"no body", raw(204, ""), active(false, "", "", 0, 0, "", "No response")},
        {"empty 200", raw(200, ""), active(false, "", "", 0, 0, "", "No response")},
        {"dropped", Answer::drop(), active(false, "", "", 0, 0, "", "No response")},
    };
    for (const auto& c : cases) {
        // Replaces the answer of the row before, so each row sees exactly one exchange.
        sim_.set_answer(sim::kSessionsActive, c.answer);
        const ActiveSession got = SaasApi::get_active_session(host(), kToken, false);
        EXPECT_EQ(got.ok, c.expected.ok) << c.name;
        EXPECT_EQ(got.id, c.expected.id) << c.name;
        EXPECT_EQ(got.status, c.expected.status) << c.name;
        EXPECT_EQ(got.duration_sec, c.expected.duration_sec) << c.name;
        EXPECT_EQ(got.cost_cents, c.expected.cost_cents) << c.name;
        EXPECT_EQ(got.server_hostname, c.expected.server_hostname) << c.name;
        EXPECT_EQ(got.error, c.expected.error) << c.name;
    }
    const auto requests = sim_.requests_for(sim::kSessionsActive);
    // One request per row, including the dropped one: a retry after a lost connection would make
    // the log longer than the table.
    ASSERT_EQ(requests.size(), cases.size());
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/api/sessions/active");
        // The exact set also proves what is absent: a GET carries neither a content type nor a
        // content length.
        EXPECT_EQ(header_names(r), (std::set<std::string>{"host", "user-agent", "authorization"}));
        EXPECT_EQ(r.header("User-Agent"), "TarnwhistleLauncher/1.0");
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
        EXPECT_EQ(r.body, "");
    }
}

// Repeats part of the integer table through a full call, to show that the cost member really uses
// the tolerant reader and that junk in it gives 0 without an error, unlike a wrong type in a text
// member.
TEST_F(SaasApiTest, IntFieldTableOverHttp) {
    struct Case {
        const char* value;
        std::int64_t expected;
    };
    const Case cases[] = {{"42", 42},     {"\"42\"", 42}, {"\"-7\"", -7}, {"\"42abc\"", 0}, {"\" 42\"", 0},
                          {"\"\"", 0},    {"4.5", 0},     {"true", 0},    {"null", 0},      {"[42]", 0},
                          {"{\"a\":1}", 0}, {"-9", -9},   {"\"9223372036854775807\"", 9223372036854775807LL}};
    for (const Case& c : cases) {
        // The value is pasted in as raw JSON, which is why the text rows bring their own escaped
        // quotes.
        sim_.set_answer(sim::kSessionsActive, Answer::json(200, std::string(R"({"costCents":)") + c.value + "}"));
        const ActiveSession got = SaasApi::get_active_session(host(), kToken, false);
        EXPECT_TRUE(got.ok) << c.value;
        EXPECT_EQ(got.cost_cents, c.expected) << c.value;
        EXPECT_EQ(got.error, "") << c.value;
    }
    sim_.set_answer(sim::kSessionsActive, Answer::json(200, R"({"id":"x"})"));
    EXPECT_EQ(SaasApi::get_active_session(host(), kToken, false).cost_cents, 0) << "missing member";
}

// A refused connection ends with the same text as an empty body, so the caller can't tell an
// unreachable service from a silent one.
TEST_F(SaasApiTest, ActiveSessionWithoutAnswer) {
    const ActiveSession got = SaasApi::get_active_session(dead_host(), kToken, false);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, "No response");
}

// ---------------------------------------------------------------- profile

TEST_F(SaasApiTest, ProfileTable) {
    struct Case {
        const char* name;
        Answer answer;
        UserProfile expected;
    };
    // Expected values are ok, balance, name, email, role, error. A "user" member is used as soon
    // as it exists, so a null there is an error and the top-level name is not a fallback. A
    // missing role becomes "client", but only if reading gets that far. The role is read before
    // the balance: a numeric role leaves the balance at 0 although 5 was sent.
    const std::vector<Case> cases = {
        {"nested user", Answer::json(200, R"({"user":{"displayName":"Ann","email":"a@x","role":"admin","balanceCents":1250}})"),
         {true, 1250, "Ann", "a@x", "admin", ""}},
        {"top level", Answer::json(200, R"({"displayName":"Bo","balanceCents":"77"})"), {true, 77, "Bo", "", "client", ""}},
        {"empty object", Answer::json(200, "{}"), {true, 0, "", "", "client", ""}},
        {"user null", Answer::json(200, R"({"user":null,"displayName":"ignored"})"), {true, 0, "", "", "", "Invalid JSON"}},
        {"user string", Answer::json(200, R"({"user":"x"})"), {true, 0, "", "", "", "Invalid JSON"}},
        {"role of wrong type", Answer::json(200, R"({"displayName":"C","email":"c@x","role":1,"balanceCents":5})"),
         {true, 0, "C", "c@x", "", "Invalid JSON"}},
        {"balance junk", Answer::json(200, R"({"balanceCents":"12x"})"), {true, 0, "", "", "client", ""}},
        {"exact null", Answer::json(200, "null"), {false, 0, "", "", "", "No user profile"}},
        {"null with blank", Answer::json(200, " null"), {true, 0, "", "", "", "Invalid JSON"}},
        {"forbidden", Answer::json(403, R"({"detail":"Forbidden"})"), {false, 0, "", "", "", "Forbidden"}},
        {"no detail", Answer::json(503, "{}"), {false, 0, "", "", "", "HTTP 503"}},
        {"html", raw(502, "<html></html>"), {false, 0, "", "", "", "Invalid JSON"}},
        {"no body", raw(200, ""), {false, 0, "", "", "", "No response"}},
        {"dropped", Answer::drop(), {false, 0, "", "", "", "No response"}},
    };
    for (const auto& c : cases) {
        sim_.set_answer(sim::kAuthMe, c.answer);
        const UserProfile got = SaasApi::get_me(host(), kToken, false);
        EXPECT_EQ(got.ok, c.expected.ok) << c.name;
        EXPECT_EQ(got.balance_cents, c.expected.balance_cents) << c.name;
        EXPECT_EQ(got.display_name, c.expected.display_name) << c.name;
        EXPECT_EQ(got.email, c.expected.email) << c.name;
        EXPECT_EQ(got.role, c.expected.role) << c.name;
        EXPECT_EQ(got.error, c.expected.error) << c.name;
    }
}

TEST_F(SaasApiTest, EmptyTokenSendsNoAuthorization) {
    // The returned profile is ignored on purpose; only the logged request matters here.
    SaasApi::get_me(host(), "", false);
    const auto requests = sim_.requests_for(sim::kAuthMe);
    // Fatal, since the next line indexes the log.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header_names(requests[0]), (std::set<std::string>{"host", "user-agent"}));
}

// ---------------------------------------------------------------- candidates

struct CandidateCase {
    const char* name;
    Answer answer;
    CandidateList expected;
};

// The order is kind, delta, low, high, base, confidence, not that of the JSON members. Kinds are
// plain numbers here; in the rows below "eim" is expected as 1, "pdm-seq" as 3, "pdm-pba" as 4 and
// "sym-pdm-rand" as 5.
NatProfile nat(std::uint8_t kind, std::uint8_t delta, std::uint16_t low, std::uint16_t high, std::uint16_t base,
               std::uint8_t confidence) {
    NatProfile p;
    p.kind = kind;
    p.delta = delta;
    p.minimum = low;
    p.maximum = high;
    p.base = base;
    p.confidence = confidence;
    return p;
}

// Expected record for a usable address. The flag typed tells whether the address came with a kind;
// a bare ip and port gives false. The default profile stands for an absent or refused nat, and the
// error stays empty.
CandidateList direct(std::string ip, std::int32_t port, bool typed, NatProfile profile = {}, std::string relay_ip = "",
                     std::int32_t relay_port = 0) {
    CandidateList l;
    l.found = true;
    l.direct_ip = std::move(ip);
    l.direct_port = port;
    l.typed = typed;
    l.nat = profile;
    l.relay_ip = std::move(relay_ip);
    l.relay_port = relay_port;
    return l;
}

// Expected record without a direct address. A relay can still be filled in: an answer holding only
// the relay r1:9 is a failure that nevertheless hands r1 and 9 to the caller.
CandidateList failed(std::string error, std::string relay_ip = "", std::int32_t relay_port = 0) {
    CandidateList l;
    l.error = std::move(error);
    l.relay_ip = std::move(relay_ip);
    l.relay_port = relay_port;
    return l;
}

// Wraps the given nat text, unchanged, in a candidate that is valid by itself, so the outcome of
// such a row depends on the nat rules alone.
std::string srflx_with_nat(const std::string& nat_json) {
    return std::string(R"({"candidates":[{"ip":"198.51.100.7","port":40000,"kind":"srflx","nat":)") + nat_json + "}]}";
}

// Within the array the first direct and the first relay win. A top-level entry with a kind comes
// after it: a relay there replaces the array's relay, so "top" beats "arr", and a direct one fills
// in when the array had none. An array that is present, even empty, rules out the bare address
// beside it. A bare address is reported as both direct and relay.
TEST_F(SaasApiTest, CandidateTable) {
    // Also what a refused nat must leave behind, since the profile is written whole or not at all.
    const NatProfile def{};
    // A refused nat does not cost the candidate: delta 65, conf 17, base 0 or min 5000 above max
    // 4000 each keep the address and drop the profile. Delta 0 or a missing delta is stored as 1,
    // while delta 64, conf 16 and max 65535 are still accepted. Ports must be JSON integers of
    // 1..65535, so "443" as text is skipped and 65535 passes.
    const std::vector<CandidateCase> cases = {
        {"bare address", Answer::json(200, R"({"ip":"1.2.3.4","port":5000})"), direct("1.2.3.4", 5000, false, def, "1.2.3.4", 5000)},
        {"relay then srflx with nat",
         Answer::json(200, R"({"candidates":[{"ip":"10.9.9.9","port":3478,"kind":"relay"},)"
                           R"({"ip":"198.51.100.7","port":40000,"kind":"srflx","nat":{"kind":"pdm-seq","base":40000,"delta":2,"min":39000,"max":41000,"conf":2}}]})"),
         direct("198.51.100.7", 40000, true, nat(3, 2, 39000, 41000, 40000, 2), "10.9.9.9", 3478)},
        {"two direct, first wins with its nat",
         Answer::json(200, R"({"candidates":[{"ip":"a.b","port":1,"kind":"host","nat":{"kind":"eim","base":1}},)"
                           R"({"ip":"c.d","port":2,"kind":"direct","nat":{"kind":"adm","base":2}}]})"),
         direct("a.b", 1, true, nat(1, 1, 0, 0, 1, 0))},
        {"two relays, first wins",
         Answer::json(200, R"({"candidates":[{"ip":"r1","port":1,"kind":"relay"},{"ip":"r2","port":2,"kind":"relay"},{"ip":"d","port":3,"kind":"prflx"}]})"),
         direct("d", 3, true, def, "r1", 1)},
        {"only relay", Answer::json(200, R"({"candidates":[{"ip":"r1","port":9,"kind":"relay"}]})"),
         failed("no direct candidate (relay only)", "r1", 9)},
        {"empty array", Answer::json(200, R"({"candidates":[]})"), failed("no direct candidate (relay only)")},
        {"empty array beside a bare address", Answer::json(200, R"({"ip":"1.1.1.1","port":7,"candidates":[]})"),
         failed("no direct candidate (relay only)")},
        {"top relay replaces array relay",
         Answer::json(200, R"({"ip":"top","port":5,"kind":"relay","candidates":[{"ip":"arr","port":6,"kind":"relay"}]})"),
         failed("no direct candidate (relay only)", "top", 5)},
        {"top direct after array without direct",
         Answer::json(200, R"({"ip":"top","port":5,"kind":"srflx","nat":{"kind":"eim","base":5},"candidates":[{"ip":"arr","port":6,"kind":"relay"}]})"),
         direct("top", 5, true, nat(1, 1, 0, 0, 5, 0), "arr", 6)},
        {"top kind only", Answer::json(200, R"({"ip":"top","port":5,"kind":"host"})"), direct("top", 5, true)},
        {"top with unknown kind", Answer::json(200, R"({"ip":"top","port":5,"kind":"foo"})"), failed("no direct candidate (relay only)")},
        {"port as text skipped", Answer::json(200, R"({"candidates":[{"ip":"x","port":"443","kind":"srflx"}]})"),
         failed("no direct candidate (relay only)")},
        {"unknown kind skipped", Answer::json(200, R"({"candidates":[{"ip":"x","port":443,"kind":"foo"},{"ip":"y","port":444,"kind":"srflx"}]})"),
         direct("y", 444, true)},
        {"bad entries skipped",
         Answer::json(200, R"({"candidates":[5,"x",{"port":1,"kind":"srflx"},{"ip":"","port":1,"kind":"srflx"},{"ip":"z","port":0,"kind":"srflx"},)"
                           R"({"ip":"z","port":65536,"kind":"srflx"},{"ip":"z","port":1.5,"kind":"srflx"},{"ip":7,"port":1,"kind":"srflx"},{"ip":"ok","port":65535,"kind":"srflx"}]})"),
         direct("ok", 65535, true)},
        {"candidates not an array", Answer::json(200, R"({"candidates":{"ip":"x","port":1},"ip":"t","port":2})"),
         direct("t", 2, false, def, "t", 2)},
        {"empty object", Answer::json(200, "{}"), failed("empty candidate")},
        {"empty ip at top", Answer::json(200, R"({"ip":"","port":2})"), failed("empty candidate")},
        {"empty ip with kind at top", Answer::json(200, R"({"ip":"","port":2,"kind":"srflx"})"),
         failed("no direct candidate (relay only)")},
        {"top level array", Answer::json(200, R"([{"ip":"x","port":1}])"), failed("invalid JSON")},
        {"top level null", Answer::json(200, "null"), failed("invalid JSON")},
        {"nat delta 0 stored as 1", Answer::json(200, srflx_with_nat(R"({"kind":"eim","base":40000,"delta":0})")),
         direct("198.51.100.7", 40000, true, nat(1, 1, 0, 0, 40000, 0))},
        {"nat delta 65", Answer::json(200, srflx_with_nat(R"({"kind":"eim","base":40000,"delta":65})")), direct("198.51.100.7", 40000, true)},
        {"nat conf 17", Answer::json(200, srflx_with_nat(R"({"kind":"eim","base":40000,"conf":17})")), direct("198.51.100.7", 40000, true)},
        {"nat base 0", Answer::json(200, srflx_with_nat(R"({"kind":"eim","base":0})")), direct("198.51.100.7", 40000, true)},
        {"nat base missing", Answer::json(200, srflx_with_nat(R"({"kind":"eim"})")), direct("198.51.100.7", 40000, true)},
        {"nat sym-eim", Answer::json(200, srflx_with_nat(R"({"kind":"sym-eim","base":40000})")), direct("198.51.100.7", 40000, true)},
        {"nat sym-pdm", Answer::json(200, srflx_with_nat(R"({"kind":"sym-pdm","base":40000})")), direct("198.51.100.7", 40000, true)},
        {"nat min above max", Answer::json(200, srflx_with_nat(R"({"kind":"pdm-pba","base":40000,"min":5000,"max":4000})")),
         direct("198.51.100.7", 40000, true)},
        {"nat min 0 max 4000", Answer::json(200, srflx_with_nat(R"({"kind":"pdm-pba","base":40000,"min":0,"max":4000})")),
         direct("198.51.100.7", 40000, true, nat(4, 1, 0, 4000, 40000, 0))},
        {"nat negative min", Answer::json(200, srflx_with_nat(R"({"kind":"eim","base":40000,"min":-1})")), direct("198.51.100.7", 40000, true)},
        {"nat base as text", Answer::json(200, srflx_with_nat(R"({"kind":"eim","base":"40000"})")), direct("198.51.100.7", 40000, true)},
        {"nat kind alias", Answer::json(200, srflx_with_nat(R"({"kind":"sym-pdm-rand","base":1,"delta":64,"conf":16,"max":65535})")),
         direct("198.51.100.7", 40000, true, nat(5, 64, 0, 65535, 1, 16))},
        {"nat not an object", Answer::json(200, srflx_with_nat(R"("eim")")), direct("198.51.100.7", 40000, true)},
        {"nat on bare address ignored", Answer::json(200, R"({"ip":"1.2.3.4","port":5000,"nat":{"kind":"eim","base":5}})"),
         direct("1.2.3.4", 5000, false, def, "1.2.3.4", 5000)},
        {"detail", Answer::json(404, R"({"detail":"Session not found"})"), failed("Session not found")},
        {"no detail", Answer::json(409, "{}"), failed("HTTP 409")},
        {"detail of wrong type", Answer::json(404, R"({"detail":404})"), failed("invalid JSON")},
        {"error answer not an object", Answer::json(404, "[]"), failed("invalid JSON")},
        {"html", raw(502, "<html>bad gateway</html>"), failed("invalid JSON")},
        {"empty body with 200", raw(200, ""), failed("no response")},
        {"invalid utf-8", Answer::json(200, "{\"ip\":\"\xc3\x28\",\"port\":1}"), failed("invalid JSON")},
        {"truncated", truncated(R"({"ip":"1.2.3.4","port":5000})", 12), failed("invalid JSON")},
        {"dropped", Answer::drop(), failed("no response")},
    };
    for (const auto& c : cases) {
        sim_.set_answer(sim::kIceCandidateGet, c.answer);
        const CandidateList got = SaasApi::get_ice_candidates(host(), kToken, kSession, false, 2000);
        EXPECT_EQ(got.found, c.expected.found) << c.name;
        EXPECT_EQ(got.direct_ip, c.expected.direct_ip) << c.name;
        EXPECT_EQ(got.direct_port, c.expected.direct_port) << c.name;
        EXPECT_EQ(got.typed, c.expected.typed) << c.name;
        // Compares the whole profile on every row, so values left over from a refused nat would
        // show up here.
        EXPECT_EQ(got.nat, c.expected.nat) << c.name;
        EXPECT_EQ(got.relay_ip, c.expected.relay_ip) << c.name;
        EXPECT_EQ(got.relay_port, c.expected.relay_port) << c.name;
        EXPECT_EQ(got.error, c.expected.error) << c.name;
    }
    const auto requests = sim_.requests_for(sim::kIceCandidateGet);
    // Fatal, because requests[0] is read next, and again a count that would reveal a retry or an
    // unsent row.
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0].target, std::string("/api/ice/candidate?session_id=") + kSession);
    EXPECT_EQ(header_names(requests[0]), (std::set<std::string>{"host", "user-agent", "authorization"}));
}

TEST_F(SaasApiTest, CandidateLookupNeedsSessionAndToken) {
    EXPECT_EQ(SaasApi::get_ice_candidates(host(), "", kSession, false, 2000).error, "missing session");
    EXPECT_EQ(SaasApi::get_ice_candidates(host(), kToken, "", false, 2000).error, "missing session");
    // Both refusals happened before any connection, so the log has no entry at all, for this route
    // or another.
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(SaasApiTest, CandidateSessionIdGoesOutUnchanged) {
    sim_.set_answer(sim::kIceCandidateGet, Answer::json(200, R"({"ip":"1.2.3.4","port":5000})"));
    SaasApi::get_ice_candidates(host(), kToken, "a%2Fb&x=1", false, 2000);
    ASSERT_EQ(sim_.requests().size(), 1u);
    // The percent sign is neither encoded again nor decoded on the way, and the ampersand is not
    // escaped.
    EXPECT_EQ(sim_.requests()[0].target, "/api/ice/candidate?session_id=a%2Fb&x=1");
}

TEST_F(SaasApiTest, CandidateLookupTimesOutWithinItsTimeout) {
    Answer slow = Answer::json(200, R"({"ip":"1.2.3.4","port":5000})");
    // Ten times the client's time-out of 300 ms, so waiting for the full answer can't be mistaken
    // for a time-out.
    slow.delay_ms = 3000;
    sim_.set_answer(sim::kIceCandidateGet, slow);
    // The steady clock does not jump when the system time is set during the wait.
    const auto t0 = std::chrono::steady_clock::now();
    const CandidateList got = SaasApi::get_ice_candidates(host(), kToken, kSession, false, 300);
    // The bound lies well above 300 ms to tolerate a slow machine, but below the 3000 ms delay, so
    // it fails if the client waits for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << "the 300 ms time-out did not end the wait";
    EXPECT_FALSE(got.found);
    // A time-out gives the same error as a dropped connection.
    EXPECT_EQ(got.error, "no response");
}

// ---------------------------------------------------------------- candidate post

TEST_F(SaasApiTest, CandidatePostTable) {
    struct Case {
        const char* name;
        Answer answer;
        CandidatePostResult expected;
    };
    // Expected values are ok, delivered, status, error. Success depends on the status alone: plain
    // text or an empty 204 is still ok, and delivered is true only for a JSON true, not for "yes".
    // A text detail is appended to the status, as in "HTTP 409: agent offline"; a detail of
    // another type leaves just "HTTP 409".
    const std::vector<Case> cases = {
        {"delivered", Answer::json(200, R"({"delivered":true})"), {true, true, 200, ""}},
        {"not delivered", Answer::json(202, R"({"delivered":false})"), {true, false, 202, ""}},
        {"without member", Answer::json(200, "{}"), {true, false, 200, ""}},
        {"member not a bool", Answer::json(200, R"({"delivered":"yes"})"), {true, false, 200, ""}},
        {"not json", raw(200, "ok"), {true, false, 200, ""}},
        {"no body", raw(204, ""), {true, false, 204, ""}},
        {"detail", Answer::json(409, R"({"detail":"agent offline"})"), {false, false, 409, "HTTP 409: agent offline"}},
        {"detail not a string", Answer::json(409, R"({"detail":{"a":1}})"), {false, false, 409, "HTTP 409"}},
        {"html", raw(500, "<html/>"), {false, false, 500, "HTTP 500"}},
        {"dropped", Answer::drop(), {false, false, 0, "no response from backend"}},
    };
    for (const auto& c : cases) {
        sim_.set_answer(sim::kIceCandidatePost, c.answer);
        const CandidatePostResult got = SaasApi::post_ice_candidate(host(), kToken, kSession, "203.0.113.9", 3478, false);
        EXPECT_EQ(got.ok, c.expected.ok) << c.name;
        EXPECT_EQ(got.delivered, c.expected.delivered) << c.name;
        EXPECT_EQ(got.http_status, c.expected.http_status) << c.name;
        EXPECT_EQ(got.error, c.expected.error) << c.name;
    }
    const auto requests = sim_.requests_for(sim::kIceCandidatePost);
    ASSERT_EQ(requests.size(), cases.size());
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/ice/candidate");
        // Each row sends the same candidate, so each logged body must match to the byte whatever
        // the answer was.
        EXPECT_EQ(r.body, R"({"ip":"203.0.113.9","port":3478,"session_id":"sess-42"})");
        EXPECT_EQ(header_names(r),
                  (std::set<std::string>{"host", "user-agent", "authorization", "content-type", "content-length"}));
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // The announced length is compared with the bytes that arrived, not with a fixed number.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
}

TEST_F(SaasApiTest, CandidatePostRefusesIncompleteInput) {
    // Each tuple lacks exactly one of the four required values, so dropping any single check from
    // the guard would let one of them through.
    for (auto [token, session, ip, port] : {std::tuple{"", kSession, "1.2.3.4", 1}, std::tuple{kToken, "", "1.2.3.4", 1},
                                           std::tuple{kToken, kSession, "", 1}, std::tuple{kToken, kSession, "1.2.3.4", 0}}) {
        // The port is an int in the tuple and needs the cast to match the parameter.
        const auto got = SaasApi::post_ice_candidate(host(), token, session, ip, static_cast<std::uint16_t>(port), false);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, "missing token/session/candidate");
        // A status of 0 marks the refusal as local, not as an answer of the service.
        EXPECT_EQ(got.http_status, 0);
    }
    EXPECT_TRUE(sim_.requests().empty());
}

// ---------------------------------------------------------------- ICE config and relays

struct BodyCase {
    const char* name;
    Answer answer;
    HttpResult expected;
};

// Shared by the ICE and relay tests, since both endpoints use the same body reader. A 2xx answer
// returns its text untouched, even when it is empty, so the caller does the parsing. A failure
// leaves the body empty and puts the status, with any text detail, into the error. The parameter
// lets each test send a body typical of its endpoint.
std::vector<BodyCase> body_cases(const std::string& good) {
    return {
        {"ok", Answer::json(200, good), {true, 200, good, ""}},
        {"ok 203", Answer::json(203, "[]"), {true, 203, "[]", ""}},
        {"ok no body", raw(204, ""), {true, 204, "", ""}},
        {"detail", Answer::json(401, R"({"detail":"token expired"})"), {false, 401, "", "HTTP 401: token expired"}},
        {"not json", raw(401, "Unauthorized"), {false, 401, "", "HTTP 401"}},
        {"detail not a string", Answer::json(500, R"({"detail":null})"), {false, 500, "", "HTTP 500"}},
        {"array", Answer::json(500, R"(["detail"])"), {false, 500, "", "HTTP 500"}},
        {"dropped", Answer::drop(), {false, 0, "", "no response from backend"}},
    };
}

// Failures inside this helper are reported at its own lines, so the row name is what leads back to
// the table entry.
void expect_result(const HttpResult& got, const HttpResult& expected, const char* name) {
    EXPECT_EQ(got.ok, expected.ok) << name;
    EXPECT_EQ(got.http_status, expected.http_status) << name;
    EXPECT_EQ(got.body, expected.body) << name;
    EXPECT_EQ(got.error, expected.error) << name;
}

TEST_F(SaasApiTest, IceConfigTable) {
    // The table is a temporary that the loop keeps alive; its rows own copies of the text, so
    // nothing refers to the argument once it is gone.
    for (const auto& c : body_cases(R"({"iceServers":[{"urls":"turn:1.2.3.4:3478"}]})")) {
        sim_.set_answer(sim::kIceConfig, c.answer);
        expect_result(SaasApi::get_ice_config(host(), kToken, kSession, false), c.expected, c.name);
    }
    const auto requests = sim_.requests_for(sim::kIceConfig);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, std::string("/api/ice?session_id=") + kSession);
    // The empty session has to remove the query altogether, which the next line checks on the
    // latest logged request.
    SaasApi::get_ice_config(host(), kToken, "", false);
    EXPECT_EQ(sim_.requests().back().target, "/api/ice");
    // Without this the earlier requests would still be in the log and the check for an empty one
    // below would fail.
    sim_.clear_log();
    EXPECT_EQ(SaasApi::get_ice_config(host(), "", kSession, false).error, "missing token");
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(SaasApiTest, RelaysTable) {
    for (const auto& c : body_cases(R"({"relays":[{"id":"fra","host":"10.0.0.1","port":3478}]})")) {
        sim_.set_answer(sim::kRelays, c.answer);
        expect_result(SaasApi::get_relays(host(), kToken, false, 2000), c.expected, c.name);
    }
    // The latest entry belongs to the dropped row, so the target is logged even when no answer is
    // given.
    EXPECT_EQ(sim_.requests().back().target, "/api/relays");
    // Starts an empty log, so that the last check speaks only of the refused call.
    sim_.clear_log();
    const HttpResult missing = SaasApi::get_relays(host(), "", false, 2000);
    EXPECT_EQ(missing.error, "missing token");
    EXPECT_TRUE(sim_.requests().empty());
}

// ---------------------------------------------------------------- log upload

TEST_F(SaasApiTest, LogUploadTable) {
    // Only 200 and 201 count as stored here: 202 fails although other endpoints accept it. The
    // body is the id when that is text, otherwise empty. On failure a text detail comes first,
    // then the msg of the first list entry. The message is used when the detail is absent or an
    // empty list; a filled list without a usable msg gives "HTTP 422" even beside a message. Texts
    // appear without the status in front.
    const std::vector<BodyCase> cases = {
        {"stored", Answer::json(201, R"({"id":"log-9"})"), {true, 201, "log-9", ""}},
        {"ok without id", Answer::json(200, R"({"id":9})"), {true, 200, "", ""}},
        {"ok not json", raw(200, "thanks"), {true, 200, "", ""}},
        {"accepted is not ok", Answer::json(202, R"({"id":"x"})"), {false, 202, "", "HTTP 202"}},
        {"detail text", Answer::json(400, R"({"detail":"too large"})"), {false, 400, "", "too large"}},
        {"detail list msg", Answer::json(422, R"({"detail":[{"msg":"field required","loc":["body"]},{"msg":"2nd"}]})"),
         {false, 422, "", "field required"}},
        {"detail list without msg", Answer::json(422, R"({"detail":[{"loc":1}],"message":"m"})"), {false, 422, "", "HTTP 422"}},
        {"detail list of texts", Answer::json(422, R"({"detail":["x"],"message":"m"})"), {false, 422, "", "HTTP 422"}},
        {"detail list msg not text", Answer::json(422, R"({"detail":[{"msg":5}]})"), {false, 422, "", "HTTP 422"}},
        {"empty detail list and message", Answer::json(422, R"({"detail":[],"message":"bad log"})"), {false, 422, "", "bad log"}},
        {"message", Answer::json(500, R"({"message":"db down"})"), {false, 500, "", "db down"}},
        {"detail wins over message", Answer::json(500, R"({"detail":"d","message":"m"})"), {false, 500, "", "d"}},
        {"no body", raw(404, ""), {false, 404, "", "HTTP 404"}},
        {"html", raw(502, "<html>"), {false, 502, "", "HTTP 502"}},
        {"dropped", Answer::drop(), {false, 0, "", "no response"}},
    };
    LogUploadRequest upload;
    upload.session_id = kSession;
    // The line break makes the escaping of the body matter in a real transfer.
    upload.content = "[2024-01-01 00:00:00.000] [info] [1] Session: ended\nbearer [REDACTED]";
    upload.reason = "session ended";
    upload.app_version = "0.4.448";
    for (const auto& c : cases) {
        sim_.set_answer(sim::kDiagnosticsLogs, c.answer);
        expect_result(SaasApi::post_diagnostics_logs(host(), kToken, upload, false), c.expected, c.name);
    }
    const auto requests = sim_.requests_for(sim::kDiagnosticsLogs);
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0].target, "/api/diagnostics/logs");
    // The expectation comes from the same builder, whose exact output is pinned elsewhere; here it
    // shows that the transport delivers those bytes unchanged.
    EXPECT_EQ(requests[0].body, SaasApi::build_log_upload_body(upload));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(header_names(requests[0]),
              (std::set<std::string>{"host", "user-agent", "authorization", "content-type", "content-length"}));
}

TEST_F(SaasApiTest, LogUploadRefusals) {
    LogUploadRequest upload;
    // Content is present, so only the empty token can cause the first refusal; the second call
    // reverses the roles.
    upload.content = "x";
    EXPECT_EQ(SaasApi::post_diagnostics_logs(host(), "", upload, false).error, "missing access token");
    upload.content.clear();
    EXPECT_EQ(SaasApi::post_diagnostics_logs(host(), kToken, upload, false).error, "empty log tail");
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(SaasApiTest, LogUploadWithInvalidUtf8IsSentWithReplacement) {
    LogUploadRequest upload;
    // The byte \xff can't occur in UTF-8, so it could not be sent as valid JSON text without being
    // replaced.
    upload.content = "bad \xff byte";
    const HttpResult got = SaasApi::post_diagnostics_logs(host(), kToken, upload, false);
    EXPECT_TRUE(got.ok);
    ASSERT_EQ(sim_.requests().size(), 1u);
    // The text around the bad byte must survive: one byte becomes one replacement character and
    // the rest of the log is kept.
    EXPECT_NE(sim_.requests()[0].body.find("bad \xef\xbf\xbd byte"), std::string::npos);
}

// ---------------------------------------------------------------- bad answers and hosts

TEST_F(SaasApiTest, HugeAnswersNeverCrash) {
    // A large but sane answer is read whole.
    const std::string big_name(4 * 1024 * 1024, 'n');
    // The name is 4194304 bytes long, more than one read is likely to deliver, so the body loop
    // has to join the pieces.
    sim_.set_answer(sim::kAuthMe, Answer::json(200, R"({"displayName":")" + big_name + R"("})"));
    const UserProfile profile = SaasApi::get_me(host(), kToken, false);
    EXPECT_TRUE(profile.ok);
    // Compares sizes only, so a failure does not print megabytes of text.
    EXPECT_EQ(profile.display_name.size(), big_name.size());
    // (An answer past the transport's size limit fails its read: see the transport's tests.)
    // Deep nesting.
    sim_.set_answer(sim::kSessionsActive, Answer::json(200, std::string(200000, '[') + std::string(200000, ']')));
    // The value nests 200000 arrays, so parsing or freeing it by plain recursion could exhaust the
    // stack. Whether it is refused for depth or for not being an object, the error text is the
    // same.
    EXPECT_EQ(SaasApi::get_active_session(host(), kToken, false).error, "Invalid JSON");
}

TEST_F(SaasApiTest, HostTextThatWouldChangeTheTargetSendsNothing) {
    // Each text contains the address of the running simulator, so a client that trimmed or
    // reinterpreted it would reach the simulator and leave a trace. The host split looks only at
    // the part after the last colon, so it does not reject odd characters in the host; the refusal
    // has to come from the transport steps that follow.
    for (const std::string& bad : {"evil.example@" + host(), host() + "/x", host() + "\\x", "a " + host()}) {
        const UserProfile got = SaasApi::get_me(bad, kToken, false);
        EXPECT_EQ(got.error, "No response") << bad;
    }
    // Checked once after the loop, since a single request from any of the four texts would be
    // enough to fail.
    EXPECT_TRUE(sim_.requests().empty());
}

}  // namespace
}  // namespace tw
