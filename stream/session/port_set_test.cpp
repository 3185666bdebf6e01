// The session's port set from the control port and the explicit media ports.
#include "session/port_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

struct PortCase {
    std::string name;
    std::uint16_t control, video, audio, input;
    // Braced values follow the PortSet field order: video, audio, input, agent video, agent audio.
    PortSet expected;
};

// Zero in a port column means not given. Control port 3 is the lowest that is used for the
// arithmetic and gives video port 0. The wrap rows pass 65535: 65535 + 1 becomes 0, and 65533 + 4
// becomes 1.
TEST(PortSet, FromControlPortAndExplicitPorts) {
    const std::vector<PortCase> cases{
        {"default_control_port", 48001, 0, 0, 0, {47998, 47999, 48000, 48002, 48003}},
        {"control_port_2_uses_the_defaults", 2, 0, 0, 0, {47998, 47999, 48000, 48002, 48003}},
        {"control_port_3", 3, 0, 0, 0, {0, 1, 2, 4, 5}},
        {"video_port_moves_both_agent_ports", 48001, 50000, 0, 0, {50000, 47999, 48000, 50004, 50005}},
        {"audio_and_input_ports", 48001, 0, 41000, 42000, {47998, 41000, 42000, 48002, 48003}},
        {"all_given", 30000, 31000, 32000, 33000, {31000, 32000, 33000, 31004, 31005}},
        {"agent_ports_wrap_as_u16", 65535, 0, 0, 0, {65532, 65533, 65534, 0, 1}},
        {"video_port_wraps_as_u16", 48001, 65533, 0, 0, {65533, 47999, 48000, 1, 2}},
    };
    for (const auto& c : cases) {
        ConnectionParams p;
        p.control_port = c.control;
        p.video_port = c.video;
        p.audio_port = c.audio;
        p.input_port = c.input;
        const PortSet s = make_port_set(p);
        // The fields are compared one by one with the case name attached, so a failure shows which
        // port of which row differs.
        EXPECT_EQ(s.video, c.expected.video) << c.name;
        EXPECT_EQ(s.audio, c.expected.audio) << c.name;
        EXPECT_EQ(s.input, c.expected.input) << c.name;
        EXPECT_EQ(s.agent_video, c.expected.agent_video) << c.name;
        EXPECT_EQ(s.agent_audio, c.expected.agent_audio) << c.name;
    }
}

}  // namespace
}  // namespace tw
