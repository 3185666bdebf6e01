// The real engine's "--probe-relays" against the service simulator's relay
// list and our STUN responders: the ranked relayProbe line and its exit code.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "child_process.h"
#include "sim/service/service_sim.h"
#include "sim/stun/stun_sim.h"

namespace tw::e2e {
namespace {

using sim::Answer;

// Each test scripts the service's relay list answer, then `run_probe()` runs the engine as a child
// process and hands back its exit and output for checking. The answer has to be set before the
// run, since the engine fetches the list while it runs. The fixture starts the service and three
// STUN responders afresh for each test, the last of them mute, so one listed relay can be reached
// but not measured.
const std::string kEngine = TW_ENGINE_PATH;

class RelayProbeE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        sim::StunSimOptions options;
        options.servers = 3;
        options.mapping = sim::NatMapping::Actual;
        ASSERT_TRUE(stun_.start(options));
        // Responder 2 still counts what it receives, which lets a test tell a relay that was
        // probed in vain from one that was never probed.
        stun_.set_fault(2, sim::StunFault::Silent);
    }

    ChildResult run_probe() {
        ChildOptions o;
        o.args = {kEngine, "--probe-relays", "--backend", "http://" + service_.host_text()};
        // Home and XDG paths point into the temporary directory, so the user's own settings stay
        // out of the run. The token set here must come back as the request's Bearer header.
        o.env = {{"HOME", dir_.path()},
                 {"XDG_CONFIG_HOME", dir_.path() + "/config"},
                 {"XDG_DATA_HOME", dir_.path() + "/data"},
                 {"XDG_RUNTIME_DIR", dir_.path()},
                 {"PATH", "/usr/bin:/bin"},
                 {"no_proxy", "*"},
                 {"TW_ACCOUNT_TOKEN", "account-token"}};
        o.cwd = dir_.path();
        return run_child(o, 30000);
    }

    sim::ServiceSim service_;
    sim::StunSim stun_;
    TempDir dir_;
};

TEST_F(RelayProbeE2e, ListsAndRanksTheRelays) {
    // The entries differ in form on purpose: "ams" has a padded, bracketed host, a port in text
    // and no priority, yet must be measured; the last has a numeric id and no port, and must yield
    // no result.
    const nlohmann::json list = {
        {"relays",
         {{{"id", "fra"}, {"name", "Frankfurt"}, {"host", "127.0.0.1"}, {"port", stun_.port(0)}, {"priority", 50}},
          {{"id", "ams"}, {"host", " [127.0.0.1] "}, {"port", std::to_string(stun_.port(1))}},
          {{"id", "waw"}, {"host", "127.0.0.1"}, {"port", stun_.port(2)}, {"priority", 1}},
          {{"id", 7}, {"host", "127.0.0.1"}}}}};
    service_.set_answer(sim::kRelays, Answer::json(200, list.dump()));
    const ChildResult r = run_probe();
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    const auto lines = r.status_lines();
    ASSERT_EQ(lines.size(), 1u) << r.out;
    // Skips the four characters of "@tw " to leave bare JSON.
    const auto line = nlohmann::json::parse(lines[0].substr(4));
    EXPECT_EQ(line["event"], "relayProbe");
    ASSERT_TRUE(line["rtts"].is_object());
    // Four entries give two times: "waw" never answers and the numeric id is left out.
    EXPECT_EQ(line["rtts"].size(), 2u) << lines[0];
    EXPECT_TRUE(line["rtts"]["fra"].is_number_integer());
    EXPECT_TRUE(line["rtts"]["ams"].is_number_integer());
    // The silent relay ranks by its priority plus 300; loopback answers come far sooner.
    EXPECT_TRUE(line["best"] == "fra" || line["best"] == "ams") << lines[0];
    // Keys in byte order, compact.
    EXPECT_EQ(lines[0].rfind("@tw {\"best\":", 0), 0u) << lines[0];
    const auto requests = service_.requests_for(sim::kRelays);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer account-token");
    EXPECT_EQ(stun_.request_count(2), 1u);
}

TEST_F(RelayProbeE2e, EmptyListAndFailures) {
    const struct {
        const char* name;
        Answer answer;
        int code;
        std::string line;
    } cases[] = {
        {"empty", Answer::json(200, "[]"), 0, R"(@tw {"event":"relayProbe","rtts":{}})"},
        {"not a list", Answer::json(200, R"({"items":[]})"), 1,
         R"(@tw {"error":"invalid relay list response","event":"relayProbe"})"},
        {"dropped", Answer::drop(), 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_.set_answer(sim::kRelays, c.answer);
        const ChildResult r = run_probe();
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, c.code);
        const auto lines = r.status_lines();
        ASSERT_EQ(lines.size(), 1u) << r.out;
        // The dropped connection has no fixed wording to compare, so only a non-empty error text
        // is required.
        if (!c.line.empty()) {
            EXPECT_EQ(lines[0], c.line);
        } else {
            const auto j = nlohmann::json::parse(lines[0].substr(4));
            EXPECT_TRUE(j["error"].is_string());
            EXPECT_FALSE(j["error"].get<std::string>().empty());
        }
    }
}

}  // namespace
}  // namespace tw::e2e
