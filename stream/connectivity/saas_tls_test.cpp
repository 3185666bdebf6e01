// TLS against the simulator with a private test CA: the normal checks pass
// with the CA trusted, and fail with another CA, with none, and for a
// certificate made out to another name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "connectivity/kept_connection.h"
#include "connectivity/saas_api.h"
#include "platform/http/http_transport.h"
#include "sim/service/service_sim.h"
#include "sim/service/test_pki.h"

namespace tw {
namespace {

using sim::Answer;

// mkdtemp replaces the X characters in the buffer itself, hence the mutable string. An empty
// result means failure, which SetUp checks before it builds paths from it.
std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-tls-XXXXXX").string();
    const char* dir = mkdtemp(pattern.data());
    return dir ? std::string(dir) : std::string();
}

// Holds three sets of certificates. The good and the other set are made out to the same address
// and name and differ only in their CA, while the misnamed set has only a name that no test
// connects to. Each failing test can therefore be put down to one cause.
class SaasTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
        std::filesystem::create_directories(dir_ + "/good");
        std::filesystem::create_directories(dir_ + "/other");
        std::filesystem::create_directories(dir_ + "/misnamed");
        std::string error;
        ASSERT_TRUE(sim::make_test_pki(dir_ + "/good", {"127.0.0.1"}, {"localhost"}, good_, error)) << error;
        ASSERT_TRUE(sim::make_test_pki(dir_ + "/other", {"127.0.0.1"}, {"localhost"}, other_, error)) << error;
        ASSERT_TRUE(sim::make_test_pki(dir_ + "/misnamed", {}, {"service.invalid"}, misnamed_, error)) << error;
    }

    void TearDown() override {
        // The extra CA file is a setting of the process, not of a connection, so it is reset
        // before the next test.
        http::set_extra_ca_file("");
        // With an error code the removal does not throw on a file system error, so a leftover
        // directory cannot fail a test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The caller must keep the returned simulator for as long as it sends requests. The start is
    // checked with EXPECT because gtest's ASSERT macros only work in functions returning void.
    std::unique_ptr<sim::ServiceSim> tls_sim(const sim::TestPki& pki) {
        sim::ServiceSim::Options options;
        options.tls_cert_file = pki.cert_file;
        options.tls_key_file = pki.key_file;
        auto s = std::make_unique<sim::ServiceSim>(options);
        EXPECT_TRUE(s->start());
        return s;
    }

    std::string dir_;
    sim::TestPki good_, other_, misnamed_;
};

TEST_F(SaasTlsTest, TrustedTestCaWorksForOneShotAndKeptConnections) {
    auto s = tls_sim(good_);
    http::set_extra_ca_file(good_.ca_file);
    s->set_answer(sim::kAuthMe, Answer::json(200, R"({"displayName":"Tls","balanceCents":5})"));
    const UserProfile profile = SaasApi::get_me(s->host_text(), "tok", true);
    EXPECT_TRUE(profile.ok) << profile.error;
    EXPECT_EQ(profile.display_name, "Tls");

    LogUploadRequest upload;
    upload.content = "log";
    EXPECT_TRUE(SaasApi::post_diagnostics_logs(s->host_text(), "tok", upload, true).ok);

    KeptConnection kept(s->host_text(), true, 2000);
    for (int i = 0; i < 3; ++i) {
        std::int32_t status = 0;
        std::string error;
        kept.request(false, "/api/relays", "", "tok", status, error);
        EXPECT_EQ(status, 404) << error;  // not scripted, but answered over TLS
    }
    const auto log = s->requests();
    // One profile request, one upload and three kept requests make five, so indices 2 to 4 belong
    // to the kept connection.
    ASSERT_EQ(log.size(), 5u);
    for (const auto& r : log) EXPECT_TRUE(r.tls);
    EXPECT_EQ(log[2].connection_id, log[4].connection_id) << "the kept connection was not reused over TLS";
}

// Connects by name, so the certificate's "localhost" entry has to match instead of its address
// entry.
TEST_F(SaasTlsTest, LocalhostNameIsCheckedToo) {
    auto s = tls_sim(good_);
    http::set_extra_ca_file(good_.ca_file);
    const UserProfile profile = SaasApi::get_me("localhost:" + std::to_string(s->port()), "tok", true);
    // localhost may resolve to ::1 first; the simulator listens on 127.0.0.1 and libcurl falls back.
    EXPECT_TRUE(profile.ok) << profile.error;
}

// The server is the same as in the passing tests; only the trusted CA differs.
TEST_F(SaasTlsTest, WrongCaFails) {
    auto s = tls_sim(good_);
    http::set_extra_ca_file(other_.ca_file);
    EXPECT_EQ(SaasApi::get_me(s->host_text(), "tok", true).error, "No response");
    KeptConnection kept(s->host_text(), true, 2000);
    std::int32_t status = -1;
    std::string error;
    kept.request(true, "/api/diagnostics/logs", "x", "tok", status, error);
    EXPECT_EQ(status, 0);
    // The wrong CA and the wrong name are expected to end in this same send failure, before any
    // status is read.
    EXPECT_EQ(error, "WinHttpSendRequest failed (60)");
    EXPECT_TRUE(s->requests().empty()) << "nothing may reach an unverified server";
}

// With no extra file set, nothing vouches for the freshly made test CA.
TEST_F(SaasTlsTest, NoTrustedCaFails) {
    auto s = tls_sim(good_);
    http::set_extra_ca_file("");
    EXPECT_EQ(SaasApi::get_ice_candidates(s->host_text(), "tok", "s", true, 2000).error, "no response");
    EXPECT_TRUE(s->requests().empty());
}

// The issuing CA is trusted here, which leaves the name as the only reason to refuse.
TEST_F(SaasTlsTest, CertificateForAnotherNameFails) {
    auto s = tls_sim(misnamed_);
    http::set_extra_ca_file(misnamed_.ca_file);
    KeptConnection kept(s->host_text(), true, 2000);
    std::int32_t status = -1;
    std::string error;
    kept.request(false, "/api/relays", "", "tok", status, error);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(error, "WinHttpSendRequest failed (60)");
    EXPECT_TRUE(s->requests().empty());
}

// The client speaks plain HTTP, so no CA is set: the exchange ends before certificates matter.
TEST_F(SaasTlsTest, PlainRequestToTlsServerGetsNoAnswer) {
    auto s = tls_sim(good_);
    const HttpResult got = SaasApi::get_relays(s->host_text(), "tok", false, 2000);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.http_status, 0);
    EXPECT_EQ(got.error, "no response from backend");
}

}  // namespace
}  // namespace tw
