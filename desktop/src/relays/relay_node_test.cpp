/*
 * Checks the JSON reader and the validity rules for relays with tables of inputs, without any
 * network. Error texts are compared word for word, so rewording a message in the reader breaks
 * these tests. The first two tests cover one element and then the whole list, and the last covers
 * the rules applied to relays that were read successfully.
 */
#include "relays/relay_node.h"

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

using nlohmann::json;

// The last three members have defaults so that failing rows can stop after the error text. They
// are compared just for rows that are expected to read.
struct ReadCase {
    const char* name;
    const char* json_text;
    const char* error;  // nullptr: reads
    const char* id = "";
    const char* host = "";
    std::uint16_t port = 0;
};

// Besides the plain forms, the rows fix which error wins when several apply. {"host":7} lacks two
// fields but reports the wrong type, and {"port":1} lacks two and names id. The ports 65535 and
// 65536 sit on either side of the limit.
TEST(RelayNodeFromJson, ObjectsArraysAndTheReadersErrors) {
    const ReadCase cases[] = {
        {"object", R"({"id":"fra-1","host":"198.51.100.7","port":3478})", nullptr, "fra-1", "198.51.100.7", 3478},
        {"object with extra keys", R"({"id":"a","host":"h","port":1,"region":"eu"})", nullptr, "a", "h", 1},
        {"three-element array", R"(["fra-1","198.51.100.7",3478])", nullptr, "fra-1", "198.51.100.7", 3478},
        {"largest port", R"(["a","h",65535])", nullptr, "a", "h", 65535},
        {"port 0 reads (and is skipped later)", R"({"id":"a","host":"h","port":0})", nullptr, "a", "h", 0},
        {"missing id first", R"({"port":1})", "missing field `id`"},
        {"missing host", R"({"id":"a","port":1})", "missing field `host`"},
        {"missing port", R"({"id":"a","host":"h"})", "missing field `port`"},
        {"port too large", R"({"id":"a","host":"h","port":70000})", "invalid value: integer `70000`, expected u16"},
        {"negative port", R"({"id":"a","host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
        {"port as string", R"({"id":"a","host":"h","port":"3478"})", "invalid type: string \"3478\", expected u16"},
        {"fractional port", R"({"id":"a","host":"h","port":1.5})", "invalid type: floating point `1.5`, expected u16"},
        {"id as number", R"({"id":5,"host":"h","port":1})", "invalid type: integer `5`, expected a string"},
        {"host null", R"({"id":"a","host":null,"port":1})", "invalid type: null, expected a string"},
        {"wrong type before missing field", R"({"host":7})", "invalid type: integer `7`, expected a string"},
        {"empty array", R"([])", "invalid length 0, expected struct RelayNode with 3 elements"},
        {"two elements", R"(["a","h"])", "invalid length 2, expected struct RelayNode with 3 elements"},
        {"four elements", R"(["a","h",1,2])", "invalid length 4, expected fewer elements in array"},
        {"array port out of range", R"(["a","h",65536])", "invalid value: integer `65536`, expected u16"},
        {"string", R"("a")", "invalid type: string \"a\", expected struct RelayNode"},
        {"number", R"(3)", "invalid type: integer `3`, expected struct RelayNode"},
    };
    // Each row gets a fresh node, so a value left by an earlier row cannot make a later one pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayNode node;
        const auto error = relay_node_from_json(json::parse(c.json_text), node);
        if (c.error) {
            // Must be a fatal check, because the next line dereferences the optional.
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, c.error);
        } else {
            // The streamed text is evaluated only if the assertion fails, and then the optional
            // does hold a value, so the dereference is valid.
            ASSERT_FALSE(error.has_value()) << *error;
            EXPECT_EQ(node.id, c.id);
            EXPECT_EQ(node.host, c.host);
            EXPECT_EQ(node.port, c.port);
        }
    }
}

// In the last two rows a good relay stands before the bad one, which shows that one readable
// element does not rescue the list. The reported key is "relays" in each row, even when the fault
// lies in a single port.
TEST(ReadRelaysArgument, OneBadElementFailsTheWholeList) {
    struct Case {
        const char* args;
        const char* error;
    } cases[] = {
        {R"({})", "command probe_relays missing required key relays"},
        {R"({"relays":{"id":"a"}})", "invalid type: map, expected a sequence"},
        {R"({"relays":"x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"relays":[["a","h",1],{"id":"b","host":"h","port":70000}]})", "invalid value: integer `70000`, expected u16"},
        {R"({"relays":[["a","h",1],["b","h","80"]]})", "invalid type: string \"80\", expected u16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::vector<RelayNode> nodes;
        const auto error = read_relays_argument(json::parse(c.args), nodes);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->key, "relays");
        EXPECT_EQ(error->reader_text, c.error);
    }

    // Both element forms may appear in one list, and the order is kept: the second node comes from
    // the object.
    std::vector<RelayNode> nodes;
    // An empty result means success, hence the negated check.
    ASSERT_FALSE(read_relays_argument(json::parse(R"({"relays":[["a","h",1],{"id":"b","host":"g","port":2}]})"), nodes));
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].id, "b");
    EXPECT_EQ(nodes[1].host, "g");
    EXPECT_EQ(nodes[1].port, 2);
}

// Each failing row breaks a single rule and keeps the other two fields valid, so a wrong result
// points to the rule at fault.
TEST(RelayNodeIsValid, IdHostAndPortRules) {
    // Longest id allowed; the row that appends one more letter makes 65 and must fail.
    const std::string id64(64, 'a');
    // Longest host allowed. It is accepted together with the longest id and the largest port, and
    // 254 bytes are refused.
    const std::string host253(253, 'h');
    // One rejected host spells an accented letter as the two UTF-8 bytes c3 a9, which checks that
    // bytes above 127 do not pass as letters.
    struct Case {
        std::string id;
        std::string host;
        std::uint16_t port;
        bool valid;
    } cases[] = {
        {"fra-1", "relay.example.net", 3478, true},
        {"A9-z", "[2001:db8::1]", 1, true},
        {id64, host253, 65535, true},
        {id64 + "a", "h", 1, false},
        {"", "h", 1, false},
        {"a b", "h", 1, false},
        {"a_b", "h", 1, false},
        {"a", "", 1, false},
        {"a", host253 + "h", 1, false},
        {"a", "relay/x", 1, false},
        {"a", "r\xc3\xa9lay", 1, false},
        {"a", "relay host", 1, false},
        {"a", "h", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.host + " " + std::to_string(c.port));
        // The node is filled by position. Since id and host are both strings, reordering the
        // fields of RelayNode would still compile and silently swap them here.
        EXPECT_EQ(relay_node_is_valid(RelayNode{c.id, c.host, c.port}), c.valid);
    }
}

}  // namespace
}  // namespace tw::shell
