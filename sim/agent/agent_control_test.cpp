// The simulator itself: the program's start-up output and answers, the
// byte-exact auth check, and the filtered port.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_control.h"
#include "filtered_port.h"

namespace tw::sim {
namespace {

// Returns one line without its line feed. The read may bring in more than one line, so only the
// first `n` bytes are consumed and the rest waits in `buffer`: with "ab\ncd" buffered, n is 3, the
// result is "ab" and "cd" stays. Use the same buffer for each read on one socket, or those bytes
// are lost.
std::string read_line(asio::ip::tcp::socket& s, asio::streambuf& buffer) {
    const std::size_t n = asio::read_until(s, buffer, '\n');
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n - 1));
    buffer.consume(n);
    return line;
}

TEST(AgentControl, ExpectedAuthIsCheckedByteForByte) {
    ExpectedAuth expected;
    // The quote inside the token checks that the expected line escapes it as JSON does.
    expected.token = "t\"1";
    expected.udp_ip = "10.0.0.2";
    EXPECT_EQ(expected_auth_line(expected),
              "{\"bitrate\":30000,\"caps\":8,\"codec\":0,\"fps\":60,\"height\":1080,\"token\":\"t\\\"1\",\"type\":\"auth\","
              "\"udp_ip\":\"10.0.0.2\",\"width\":1920}");
    AgentControlOptions o;
    o.expected_auth = expected;
    AgentControl agent(o);
    ASSERT_TRUE(agent.start());
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), agent.port()});
    asio::streambuf buffer;
    // One space too many: refused.
    asio::write(s, asio::buffer(expected_auth_line(expected).replace(1, 0, " ") + "\n"));
    const auto reply = nlohmann::json::parse(read_line(s, buffer));
    EXPECT_EQ(reply["type"], "auth_failed");
    EXPECT_EQ(agent.auth_mismatches(), 1);

    asio::ip::tcp::socket s2(io);
    s2.connect({asio::ip::make_address("127.0.0.1"), agent.port()});
    asio::streambuf buffer2;
    asio::write(s2, asio::buffer(expected_auth_line(expected) + "\n"));
    const auto ready = nlohmann::json::parse(read_line(s2, buffer2));
    EXPECT_EQ(ready["type"], "session_ready");
    EXPECT_EQ(ready["video_key"], base64_encode(agent.options().video_key));
    // Still 1 from the first connection: the exact line added no mismatch.
    EXPECT_EQ(agent.auth_mismatches(), 1);
    asio::write(s2, asio::buffer(std::string("{\"ts\":77,\"type\":\"ping\"}\n")));
    EXPECT_EQ(read_line(s2, buffer2), "{\"ts\":77,\"type\":\"pong\"}");
    EXPECT_EQ(agent.lines_of_type("ping").size(), 1u);
    EXPECT_EQ(agent.connections_accepted(), 2);
}

TEST(AgentControl, FilteredPortMakesConnectsHang) {
    FilteredPort filtered;
    ASSERT_TRUE(filtered.open());
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    bool done = false;
    // The handler writes `done` by reference, so it must have run before this function returns;
    // the close and the last run below see to that.
    s.async_connect({asio::ip::make_address("127.0.0.1"), filtered.port()}, [&](const std::error_code&) { done = true; });
    io.run_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done) << "a connect to the filtered port finished";
    // Closing the socket ends the pending connect with an error, and the run below then delivers
    // its handler.
    s.close();
    io.restart();
    io.run();
}

TEST(AgentControl, ProgramPrintsItsPortAndAnswers) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(TW_SIM_AGENT_PROGRAM, "tw-sim-agent", "--codec", "\"hevc\"", "--caps", "12", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end, so if the program dies without output the read
    // meets end of file instead of waiting for ever.
    FILE* from = ::fdopen(out[0], "r");
    char text[256];
    ASSERT_NE(std::fgets(text, sizeof text, from), nullptr) << "no output from the program";
    const std::string first = text;
    ASSERT_EQ(first.rfind("control_port=", 0), 0u) << first;
    // "control_port=" is 13 characters long, so the number starts at index 13; the conversion
    // stops at the line feed. The program prints this line after it has begun to listen, so the
    // connect needs no retry.
    const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(13)));

    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::streambuf buffer;
    asio::write(s, asio::buffer(std::string("{\"type\":\"auth\"}\n")));
    const auto ready = nlohmann::json::parse(read_line(s, buffer));
    EXPECT_EQ(ready["type"], "session_ready");
    // No shell takes part in the exec, so the quotes in the argument reach the program and make it
    // a JSON string.
    EXPECT_EQ(ready["codec"], "hevc");
    EXPECT_EQ(ready["caps"], 12);

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit with 0 shows that the program took SIGTERM itself and ran its shutdown; death
    // by the signal would make WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Closed after the program has ended, so its closing output still has a reader.
    std::fclose(from);
}

}  // namespace
}  // namespace tw::sim
