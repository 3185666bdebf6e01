/*
 * Tests the two steps of accepting a stream target: reading it from JSON and checking its values.
 * The first table feeds JSON texts to the reader and compares the error text word for word, and
 * the tests after it look at the values that land in the struct and at the command's argument
 * error. The second table starts from a target known to be valid, changes it and asks for the
 * verdict. `kRequired` and `object_with` supply the base for both tables, so the base itself has
 * to read without error and satisfy `is_valid_target`.
 */
#include "engine/stream_target.h"

#include <functional>

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

using nlohmann::json;

// Members without the surrounding braces, so that `object_with` can add more behind them. The
// values must also pass `is_valid_target`, as the rule tests start from them.
const char* kRequired =
    R"("sessionId":"ab-12","host":"127.0.0.1","controlPort":9000,"videoPort":9001,"audioPort":9002,)"
    R"("inputPort":9003,"token":"tok","codec":"h264","fps":60,"bitrateKbps":20000)";

// A member that is already in `kRequired` may be given again: the parser keeps the last value of a
// repeated key. With "fps":60.0 added, the earlier 60 is replaced, and a case can spoil one
// required field without writing out the others.
std::string object_with(const std::string& members) {
    return std::string("{") + kRequired + (members.empty() ? "" : "," + members) + "}";
}

struct ReadCase {
    const char* name;
    std::string text;      // the JSON of the argument `target`
    std::string expected;  // the reader's error text, or "" when it reads
};

// GoogleTest finds this overload by the type of the parameter and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTarget : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTarget, GivesTheReadersText) {
    const auto& c = GetParam();
    // `json::parse` throws on broken text, so each case must be well-formed JSON; only the step
    // from JSON to the struct is tested here.
    auto read = stream_target_from_json(json::parse(c.text));
    if (c.expected.empty()) {
        // The message runs only when the check fails, and then the variant holds the error text,
        // so this `get` does not throw.
        ASSERT_TRUE(std::holds_alternative<StreamTarget>(read)) << std::get<std::string>(read);
    } else {
        // Has to be an ASSERT: with a target in the variant, the `get` on the next line would
        // throw.
        ASSERT_TRUE(std::holds_alternative<std::string>(read)) << "read although it should not";
        EXPECT_EQ(std::get<std::string>(read), c.expected);
    }
}

// The ten required elements with the closing bracket left off, so each case either closes the
// array or goes on with optional elements.
const std::string kTen = R"(["ab-12","127.0.0.1",9000,9001,9002,9003,"tok","h264",60,20000)";

// The numeric cases mark where one error turns into another. 4294967295 fits u32 and 4294967296 is
// a value error. 18446744073709551615 still fits 64 bits and is also a value error, but
// 99999999999999999999 does not, so the parser makes it floating point and it becomes a type
// error. Other cases fix the order of the checks: "audioPort" is reported before "fps" by byte
// order, and a wrong "fps" before a missing "host". HudOver breaks the u8 range with 300, while 91
// reads and is left to the rule.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadTarget,
    ::testing::Values(
        ReadCase{"OnlyRequired", object_with(""), ""},
        ReadCase{"UnknownKeySkipped", object_with(R"("width":{"not":"looked at"})"), ""},
        ReadCase{"KeysAreCaseSensitive", object_with(R"("Fps":"x","HOST":null)"), ""},
        ReadCase{"FloatFps", object_with(R"("fps":60.0)"), "invalid type: floating point `60.0`, expected u32"},
        ReadCase{"ExponentFps", object_with(R"("fps":1e2)"), "invalid type: floating point `100.0`, expected u32"},
        ReadCase{"FractionFps", object_with(R"("fps":-0.5)"), "invalid type: floating point `-0.5`, expected u32"},
        ReadCase{"HugeNumber", object_with(R"("fps":99999999999999999999)"),
                 "invalid type: floating point `100000000000000000000.0`, expected u32"},
        ReadCase{"HugeExponent", object_with(R"("bitrateKbps":1e30)"),
                 "invalid type: floating point `1000000000000000000000000000000.0`, expected u32"},
        ReadCase{"LargestInteger", object_with(R"("fps":18446744073709551615)"),
                 "invalid value: integer `18446744073709551615`, expected u32"},
        ReadCase{"U32Max", object_with(R"("bitrateKbps":4294967295)"), ""},
        ReadCase{"U32Over", object_with(R"("bitrateKbps":4294967296)"),
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"PortOver", object_with(R"("controlPort":70000)"), "invalid value: integer `70000`, expected u16"},
        ReadCase{"PortMax", object_with(R"("controlPort":65535)"), ""},
        ReadCase{"PortNegative", object_with(R"("videoPort":-1)"), "invalid value: integer `-1`, expected u16"},
        ReadCase{"PortZeroReads", object_with(R"("inputPort":0)"), ""},
        ReadCase{"PortText", object_with(R"("audioPort":"9002")"), R"(invalid type: string "9002", expected u16)"},
        ReadCase{"PortBoolean", object_with(R"("audioPort":true)"), "invalid type: boolean `true`, expected u16"},
        ReadCase{"PortNull", object_with(R"("audioPort":null)"), "invalid type: null, expected u16"},
        ReadCase{"HudOver", object_with(R"("hudTransparency":300)"), "invalid value: integer `300`, expected u8"},
        ReadCase{"HudRuleBreakerStillReads", object_with(R"("hudTransparency":91)"), ""},
        ReadCase{"LangNull", object_with(R"("lang":null)"), "invalid type: null, expected a string"},
        ReadCase{"TokenNumber", object_with(R"("token":5)"), "invalid type: integer `5`, expected a string"},
        ReadCase{"HostArray", object_with(R"("host":[1])"), "invalid type: sequence, expected a string"},
        ReadCase{"HostObject", object_with(R"("host":{})"), "invalid type: map, expected a string"},
        ReadCase{"QuotedTextEscaped", object_with(R"("fps":"a\"b\\c")"), R"(invalid type: string "a\"b\\c", expected u32)"},
        ReadCase{"FlagNumber", object_with(R"("audioOff":1)"), "invalid type: integer `1`, expected a boolean"},
        ReadCase{"FlagText", object_with(R"("noGrab":"yes")"), R"(invalid type: string "yes", expected a boolean)"},
        ReadCase{"EmptyTextsRead", object_with(R"("lang":"","hotkeys":"","hwaccel":"")"), ""},
        ReadCase{"MissingHostAndSession", R"({"controlPort":1})", "missing field `sessionId`"},
        ReadCase{"MissingBitrate",
                 R"({"sessionId":"a","host":"h","controlPort":1,"videoPort":1,"audioPort":1,"inputPort":1,"token":"t","codec":"h264","fps":1})",
                 "missing field `bitrateKbps`"},
        ReadCase{"PresentValuesBeforeMissingKeys", R"({"sessionId":"a","fps":"x"})",
                 R"(invalid type: string "x", expected u32)"},
        ReadCase{"FirstKeyInByteOrder", object_with(R"("fps":"f","audioPort":"a")"),
                 R"(invalid type: string "a", expected u16)"},
        ReadCase{"EmptyObject", "{}", "missing field `sessionId`"},
        ReadCase{"ArrayOfTen", kTen + "]", ""},
        ReadCase{"ArrayOfSixteen", kTen + R"(,10,"ru","auto",true,false,"a+b"])", ""},
        ReadCase{"ArrayOfNine", R"(["ab-12","127.0.0.1",9000,9001,9002,9003,"tok","h264",60])",
                 "invalid length 9, expected struct StreamTarget with 16 elements"},
        ReadCase{"EmptyArray", "[]", "invalid length 0, expected struct StreamTarget with 16 elements"},
        ReadCase{"ArrayOfSeventeen", kTen + R"(,10,"ru","auto",true,false,"a+b",1])",
                 "invalid length 17, expected fewer elements in array"},
        ReadCase{"ArrayElementWrongType", R"(["ab-12",5,9000,9001,9002,9003,"tok","h264",60,20000])",
                 "invalid type: integer `5`, expected a string"},
        ReadCase{"ArrayOptionalWrongType", kTen + R"(,10,"ru","auto","yes"])",
                 R"(invalid type: string "yes", expected a boolean)"},
        ReadCase{"ArrayElementBeforeLength", kTen + R"(,10,"ru","auto",true,false,7,1])",
                 "invalid type: integer `7`, expected a string"},
        ReadCase{"Null", "null", "invalid type: null, expected struct StreamTarget"},
        ReadCase{"Text", R"("x")", R"(invalid type: string "x", expected struct StreamTarget)"},
        ReadCase{"Number", "5", "invalid type: integer `5`, expected struct StreamTarget"},
        ReadCase{"Boolean", "false", "invalid type: boolean `false`, expected struct StreamTarget"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table above only shows that a text reads; this test looks at where the values go, so two
// rows of the field table with swapped members would show up here.
TEST(ReadTargetValues, DefaultsAndPositionsLandInTheirFields) {
    // The unknown key "width" must neither stop the reading nor disturb the known fields.
    auto read = stream_target_from_json(json::parse(object_with(R"("width":1920)")));
    const auto& t = std::get<StreamTarget>(read);
    EXPECT_EQ(t.sessionId, "ab-12");
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_EQ(t.controlPort, 9000);
    EXPECT_EQ(t.videoPort, 9001);
    EXPECT_EQ(t.audioPort, 9002);
    EXPECT_EQ(t.inputPort, 9003);
    EXPECT_EQ(t.token, "tok");
    EXPECT_EQ(t.codec, "h264");
    EXPECT_EQ(t.fps, 60u);
    EXPECT_EQ(t.bitrateKbps, 20000u);
    // From here on the optional fields, which the text leaves out, must still hold the struct's
    // own initial values.
    EXPECT_EQ(t.hudTransparency, 0);
    EXPECT_EQ(t.lang, "");
    EXPECT_EQ(t.hwaccel, "");
    EXPECT_EQ(t.hotkeys, "");
    EXPECT_FALSE(t.audioOff);
    EXPECT_FALSE(t.noGrab);
    // A target with none of the optional fields has to pass the rule as it stands, so their
    // initial values must be allowed values.
    EXPECT_TRUE(is_valid_target(t));

    auto array = stream_target_from_json(json::parse(kTen + R"(,10,"ru","auto",true,false,"a+b"])"));
    const auto& a = std::get<StreamTarget>(array);
    // The first and the tenth element are compared with the object form; together with the
    // optional fields below they show that the positions have not shifted.
    EXPECT_EQ(a.sessionId, t.sessionId);
    EXPECT_EQ(a.bitrateKbps, t.bitrateKbps);
    EXPECT_EQ(a.hudTransparency, 10);
    EXPECT_EQ(a.lang, "ru");
    EXPECT_EQ(a.hwaccel, "auto");
    // The two flags differ on purpose: true and then false would reveal a swap that two equal
    // values would hide.
    EXPECT_TRUE(a.audioOff);
    EXPECT_FALSE(a.noGrab);
    EXPECT_EQ(a.hotkeys, "a+b");
}

TEST(ReadTargetValues, TheCommandsArgumentErrorNamesTarget) {
    // An argument object without the key "target"; the other key must not be taken for it.
    auto missing = read_stream_target(json::object({{"backend", "x"}}));
    ASSERT_TRUE(std::holds_alternative<ArgumentError>(missing));
    EXPECT_EQ(std::get<ArgumentError>(missing).key, "target");
    // For a missing argument the text names the command and the key; for a bad value, further
    // down, it is the reader's own text. The page gets the key "target" in both cases.
    EXPECT_EQ(std::get<ArgumentError>(missing).reader_text, "command start_stream missing required key target");

    // This target also lacks every other required key, but values are converted before missing
    // keys are looked for, so the floating point error is the one returned.
    auto wrong = read_stream_target(json::parse(R"({"target":{"fps":60.0}})"));
    ASSERT_TRUE(std::holds_alternative<ArgumentError>(wrong));
    EXPECT_EQ(std::get<ArgumentError>(wrong).key, "target");
    EXPECT_EQ(std::get<ArgumentError>(wrong).reader_text, "invalid type: floating point `60.0`, expected u32");

    auto ok = read_stream_target(json::parse(std::string(R"({"target":)") + object_with("") + "}"));
    EXPECT_TRUE(std::holds_alternative<StreamTarget>(ok));
}

// The rule: one valid target, changed one field at a time.
struct RuleCase {
    const char* name;
    // Changes the target in place. The generic lambdas of the table take `auto&`, which becomes
    // `StreamTarget&` when they are stored here.
    std::function<void(StreamTarget&)> change;
    bool valid;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class TargetRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(TargetRule, AcceptsOrRefuses) {
    // Each case reads its own fresh target, so a change made by one case cannot reach another.
    StreamTarget t = std::get<StreamTarget>(stream_target_from_json(json::parse(object_with(""))));
    // Without this check a refusing case could pass for the wrong reason: if the base were already
    // invalid, any change would seem to be refused.
    ASSERT_TRUE(is_valid_target(t));
    GetParam().change(t);
    EXPECT_EQ(is_valid_target(t), GetParam().valid);
}

// Limits are tested on both sides, such as a host of 253 and 254 bytes or 240 and 241 frames per
// second. HostNul passes the length 3, since the text would otherwise end at the zero byte and
// become the valid host "a". The token cases separate U+0085, a control character of two bytes,
// from U+00A0, which is none. 0xC0 0xAF is an overlong form and 0xED 0xA0 0x80 a surrogate, both
// invalid UTF-8. The session "--" holds only allowed characters and fails by its leading dash
// alone.
INSTANTIATE_TEST_SUITE_P(
    Table, TargetRule,
    ::testing::Values(
        RuleCase{"Host253", [](auto& t) { t.host = std::string(253, 'a'); }, true},
        RuleCase{"Host254", [](auto& t) { t.host = std::string(254, 'a'); }, false},
        RuleCase{"HostEmpty", [](auto& t) { t.host = ""; }, false},
        RuleCase{"HostIpv6Bracketed", [](auto& t) { t.host = "[::1]"; }, true},
        RuleCase{"HostWithPort", [](auto& t) { t.host = "agent-1.example.com:9000"; }, true},
        RuleCase{"HostNonAscii", [](auto& t) { t.host = "h\xC3\xB4st"; }, false},
        RuleCase{"HostBlank", [](auto& t) { t.host = "a b"; }, false},
        RuleCase{"HostUnderscore", [](auto& t) { t.host = "a_b"; }, false},
        RuleCase{"HostSlash", [](auto& t) { t.host = "a/b"; }, false},
        RuleCase{"HostNul", [](auto& t) { t.host = std::string("a\0b", 3); }, false},
        RuleCase{"HostEngineOption", [](auto& t) { t.host = "--probe-relays"; }, false},
        RuleCase{"HostLeadingDash", [](auto& t) { t.host = "-agent"; }, false},
        RuleCase{"HostInnerAndTrailingDash", [](auto& t) { t.host = "agent-1-"; }, true},
        RuleCase{"SessionLeadingDash", [](auto& t) { t.sessionId = "-ab12"; }, false},
        RuleCase{"SessionOnlyDashes", [](auto& t) { t.sessionId = "--"; }, false},
        RuleCase{"SessionHexAndDashes", [](auto& t) { t.sessionId = "ABCDEF-0123-abcdef"; }, true},
        RuleCase{"Session64", [](auto& t) { t.sessionId = std::string(64, 'f'); }, true},
        RuleCase{"Session65", [](auto& t) { t.sessionId = std::string(65, 'f'); }, false},
        RuleCase{"SessionEmpty", [](auto& t) { t.sessionId = ""; }, false},
        RuleCase{"SessionNonHex", [](auto& t) { t.sessionId = "abcg"; }, false},
        RuleCase{"Token4096", [](auto& t) { t.token = std::string(4096, 'a'); }, true},
        RuleCase{"Token4097", [](auto& t) { t.token = std::string(4097, 'a'); }, false},
        RuleCase{"TokenEmpty", [](auto& t) { t.token = ""; }, false},
        RuleCase{"TokenTab", [](auto& t) { t.token = "a\tb"; }, false},
        RuleCase{"TokenLineFeed", [](auto& t) { t.token = "a\nb"; }, false},
        RuleCase{"TokenDelete", [](auto& t) { t.token = "a\x7f"; }, false},
        RuleCase{"TokenNextLineU0085", [](auto& t) { t.token = "a\xC2\x85"; }, false},
        RuleCase{"TokenU00A0", [](auto& t) { t.token = "a\xC2\xA0"; }, true},
        RuleCase{"TokenAccented", [](auto& t) { t.token = "caf\xC3\xA9"; }, true},
        RuleCase{"TokenNotUtf8", [](auto& t) { t.token = "a\xFF"; }, false},
        RuleCase{"TokenOverlong", [](auto& t) { t.token = "\xC0\xAF"; }, false},
        RuleCase{"TokenSurrogate", [](auto& t) { t.token = "\xED\xA0\x80"; }, false},
        RuleCase{"CodecUpper", [](auto& t) { t.codec = "H264"; }, false},
        RuleCase{"CodecH265", [](auto& t) { t.codec = "h265"; }, true},
        RuleCase{"CodecHevc", [](auto& t) { t.codec = "hevc"; }, true},
        RuleCase{"CodecAv1", [](auto& t) { t.codec = "av1"; }, true},
        RuleCase{"CodecVp9", [](auto& t) { t.codec = "vp9"; }, false},
        RuleCase{"CodecEmpty", [](auto& t) { t.codec = ""; }, false},
        RuleCase{"LangRu", [](auto& t) { t.lang = "ru"; }, true},
        RuleCase{"LangEn", [](auto& t) { t.lang = "en"; }, true},
        RuleCase{"LangDe", [](auto& t) { t.lang = "de"; }, false},
        RuleCase{"HwaccelVaapi", [](auto& t) { t.hwaccel = "vaapi"; }, true},
        RuleCase{"HwaccelCuda", [](auto& t) { t.hwaccel = "cuda"; }, true},
        RuleCase{"HwaccelNone", [](auto& t) { t.hwaccel = "none"; }, true},
        RuleCase{"HwaccelUpper", [](auto& t) { t.hwaccel = "AUTO"; }, false},
        RuleCase{"HwaccelDxva", [](auto& t) { t.hwaccel = "dxva"; }, false},
        RuleCase{"HotkeysAllowed", [](auto& t) { t.hotkeys = "Ctrl+Alt+Q=end;F11=full"; }, true},
        RuleCase{"HotkeysBlank", [](auto& t) { t.hotkeys = "Ctrl + Q"; }, false},
        RuleCase{"HotkeysComma", [](auto& t) { t.hotkeys = "a,b"; }, false},
        RuleCase{"Hotkeys256", [](auto& t) { t.hotkeys = std::string(256, 'k'); }, true},
        RuleCase{"Hotkeys257", [](auto& t) { t.hotkeys = std::string(257, 'k'); }, false},
        RuleCase{"ControlPortZero", [](auto& t) { t.controlPort = 0; }, false},
        RuleCase{"VideoPortZero", [](auto& t) { t.videoPort = 0; }, false},
        RuleCase{"AudioPortZero", [](auto& t) { t.audioPort = 0; }, false},
        RuleCase{"InputPortZero", [](auto& t) { t.inputPort = 0; }, false},
        RuleCase{"Fps0", [](auto& t) { t.fps = 0; }, false},
        RuleCase{"Fps1", [](auto& t) { t.fps = 1; }, true},
        RuleCase{"Fps240", [](auto& t) { t.fps = 240; }, true},
        RuleCase{"Fps241", [](auto& t) { t.fps = 241; }, false},
        RuleCase{"Bitrate499", [](auto& t) { t.bitrateKbps = 499; }, false},
        RuleCase{"Bitrate500", [](auto& t) { t.bitrateKbps = 500; }, true},
        RuleCase{"Bitrate1000000", [](auto& t) { t.bitrateKbps = 1000000; }, true},
        RuleCase{"Bitrate1000001", [](auto& t) { t.bitrateKbps = 1000001; }, false},
        RuleCase{"Hud90", [](auto& t) { t.hudTransparency = 90; }, true},
        RuleCase{"Hud91", [](auto& t) { t.hudTransparency = 91; }, false},
        RuleCase{"FlagsAnyValue", [](auto& t) { t.audioOff = t.noGrab = true; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::shell
