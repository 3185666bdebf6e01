// The TURN code under a libcrypto that refuses every digest: this program runs
// with OPENSSL_CONF naming testdata/digests-refused.cnf (set by CTest before
// libcrypto starts), which asks for providers this system does not have, as a
// system in FIPS mode refuses MD5. Nothing may go on with a digest of zeros:
// the digests say they failed, no key is made, an all-zero MESSAGE-INTEGRITY
// (what a check against a refused digest saw) is a mismatch, and a TURN
// sign-in stops with one line that says why.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connectivity/digests.h"
#include "connectivity/stun_codec.h"
#include "connectivity/turn_client.h"
#include "connectivity/turn_http.h"
#include "connectivity/turn_relay.h"
#include "sim/service/service_sim.h"
#include "sim/stun/turn_sim.h"
#include "testing/log_capture_for_test.h"
#include "testing/turn_test_support.h"

namespace {

using tw::sim::TurnFaultKind;
using tw::test::TurnLogCapture;

const std::string kNoKey = "TURN: cannot derive the long-term credential key: libcrypto refused MD5";

bool fetchable(const char* name, const char* properties) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, properties);
    EVP_MD_free(md);
    return md != nullptr;
}

class DigestsRefused : public ::testing::Test {
protected:
    void SetUp() override {
        // The set-up: the configuration is in force, and it is what refuses
        // (libcrypto itself still has the digests when asked past it).
        const char* conf = std::getenv("OPENSSL_CONF");
        ASSERT_NE(conf, nullptr) << "run through CTest, which sets OPENSSL_CONF for this program";
        ASSERT_NE(std::string(conf).find("digests-refused.cnf"), std::string::npos) << conf;
        ASSERT_FALSE(fetchable("MD5", nullptr));
        ASSERT_FALSE(fetchable("SHA1", nullptr));
        ASSERT_TRUE(fetchable("MD5", "-fips"));
        ASSERT_TRUE(fetchable("SHA1", "-fips"));
    }
};

TEST_F(DigestsRefused, EachDigestSaysItFailed) {
    const std::string data = "player:tarnwhistle.test:secret";
    const std::string key = "secret";
    std::uint8_t out[20];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(tw::md5_digest(data.data(), data.size(), out));
    EXPECT_FALSE(tw::sha1_digest(data.data(), data.size(), out));
    EXPECT_FALSE(tw::hmac_sha1(key.data(), key.size(), data.data(), data.size(), out));
    EXPECT_FALSE(tw::hmac_sha1(nullptr, 0, nullptr, 0, out));
}

TEST_F(DigestsRefused, NoKeyIsMadeAndNoMessageIntegrityWrittenOrMatched) {
    std::vector<std::uint8_t> key(16, 0x5A);
    EXPECT_FALSE(tw::turn_long_term_key("player", "tarnwhistle.test", "secret", key));
    EXPECT_TRUE(key.empty()) << "no key of zeros is left to sign with";

    // A request cannot be signed: nothing is appended, the length field is as it was.
    tw::StunTransactionId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
    std::vector<std::uint8_t> request;
    tw::stun_begin(request, tw::stun_message_type(tw::kStunMethodAllocate, tw::kStunClassRequest), id);
    tw::stun_put_lifetime(request, 600);
    const std::vector<std::uint8_t> before = request;
    EXPECT_FALSE(tw::stun_append_integrity(request, std::vector<std::uint8_t>(16, 0)));
    EXPECT_EQ(request, before);

    // An answer with a MESSAGE-INTEGRITY of zeros, as a relay that knows no
    // key forges it, matches under no key.
    std::vector<std::uint8_t> answer;
    tw::stun_begin(answer, tw::stun_message_type(tw::kStunMethodAllocate, tw::kStunClassSuccess), id);
    tw::stun_put_lifetime(answer, 600);
    const std::uint8_t zeros[20] = {};
    ASSERT_TRUE(tw::stun_put_attribute(answer, tw::kStunAttrMessageIntegrity, zeros, sizeof zeros));
    tw::stun_finish_length(answer);
    const std::vector<std::uint8_t> keys[] = {std::vector<std::uint8_t>(16, 0), {'a', 'n', 'y'}, {}};
    for (const auto& k : keys) {
        bool present = false;
        EXPECT_FALSE(tw::stun_check_integrity(answer.data(), answer.size(), k, present)) << k.size();
        EXPECT_TRUE(present);
    }
}

// Our TURN server answers every authenticated Allocate unchecked, with a
// MESSAGE-INTEGRITY of zeros: a sign-in that went on without a key would be
// taken.
class TurnSignInWithoutDigests : public DigestsRefused {
protected:
    void SetUp() override {
        DigestsRefused::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(turn.start());
        turn.set_fault(tw::kStunMethodAllocate, {TurnFaultKind::ForgedIntegrity, 0});
    }
    tw::sim::TurnSim turn;
};

TEST_F(TurnSignInWithoutDigests, ClientStopsAtTheChallengeWithTheReason) {
    TurnLogCapture turn_log;
    tw::TurnClient client;
    tw::TurnClient::Config config;
    config.host = turn.address();
    config.port = turn.port();
    config.username = "player";
    config.password = "secret";
    config.timeout_ms = 50;
    std::string error;
    EXPECT_FALSE(client.allocate(config, error));
    EXPECT_EQ(error, kNoKey);
    EXPECT_FALSE(client.active());
    // Only the unauthenticated first request went out: nothing signed with a key of zeros.
    EXPECT_EQ(turn.transaction_count(tw::kStunMethodAllocate), 1u);
    EXPECT_EQ(turn.allocation_count(), 0u);
    EXPECT_EQ(TurnLogCapture::count_containing("libcrypto"), 0) << "the caller says it, once";
}

TEST_F(TurnSignInWithoutDigests, SessionsWorkerLogsOneLineAndKeepsTheDirectPath) {
    tw::test::LogCapture log;
    TurnLogCapture turn_log;
    tw::sim::ServiceSim service;
    ASSERT_TRUE(service.start());
    service.set_answer(tw::sim::kIceConfig,
                       tw::sim::Answer::json(200, R"({"iceServers":[{"urls":["turn:127.0.0.2:)" +
                                                      std::to_string(turn.port()) +
                                                      R"(?transport=udp"],"username":"player","credential":"secret",)"
                                                      R"("ttl":600}]})"));
    service.set_answer(tw::sim::kIceCandidatePost, tw::sim::Answer::json(200, R"({"delivered":true})"));
    tw::TurnRelay relay(std::make_shared<tw::SaasTurnHttp>(service.host_text(), false));
    relay.state()->media_sink = [](const std::uint8_t*, std::size_t) { return true; };
    tw::TurnRelay::Options o;
    o.backend_host = service.host_text();
    o.account_token = "account-token";
    o.session_id = "sess-1";
    o.probe_token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    o.timeout_ms = 50;
    o.retries = 1;
    ASSERT_TRUE(relay.start(o));
    ASSERT_TRUE(tw::test::wait_for([&] {
        const auto s = relay.snapshot();
        return s.failed || s.active;
    }));
    EXPECT_TRUE(relay.snapshot().failed);
    EXPECT_FALSE(relay.snapshot().active);
    EXPECT_TRUE(tw::test::wait_for(
        [&] { return log.count("TURN: allocation failed (" + kNoKey + ") \u2014 direct path only") == 1; }));
    EXPECT_EQ(log.count("libcrypto"), 1u) << "one line says why";
    EXPECT_EQ(TurnLogCapture::count_containing("libcrypto"), 0);
    EXPECT_TRUE(service.requests_for(tw::sim::kIceCandidatePost).empty()) << "no relayed candidate without a relay";
    EXPECT_EQ(turn.allocation_count(), 0u);
    relay.stop();
}

}  // namespace
