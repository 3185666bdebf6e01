// Video repair checked byte for byte: the agent simulator program streams a
// moving picture at a real session's bit rate through a seeded lossy link,
// with XOR parity or fountain repair packets, and writes the hash and length
// of every frame it encodes; the engine under test (linked with the tests'
// frame tap) writes those of every frame it hands to the decoder.
// Every frame the engine delivers must be the frame the agent sent, and
// repairs must have happened. Frames lost beyond repair are legitimately
// missing (the engine waits for the next keyframe).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine_rig.h"
#include "fec/fountain.h"
#include "program.h"
#include "tests/support/free_port.h"
#include "tests/support/need.h"

namespace tw::e2e {
namespace {

const std::string kEngine = TW_FRAME_TAP_ENGINE_PATH;

struct RepairCase {
    const char* name;
    std::vector<std::string> repair;  // the agent's repair options
    const char* loss;                 // percent of video datagrams lost
};

void PrintTo(const RepairCase& c, std::ostream* out) { *out << c.name; }

struct FrameRecord {
    std::string hash;  // without trailing zero bytes
    std::size_t length = 0;
};

// "FRAME_ID HASH LENGTH ..." lines: id to record; `order` gets the ids as listed.
std::map<std::uint32_t, FrameRecord> read_frames(const std::string& path, std::vector<std::uint32_t>* order = nullptr) {
    std::map<std::uint32_t, FrameRecord> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::uint32_t id = 0;
        FrameRecord r;
        if (!(fields >> id >> r.hash >> r.length)) continue;
        out[id] = r;
        if (order) order->push_back(id);
    }
    return out;
}

// The "repaired=" figure of the engine's session summary (-1 when there is none).
long long summary_repaired(const std::string& log) {
    static const std::regex summary(R"(Launcher: session summary - .*, repaired=(\d+),)");
    std::smatch m;
    return std::regex_search(log, m, summary) ? std::stoll(m[1]) : -1;
}

class SessionVideoRepairE2E : public ::testing::TestWithParam<RepairCase> {};

TEST_P(SessionVideoRepairE2E, EveryDeliveredFrameIsTheFrameTheAgentEncoded) {
    const RepairCase c = GetParam();
    ASSERT_FALSE(env_or_empty("DISPLAY").empty()) << "run under xvfb-run";
    if (std::find(c.repair.begin(), c.repair.end(), "--video-fountain") != c.repair.end())
        TW_NEED(fec::fountain_built_in(), "the Wirehair library (configure with TW_WIREHAIR_SOURCE)");
    TempDir dir;
    const std::string sent_path = dir.path() + "/sent.txt";
    const std::string tapped_path = dir.path() + "/tapped.txt";
    // The agent's video endpoint is where the engine's port set puts it, four above the engine's video port.
    const std::uint16_t video = test::free_udp_port_with(4);
    ASSERT_NE(video, 0) << "no free pair of UDP ports";

    std::vector<std::string> agent_args{"--video-picture",    "moving",
                                        "--video-size",       "640x360",
                                        "--video-fps",        "30",
                                        "--video-bitrate",    "8000",
                                        "--video-loss",       c.loss,
                                        "--video-seed",       "7",
                                        "--video-media-port", std::to_string(video + 4),
                                        "--video-frame-hashes", sent_path};
    agent_args.insert(agent_args.end(), c.repair.begin(), c.repair.end());
    Program agent(TW_SIM_AGENT_PROGRAM, agent_args, {}, {});
    const std::string control_port = agent.value_of("control_port");
    ASSERT_FALSE(control_port.empty()) << "the agent program did not start (no H.264 encoder?)";

    ChildOptions o;
    o.args = {kEngine,  "--host",  "127.0.0.1", "--port",    control_port, "--token",   "stok-repair",
              "--video", std::to_string(video), "--no-audio", "--width",   "640", "--height", "360",
              "--fps",     "30",      "--bitrate", "8000"};
    o.env = engine_environment(dir.path(), "stok-repair", "atok-repair");
    o.env["TW_TEST_FRAME_TAP"] = tapped_path;
    o.cwd = dir.path();
    Child child(o);
    ASSERT_TRUE(child.start());

    // Three seconds of delivered frames, at most forty seconds.
    const bool enough = eventually([&] { return read_frames(tapped_path).size() >= 90; }, std::chrono::seconds(40),
                                   std::chrono::milliseconds(200));
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    const ChildResult result = child.wait(60000);
    EXPECT_EQ(agent.stop(std::chrono::seconds(10)), 0);
    const std::string log = read_file(dir.path() + "/launcher.log");
    ASSERT_TRUE(enough) << "the engine delivered " << read_frames(tapped_path).size() << " frames\n"
                        << result.out << "\n" << log.substr(0, 20000);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out;

    const auto sent = read_frames(sent_path);
    std::vector<std::uint32_t> order;
    const auto tapped = read_frames(tapped_path, &order);
    ASSERT_EQ(order.size(), tapped.size()) << "a frame was handed to the decoder twice";
    std::size_t mismatched = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(order[i], order[i - 1]) << "frames out of order";
        }
        const auto at = sent.find(order[i]);
        ASSERT_NE(at, sent.end()) << "frame " << order[i] << " was never sent";
        const FrameRecord& got = tapped.at(order[i]);
        // The same bytes; a rebuilt last packet may add zeros up to its full 1162 bytes, no more.
        const bool same = at->second.hash == got.hash && got.length >= at->second.length &&
                          got.length - at->second.length < 1162;
        if (!same) {
            ++mismatched;
            ADD_FAILURE() << "frame " << order[i] << " differs from what the agent encoded (" << got.length
                          << " bytes, sent " << at->second.length << ")";
        }
    }
    EXPECT_EQ(mismatched, 0u);
    // Repairs happened (the only repair the agent sends is this case's).
    EXPECT_GT(summary_repaired(log), 0) << log.substr(0, 20000);
}

INSTANTIATE_TEST_SUITE_P(
    Repair, SessionVideoRepairE2E,
    ::testing::Values(RepairCase{"XorParity", {"--video-xor"}, "2"},
                      RepairCase{"FountainSymbols", {"--video-fountain", "8"}, "2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::e2e
