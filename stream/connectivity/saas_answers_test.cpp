// The pieces of the request layer that need no network: the host and port
// split, the tolerant integer reader, the NAT kind texts and the upload body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connectivity/saas_answers.h"
#include "connectivity/saas_api.h"

namespace tw {
namespace {

using nlohmann::json;

// Feeds literal input to the helpers and compares the complete result, so each expectation pins
// both the accepted form and what a refused form falls back to. The split, integer and NAT kind
// tests loop over tables and stream the input text into the failure message, which names the
// failing row. The profile and upload tests fill a record first and then check what the call left
// in it or made of it. Nothing is shared between the tests, so they can run in any order.
TEST(SaasApiSplit, HostAndPortTable) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
    };
    // A refused port leaves the whole text as host: "h:65536" is one past the range and comes back
    // with port 0. Leading zeros count toward the length but not the value, so "h:0080" gives 80.
    // The last colon decides, so "a:b:443" keeps "a:b", and brackets stay part of the host.
    const Case cases[] = {
        {"api.example.com", "api.example.com", 0},
        {"api.example.com:8443", "api.example.com", 8443},
        {"127.0.0.1:1", "127.0.0.1", 1},
        {"h:65535", "h", 65535},
        {"h:0", "h:0", 0},
        {"h:65536", "h:65536", 0},
        {"h:", "h:", 0},
        {"h:80a", "h:80a", 0},
        {"h:-1", "h:-1", 0},
        {"h:+80", "h:+80", 0},
        {"h:0080", "h", 80},
        {"h:999999", "h:999999", 0},
        {"a:b:443", "a:b", 443},
        {"[::1]:8443", "[::1]", 8443},
        {":8443", "", 8443},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        const SaasApi::HostPort hp = SaasApi::split_host_port(c.text);
        EXPECT_EQ(hp.host, c.host) << c.text;
        EXPECT_EQ(hp.port, c.port) << c.text;
    }
}

TEST(SaasApiIntField, TolerantIntegerTable) {
    struct Case {
        const char* json_text;
        std::int64_t expected;
    };
    // The long rows sit on both sides of the 64-bit limits: "9223372036854775807" is kept and one
    // more gives 0, not a wrapped or clamped number. 4.0 gives 0 as well, because the parser
    // stores it as a floating-point value.
    const Case cases[] = {
        {R"({"v":42})", 42},
        {R"({"v":"42"})", 42},
        {R"({"v":"-7"})", -7},
        {R"({"v":-7})", -7},
        {R"({"v":"42abc"})", 0},
        {R"({"v":" 42"})", 0},
        {R"({"v":"42 "})", 0},
        {R"({"v":""})", 0},
        {R"({"v":"-"})", 0},
        {R"({"v":"+5"})", 0},
        {R"({"v":"0x10"})", 0},
        {R"({"v":4.5})", 0},
        {R"({"v":4.0})", 0},
        {R"({"v":true})", 0},
        {R"({"v":null})", 0},
        {R"({"v":[1]})", 0},
        {R"({"v":{"a":1}})", 0},
        {R"({"w":42})", 0},
        {R"({"v":"9223372036854775807"})", 9223372036854775807LL},
        {R"({"v":"-9223372036854775808"})", std::numeric_limits<std::int64_t>::min()},
        {R"({"v":"9223372036854775808"})", 0},
        {R"({"v":"-9223372036854775809"})", 0},
        {R"({"v":9223372036854775807})", 9223372036854775807LL},
        {R"({"v":18446744073709551615})", 0},
        {R"([42])", 0},
        {R"("42")", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SaasApi::int_field(json::parse(c.json_text), "v"), c.expected) << c.json_text;
    }
}

TEST(SaasApiNat, KindTextsAreExactAndCaseSensitive) {
    struct Case {
        const char* text;
        NatKind kind;
    };
    // The "sym-" prefix is no general rule: "sym-adm" is known while "sym-eim" and "sym-pdm" are
    // not, so aliases must be listed one by one.
    const Case cases[] = {
        {"eim", NatKind::Eim},           {"eim-cone", NatKind::Eim},        {"adm", NatKind::Adm},
        {"sym-adm", NatKind::Adm},       {"pdm", NatKind::PdmSeq},          {"pdm-seq", NatKind::PdmSeq},
        {"sym-pdm-seq", NatKind::PdmSeq}, {"pdm-pba", NatKind::PdmPba},     {"sym-pdm-pba", NatKind::PdmPba},
        {"pdm-rand", NatKind::PdmRand},  {"sym-pdm-rand", NatKind::PdmRand}, {"sym-eim", NatKind::Unknown},
        {"sym-pdm", NatKind::Unknown},   {"EIM", NatKind::Unknown},         {"", NatKind::Unknown},
        {"eim ", NatKind::Unknown},      {"unknown", NatKind::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(SaasApi::parse_nat_kind(c.text), c.kind) << c.text;
}

TEST(SaasApiNat, FailedProfileWritesNothing) {
    NatProfile profile;
    // Values unlike those in the JSON make any partial write visible.
    profile.kind = 2;
    profile.base = 999;
    const NatProfile before = profile;
    // Kind and base are acceptable here and only conf 17 fails, so a reader that stored members as
    // it went would leave 1000 in base.
    EXPECT_FALSE(SaasApi::parse_nat_profile(json::parse(R"({"kind":"eim","base":1000,"conf":17})"), profile));
    EXPECT_EQ(profile, before);
    EXPECT_FALSE(SaasApi::parse_nat_profile(json::parse(R"([1])"), profile));
    EXPECT_EQ(profile, before);
}

TEST(SaasApiLogUpload, BodyMembersSortedCompactWithCuts) {
    LogUploadRequest upload;
    // Longer than the 128 bytes that the expected body keeps.
    upload.session_id = std::string(200, 's');
    upload.level = "";
    upload.summary = "session ended";
    upload.content = "line 1\nline \"2\"\n\xc3\xa9";
    upload.reason = "control channel closed";
    upload.exit_code = -3;
    upload.truncated = true;
    upload.tail_lines = 12;
    // The largest unsigned 64-bit value has to come out in full; passing through a signed type
    // would print -1.
    upload.tail_bytes = 18446744073709551615ULL;
    upload.app_version = std::string(40, 'v');
    upload.platform = "linux";
    // The top-level app_version is cut to 32 bytes while the metadata copy keeps all 40. An empty
    // level turns into "info", and the two UTF-8 bytes of the accented letter stay unescaped.
    const std::string expected =
        std::string(R"({"app_version":")") + std::string(32, 'v') + R"(","content":"line 1\nline \"2\"\n)" +
        "\xc3\xa9" + R"(","level":"info","metadata":{"app_version":")" + std::string(40, 'v') +
        R"(","exit_code":-3,"platform":"linux","reason":"control channel closed","tail_bytes":18446744073709551615,)"
        R"("tail_lines":12,"truncated":true},"session_id":")" +
        std::string(128, 's') + R"(","source":"launcher","summary":"session ended"})";
    EXPECT_EQ(SaasApi::build_log_upload_body(upload), expected);
}

TEST(SaasApiLogUpload, EmptyOptionalMembersAreLeftOut) {
    LogUploadRequest upload;
    upload.content = "x";
    upload.platform = "";
    // Empty top-level members vanish, but metadata keeps its seven members even when they are
    // empty or zero.
    const std::string body = SaasApi::build_log_upload_body(upload);
    EXPECT_EQ(body,
              R"({"content":"x","level":"info","metadata":{"app_version":"","exit_code":0,"platform":"",)"
              R"("reason":"","tail_bytes":0,"tail_lines":0,"truncated":false},"source":"launcher"})");
}

TEST(SaasApiLogUpload, InvalidUtf8AndCutCharactersBecomeReplacementCharacters) {
    LogUploadRequest upload;
    // The literal is in two parts because "\xffb" would be read as one longer hex escape.
    upload.content = "a\xff" "b";
    // 31 ASCII bytes then a two-byte character: the 32-byte cut splits it.
    upload.app_version = std::string(31, 'v') + "\xc3\xa9";
    const json body = json::parse(SaasApi::build_log_upload_body(upload));
    EXPECT_EQ(body["content"], "a\xef\xbf\xbd" "b");
    // The cut comes before the replacement: byte 32 is a lone \xc3, which becomes the three-byte
    // replacement character, so the result is 34 bytes long.
    EXPECT_EQ(body["app_version"], std::string(31, 'v') + "\xef\xbf\xbd");
    EXPECT_EQ(body["metadata"]["app_version"], std::string(31, 'v') + "\xc3\xa9");
}

TEST(SaasApiCandidatePost, BodyIsCompactInMemberOrder) {
    EXPECT_EQ(SaasApi::build_candidate_body("203.0.113.5", 49152, "sess-1"),
              R"({"ip":"203.0.113.5","port":49152,"session_id":"sess-1"})");
}

}  // namespace
}  // namespace tw
