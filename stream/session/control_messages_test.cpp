/*
 * Pins the exact text of the outgoing messages and the behaviour of the two readers. The builders
 * are compared with whole strings, so a changed key order, an added space or a dropped member
 * fails a test. The readers get parsed literals with present, absent and wrongly typed members.
 */
#include "session/control_messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tw {
namespace {

TEST(ControlMessages, AuthLineIsCompactWithKeysInByteOrder) {
    AuthRequest auth;
    auth.bitrate_kbps = 25000;
    auth.caps = 12;
    auth.codec = 1;
    auth.fps = 120;
    auth.height = 1440;
    // The token is tok"en\1: JSON puts a backslash before the quote and before the backslash, and
    // the C++ literal doubles them again.
    auth.token = "tok\"en\\1";
    auth.udp_ip = "192.168.1.20";
    auth.width = 2560;
    EXPECT_EQ(auth_message(auth),
              "{\"bitrate\":25000,\"caps\":12,\"codec\":1,\"fps\":120,\"height\":1440,"
              "\"token\":\"tok\\\"en\\\\1\",\"type\":\"auth\",\"udp_ip\":\"192.168.1.20\",\"width\":2560}");
}

TEST(ControlMessages, AuthLineKeepsAnEmptyUdpIp) {
    AuthRequest auth;
    // The other members keep their defaults and still appear in the line.
    auth.token = "t";
    EXPECT_EQ(auth_message(auth),
              "{\"bitrate\":0,\"caps\":0,\"codec\":0,\"fps\":0,\"height\":0,\"token\":\"t\",\"type\":\"auth\","
              "\"udp_ip\":\"\",\"width\":0}");
}

TEST(ControlMessages, SessionMessages) {
    EXPECT_EQ(request_idr_message(), "{\"type\":\"request_idr\"}");
    EXPECT_EQ(set_settings_message(15000), "{\"bitrate\":15000,\"type\":\"set_settings\"}");
    EXPECT_EQ(set_settings_message(-1), "{\"bitrate\":-1,\"type\":\"set_settings\"}");
    // The largest 64-bit value, 2^64 - 1, would change if ts passed through a signed integer or a
    // double.
    EXPECT_EQ(ping_message(18446744073709551615ull), "{\"ts\":18446744073709551615,\"type\":\"ping\"}");
    EXPECT_EQ(std::string(kEndSessionLine), "{\"type\":\"end_session\"}\n");
}

TEST(ControlMessages, StatsLineCarriesFloatsInKeyOrder) {
    // These values are exact in binary, so the decimal text is predictable; 3.0 keeps its fraction
    // and stays a float.
    const std::string line = stats_message(59.5f, 1.25f, 3.0f, 12.5f);
    EXPECT_EQ(line, "{\"decoded_fps\":59.5,\"jitter_ms\":1.25,\"packet_loss_pct\":3.0,\"rtt_ms\":12.5,\"type\":\"stats\"}");
    const auto j = nlohmann::json::parse(stats_message(0.1f, 0, 0, 0));
    EXPECT_TRUE(j["decoded_fps"].is_number_float());
    EXPECT_DOUBLE_EQ(j["decoded_fps"].get<double>(), static_cast<double>(0.1f));  // widened, not re-rounded
    // Zero is dumped as 0.0, so it parses back as a float and not as an integer.
    EXPECT_TRUE(j["jitter_ms"].is_number_float());
}

TEST(ControlMessages, TypeAndErrorReaders) {
    struct Case {
        const char* json;
        const char* type;
        const char* error;
    };
    const Case cases[] = {
        {R"({"type":"pong"})", "pong", "unknown"},
        {R"({})", "", "unknown"},
        {R"({"type":"denied","error":"bad token"})", "denied", "bad token"},
    };
    for (const auto& c : cases) {
        const auto j = nlohmann::json::parse(c.json);
        EXPECT_EQ(control_message_type(j), c.type) << c.json;
        EXPECT_EQ(control_message_error(j), c.error) << c.json;
    }
}

TEST(ControlMessages, ReadersThrowOnWrongTypes) {
    EXPECT_THROW(control_message_type(nlohmann::json::parse("[1,2]")), nlohmann::json::type_error);
    EXPECT_THROW(control_message_type(nlohmann::json::parse("42")), nlohmann::json::type_error);
    EXPECT_THROW(control_message_type(nlohmann::json::parse(R"({"type":5})")), nlohmann::json::type_error);
    // A null member is present, so the default does not apply.
    EXPECT_THROW(control_message_error(nlohmann::json::parse(R"({"error":null})")), nlohmann::json::type_error);
}

}  // namespace
}  // namespace tw
