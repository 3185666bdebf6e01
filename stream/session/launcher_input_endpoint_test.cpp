// Where input datagrams go, from the session's parameters.
#include <gtest/gtest.h>

#include "session/launcher_input.h"

namespace tw {
namespace {

// Runs pick_input_endpoint() over a table of session parameters and checks the four fields of the
// result. Each row gives the ports and the candidate first, then the expected host, port, host
// flag and session input port.
TEST(InputEndpoint, PortsAndCandidates) {
    struct Case {
        const char* name;
        std::uint16_t control_port, video_port, input_port;
        const char* candidate_ip;
        std::uint16_t candidate_port;
        std::uint8_t direct;
        const char* host;
        std::uint16_t port;
        bool connect_info_host;
        std::uint16_t session_input_port;
    };
    // With control port 48001 the base is 47998, so input defaults to 48000 and the agent's video
    // port to 48002. Naming video port 50000 moves the latter to 50004, which is why that
    // candidate port falls back to 48000 while 61000 is kept.
    const Case cases[] = {
        {"control 48001, no other ports", 48001, 0, 0, "", 0, 0, "10.0.0.5", 48000, true, 48000},
        {"control port below 3", 2, 0, 0, "", 0, 0, "10.0.0.5", 48000, true, 48000},
        {"own input port", 48001, 0, 51000, "", 0, 0, "10.0.0.5", 51000, true, 51000},
        {"candidate on the agent video port", 48001, 0, 0, "203.0.113.7", 48002, 1, "203.0.113.7", 48000, false,
         48000},
        {"candidate on the agent video port of a named video port", 48001, 50000, 0, "203.0.113.7", 50004, 1,
         "203.0.113.7", 48000, false, 48000},
        {"candidate with another port", 48001, 0, 0, "203.0.113.7", 61000, 1, "203.0.113.7", 61000, false, 48000},
        {"candidate without a port", 48001, 0, 0, "203.0.113.7", 0, 1, "203.0.113.7", 48000, false, 48000},
        {"candidate not labelled direct", 48001, 0, 0, "203.0.113.7", 61000, 0, "10.0.0.5", 48000, true, 48000},
        {"direct label without an address", 48001, 0, 0, "", 61000, 1, "10.0.0.5", 48000, true, 48000},
        {"candidate equal to the agent host", 48001, 0, 0, "10.0.0.5", 61000, 1, "10.0.0.5", 61000, true, 48000},
    };
    for (const Case& c : cases) {
        // A fresh object for each row keeps one row's fields out of the next.
        ConnectionParams p;
        p.host = "10.0.0.5";
        p.control_port = c.control_port;
        p.video_port = c.video_port;
        p.input_port = c.input_port;
        p.candidate_ip = c.candidate_ip;
        p.candidate_port = c.candidate_port;
        p.candidate_is_direct = c.direct;
        const InputEndpoint e = pick_input_endpoint(p);
        // The case name is printed on failure, since the rows share these checks.
        EXPECT_EQ(e.host, c.host) << c.name;
        EXPECT_EQ(e.port, c.port) << c.name;
        EXPECT_EQ(e.connect_info_host, c.connect_info_host) << c.name;
        // The session's input port stays 48000 even where the datagrams go to 61000.
        EXPECT_EQ(e.input_port, c.session_input_port) << c.name;
    }
}

}  // namespace
}  // namespace tw
