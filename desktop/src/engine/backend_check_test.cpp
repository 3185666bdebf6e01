/*
 * Runs a table of site and backend pairs through backend_refusal with one fixed service domain,
 * and compares each result with the expected refusal text or with acceptance. Every row becomes a
 * test of its own, named after its first field.
 */
#include "engine/backend_check.h"

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

struct BackendRuleCase {
    const char* name;
    const char* site;
    const char* backend;
    const char* refusal;  // nullptr: accepted
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside the struct; a
// failing row then prints its name.
void PrintTo(const BackendRuleCase& c, std::ostream* os) { *os << c.name; }

class BackendRule : public ::testing::TestWithParam<BackendRuleCase> {};

TEST_P(BackendRule, AcceptsTheSiteAndHttpsHostsOfTheServiceDomainOnly) {
    const auto& c = GetParam();
    const auto refusal = backend_refusal(c.site, "tarnwhistle.com", c.backend);
    // The inner ASSERT has to come before the dereference: for an accepted backend the optional is
    // empty.
    if (c.refusal) {
        ASSERT_TRUE(refusal) << "accepted";
        EXPECT_EQ(*refusal, c.refusal);
    } else {
        // The streamed text is evaluated only on failure, when a refusal is there to read.
        EXPECT_FALSE(refusal) << *refusal;
    }
}

constexpr const char* kServiceSite = "https://tarnwhistle.com";

// The last two rows separate the two rules. With an http site on port 8080, the same port passes
// by origin alone; without a port the backend means port 80, so the origin differs and http fails
// the domain rule. The names given by the lambda must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BackendRule,
    ::testing::Values(
        BackendRuleCase{"SiteOrigin", kServiceSite, "https://tarnwhistle.com", nullptr},
        BackendRuleCase{"DefaultPortWrittenOut", kServiceSite, "https://tarnwhistle.com:443/api/", nullptr},
        BackendRuleCase{"HostInUpperCase", kServiceSite, "https://TarnWhistle.COM", nullptr},
        BackendRuleCase{"Subdomain", kServiceSite, "https://api.tarnwhistle.com/v1", nullptr},
        BackendRuleCase{"SubdomainOtherPort", kServiceSite, "https://api.tarnwhistle.com:9443", nullptr},
        BackendRuleCase{"HttpOnTheDomain", kServiceSite, "http://tarnwhistle.com", "unexpected backend"},
        BackendRuleCase{"HttpOnASubdomain", kServiceSite, "http://api.tarnwhistle.com", "unexpected backend"},
        BackendRuleCase{"SiteHostOtherPortIsStillTheDomain", kServiceSite, "https://tarnwhistle.com:8443", nullptr},
        BackendRuleCase{"MerelyEndsWithTheName", kServiceSite, "https://eviltarnwhistle.com", "unexpected backend"},
        BackendRuleCase{"NameFollowedByAnother", kServiceSite, "https://tarnwhistle.com.evil.test", "unexpected backend"},
        BackendRuleCase{"NameAsUserInfo", kServiceSite, "https://tarnwhistle.com@evil.test/", "unexpected backend"},
        BackendRuleCase{"AddressHost", kServiceSite, "https://127.0.0.1", "unexpected backend"},
        BackendRuleCase{"OtherScheme", kServiceSite, "wss://api.tarnwhistle.com", "unexpected backend"},
        BackendRuleCase{"NotAUrl", kServiceSite, "not a url", "invalid URL"},
        BackendRuleCase{"Empty", kServiceSite, "", "invalid URL"},
        BackendRuleCase{"SiteThatDoesNotParse", "", "https://api.tarnwhistle.com", "invalid URL"},
        BackendRuleCase{"PlainSiteSameOrigin", "http://127.0.0.1:8080", "http://127.0.0.1:8080/api", nullptr},
        BackendRuleCase{"PlainSiteOtherPort", "http://127.0.0.1:8080", "http://127.0.0.1/api", "unexpected backend"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::shell
