#include "engine/backend_check.h"

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

struct BackendCase {
    const char* name;
    const char* site;
    const char* backend;
    const char* refusal;  // nullptr: accepted
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class BackendRule : public ::testing::TestWithParam<BackendCase> {};

TEST_P(BackendRule, AcceptsTheSiteAndHttpsHostsOfTheServiceDomainOnly) {
    const auto& c = GetParam();
    const auto refusal = backend_refusal(c.site, "tarnwhistle.com", c.backend);
    if (c.refusal) {
        ASSERT_TRUE(refusal) << "accepted";
        EXPECT_EQ(*refusal, c.refusal);
    } else {
        EXPECT_FALSE(refusal) << *refusal;
    }
}

constexpr const char* kSite = "https://tarnwhistle.com";

INSTANTIATE_TEST_SUITE_P(
    Table, BackendRule,
    ::testing::Values(
        BackendCase{"SiteOrigin", kSite, "https://tarnwhistle.com", nullptr},
        BackendCase{"DefaultPortWrittenOut", kSite, "https://tarnwhistle.com:443/api/", nullptr},
        BackendCase{"HostInUpperCase", kSite, "https://TarnWhistle.COM", nullptr},
        BackendCase{"Subdomain", kSite, "https://api.tarnwhistle.com/v1", nullptr},
        BackendCase{"SubdomainOtherPort", kSite, "https://api.tarnwhistle.com:9443", nullptr},
        BackendCase{"HttpOnTheDomain", kSite, "http://tarnwhistle.com", "unexpected backend"},
        BackendCase{"HttpOnASubdomain", kSite, "http://api.tarnwhistle.com", "unexpected backend"},
        BackendCase{"SiteHostOtherPortIsStillTheDomain", kSite, "https://tarnwhistle.com:8443", nullptr},
        BackendCase{"MerelyEndsWithTheName", kSite, "https://eviltarnwhistle.com", "unexpected backend"},
        BackendCase{"NameFollowedByAnother", kSite, "https://tarnwhistle.com.evil.test", "unexpected backend"},
        BackendCase{"NameAsUserInfo", kSite, "https://tarnwhistle.com@evil.test/", "unexpected backend"},
        BackendCase{"AddressHost", kSite, "https://127.0.0.1", "unexpected backend"},
        BackendCase{"OtherScheme", kSite, "wss://api.tarnwhistle.com", "unexpected backend"},
        BackendCase{"NotAUrl", kSite, "not a url", "invalid URL"},
        BackendCase{"Empty", kSite, "", "invalid URL"},
        BackendCase{"SiteThatDoesNotParse", "", "https://api.tarnwhistle.com", "invalid URL"},
        BackendCase{"PlainSiteSameOrigin", "http://127.0.0.1:8080", "http://127.0.0.1:8080/api", nullptr},
        BackendCase{"PlainSiteOtherPort", "http://127.0.0.1:8080", "http://127.0.0.1/api", "unexpected backend"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::shell
