/*
 * Compares redact_secrets with exact expected output, so both a missed secret and a change to the
 * surrounding text fail. One test runs each key through the same set of forms, a table covers the
 * borders of each rule, and the last one feeds the output back in.
 */
#include "session/redact_secrets.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(RedactSecrets, EveryKeyIsRedacted) {
    const char* keys[] = {"authorization", "proxy_authorization", "client_secret", "refresh_token",
                          "access_token",  "session_token",       "agent_token",   "auth_token",
                          "api_key",       "apikey",              "passphrase",    "password",
                          "passwd",        "secret",              "pwd",           "token"};
    for (const std::string key : keys) {
        SCOPED_TRACE(key);
        // The '&' ends the value and must survive along with the text after it.
        EXPECT_EQ(redact_secrets(key + "=s3cr3t&x=1"), key + "=[REDACTED]&x=1");
        // The blank inside the quoted value would end a plain one; here the value must run to the
        // closing quote.
        EXPECT_EQ(redact_secrets("{\"" + key + "\":\"s3 cr3t\",\"n\":1}"),
                  "{\"" + key + "\":\"[REDACTED]\",\"n\":1}");
        EXPECT_EQ(redact_secrets("x " + key + " : abc"), "x " + key + " : [REDACTED]");
        // Upper case and '-' in place of '_' still match.
        std::string upper = key;
        for (auto& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            // The key table has only '_', so this checks that '-' in the text matches it.
            if (c == '_') c = '-';
        }
        EXPECT_EQ(redact_secrets(upper + "=v1;"), upper + "=[REDACTED];");
    }
}

// Rows often come in pairs around a limit: 5 and 6 bytes after bearer, or an eyJ token with and
// without a dot. Where input equals output, the rule must not fire: a longer word such as tokens,
// an empty value, or a key without a separator.
TEST(RedactSecrets, Table) {
    const std::vector<Case> cases = {
        {"Authorization: Bearer abcdefghijklmnop", "Authorization: Bearer [REDACTED]"},
        {"authorization:bearer   tok123456 next", "authorization:bearer   [REDACTED] next"},
        {R"({"access_token":"abc.def"})", R"({"access_token":"[REDACTED]"})"},
        {"client-secret=val&more=1", "client-secret=[REDACTED]&more=1"},
        {"Password=hunter2", "Password=[REDACTED]"},
        {"tokens=abc", "tokens=abc"},
        {"my_token=abc", "my_token=abc"},
        {"xtoken=abc", "xtoken=abc"},
        {"token=[REDACTED]", "token=[REDACTED]"},
        {"token=[REDACTED]]x", "token=[REDACTED]]x"},
        {R"("token":"[REDACTED]")", R"("token":"[REDACTED]")"},
        {"bearer abcde rest", "bearer abcde rest"},
        {"bearer abcdef rest", "bearer [REDACTED] rest"},
        {"Bearer a+b/c=d_e~f.g-h", "Bearer [REDACTED]"},
        {"xbearer abcdefgh", "xbearer abcdefgh"},
        {"id eyJhbGciOiJIUzI1.eyJzdWIi end", "id [REDACTED] end"},
        {"id eyJhbGciOiJIUzI1NiJ9 end", "id eyJhbGciOiJIUzI1NiJ9 end"},
        {"eyJabc.def", "eyJabc.def"},
        {"EYJhbGciOiJIUzI1.eyJzdWIi", "EYJhbGciOiJIUzI1.eyJzdWIi"},
        {"aeyJhbGciOiJIUzI1.eyJzdWIi", "aeyJhbGciOiJIUzI1.eyJzdWIi"},
        {"token= ", "token= "},
        {"token=", "token="},
        {"token=\"\"", "token=\"\""},
        {"token=\"abc", "token=\"[REDACTED]\""},
        {"token='a b' x", "token='[REDACTED]' x"},
        {"\"token\" : 'v'", "\"token\" : '[REDACTED]'"},
        {"token is abc", "token is abc"},
        {"token:\tbearer xyz", "token:\tbearer [REDACTED]"},
        {"pwd=a,pwd=b", "pwd=[REDACTED],pwd=[REDACTED]"},
        {"secret=(x)", "secret=[REDACTED])"},
        {"no secrets here", "no secrets here"},
        {"", ""},
        {"token", "token"},
        {"url?session_token=abc&access_token=def#x", "url?session_token=[REDACTED]&access_token=[REDACTED]"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

// The second pass meets placeholders after a bearer word, after a plain key, inside quotes and
// standing alone; none of them may grow or change.
TEST(RedactSecrets, IdempotentOnItsOwnOutput) {
    const std::string once = redact_secrets(
        "Authorization: Bearer abcdefghij token=x \"refresh_token\":\"y\" eyJhbGciOiJIUzI1.eyJzdWIi");
    EXPECT_EQ(redact_secrets(once), once);
}

}  // namespace
}  // namespace tw
