/*
 * Spawns a fake engine program through ChildProcess::spawn and checks what the child saw of its
 * surroundings and how its end is reported. A test usually writes a short script into its own fake
 * folder, spawns the program, waits, and reads back either a JSON dump made by the child or its
 * exit status. The child finds that folder through TW_FAKE_ENGINE_DIR, which the fixture sets in
 * this process's environment, so the script has to be written before the spawn and the dump read
 * after the wait. Two tables drive the cases for exit statuses and for process groups and
 * sessions.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/fake_engine_folder.h"

namespace tw::shell {
namespace {

using test::FakeEngineFolder;
using test::wait_until;

const std::filesystem::path kFake = TW_FAKE_ENGINE;

// End of file and a read error end the loop alike, so an error shows up only as missing text. On a
// pipe the end comes once every write end is closed.
std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

class ChildProcessTest : public ::testing::Test {
protected:
    // gtest builds a new fixture, and so a new folder, for each test; the final 1 makes setenv
    // replace the path left by the test before.
    void SetUp() override { ::setenv("TW_FAKE_ENGINE_DIR", fake_.path().c_str(), 1); }
    ChildCommand command() const {
        ChildCommand c;
        c.program = kFake;
        return c;
    }
    FakeEngineFolder fake_;
};

TEST_F(ChildProcessTest, ChildGetsItsArgumentsEnvironmentFolderAndOnlyTheStandardStreams) {
    fake_.stream_script("dump\nout hello\nerr to the log\n");
    // A descriptor the shell opened without close-on-exec must still stay in the shell.
    const int leaky = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the standard streams the child is meant to have, so the check of `fds`
    // below proves something only if this one is 3 or higher.
    ASSERT_GE(leaky, 3);
    ::setenv("TW_SESSION_TOKEN", "inherited", 1);
    test::TempFolder work;
    const auto log_path = work.path() / "err.log";
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    const auto in_path = work.path() / "in";
    std::ofstream(in_path) << "input";
    const int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in_fd, 0);

    ChildCommand c = command();
    // The argument with a blank and the empty one would be split or lost if the list were ever
    // joined into one command line.
    c.args = {"--stream", "two words", ""};
    // This process holds "inherited" for the same token, so finding "s3cret" in the child shows
    // that an extra value wins over an inherited one.
    c.extra_env = {{"TW_SESSION_TOKEN", "s3cret"}, {"TW_EXTRA", "x"}};
    c.cwd = work.path();
    c.stdout_to = ChildStream::pipe;
    c.stderr_to = ChildStream::file;
    c.stderr_fd = log_fd;
    c.stdin_to = ChildStream::file;
    c.stdin_fd = in_fd;
    std::string error;
    auto child = ChildProcess::spawn(c, error);
    ::close(log_fd);
    ::close(in_fd);
    ::close(leaky);
    ::unsetenv("TW_SESSION_TOKEN");
    // Checked only after the descriptors are closed and the variable is unset: a failed ASSERT
    // leaves the test at once and would skip that clean-up.
    ASSERT_TRUE(child) << error;

    const int out = child->take_stdout();
    ASSERT_GE(out, 0);
    // The descriptor is given out once and is then the caller's to close; a second request gets
    // -1.
    EXPECT_EQ(child->take_stdout(), -1);
    // Drained before wait(), since a child blocked on a full pipe would never end.
    EXPECT_EQ(read_fd(out), "hello\n");
    ::close(out);
    ASSERT_TRUE(child->wait());
    ASSERT_TRUE(child->exit());
    EXPECT_FALSE(child->exit()->signaled);
    EXPECT_EQ(child->exit()->code, 0);

    const auto dump = fake_.first_dump();
    EXPECT_EQ(dump["argv"], nlohmann::json::array({kFake.string(), "--stream", "two words", ""}));
    EXPECT_EQ(dump["fds"], nlohmann::json::array({0, 1, 2}));
    EXPECT_EQ(dump["stdin"], in_path.string());
    // A pipe's name carries a number that differs from run to run, so only its start is compared:
    // rfind from position 0 gives 0 just when the text begins with "pipe:".
    EXPECT_EQ(dump["stdout"].get<std::string>().rfind("pipe:", 0), 0u) << dump["stdout"];
    EXPECT_EQ(dump["stderr"], log_path.string());
    EXPECT_EQ(dump["cwd"], work.path().string());
    EXPECT_EQ(dump["env"]["TW_SESSION_TOKEN"], "s3cret");
    EXPECT_EQ(dump["env"]["TW_EXTRA"], "x");
    EXPECT_EQ(dump["env"]["TW_FAKE_ENGINE_DIR"], fake_.path().string());
    EXPECT_EQ(test::read_whole_file(log_path), "to the log\n");
}

TEST_F(ChildProcessTest, StreamsDefaultToTheNullDeviceAndSignalsStartUnblocked) {
    fake_.stream_script("dump\n");
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked signal stays blocked across fork and exec. Blocking SIGUSR1 here gives the child
    // something to inherit, so a `blockedSignals` of 0 shows that the spawn cleared it.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
    std::string error;
    auto child = ChildProcess::spawn(command(), error);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(child) << error;
    EXPECT_EQ(child->take_stdout(), -1);
    ASSERT_TRUE(child->wait());
    const auto dump = fake_.first_dump();
    EXPECT_EQ(dump["stdin"], "/dev/null");
    EXPECT_EQ(dump["stdout"], "/dev/null");
    EXPECT_EQ(dump["stderr"], "/dev/null");
    EXPECT_EQ(dump["blockedSignals"], 0);
}

TEST_F(ChildProcessTest, MissingProgramGivesTheSystemsText) {
    ChildCommand c = command();
    c.program = fake_.path() / "no-such-program";
    c.stdout_to = ChildStream::pipe;
    std::string error;
    EXPECT_FALSE(ChildProcess::spawn(c, error));
    // ENOENT is 2 on Linux. The failure comes back from spawn itself, not as the exit status of a
    // child that never ran the program.
    EXPECT_EQ(error, "No such file or directory (os error 2)");
}

TEST_F(ChildProcessTest, BareNameIsLookedUpOnPathOnlyWhenAsked) {
    fake_.stream_script("exit 3\n");
    const char* old_path = ::getenv("PATH");
    // Copied, because the setenv below may invalidate the text getenv points to.
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", ("/nonexistent:" + kFake.parent_path().string()).c_str(), 1);
    ChildCommand c = command();
    c.program = kFake.filename();
    std::string error;
    // Only the result is kept here and judged later, so that PATH is restored before an ASSERT can
    // leave the test.
    const bool found_without_lookup = ChildProcess::spawn(c, error).has_value();
    c.search_path = true;
    auto child = ChildProcess::spawn(c, error);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(found_without_lookup);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(child->wait());
    EXPECT_FALSE(child->exit()->signaled);
    EXPECT_EQ(child->exit()->code, 3);
}

// One way for a child to end. The field that does not apply is expected to be 0: "raise 15" gives
// code 0 and signal 15, "exit 7" gives code 7 and signal 0.
struct EndCase {
    const char* name;
    const char* script;
    bool signaled;
    int code;
    int signal;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ChildEnds : public ChildProcessTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ChildEnds, StatusTellsHowTheChildEnded) {
    const auto& c = GetParam();
    fake_.stream_script(c.script);
    std::string error;
    auto child = ChildProcess::spawn(command(), error);
    ASSERT_TRUE(child) << error;
    ChildProcess::Status s = ChildProcess::Status::running;
    // Any status but running stops the polling and stays in `s`, so the next check can tell a
    // proper end from another outcome.
    ASSERT_TRUE(wait_until([&] { return (s = child->try_wait()) != ChildProcess::Status::running; }));
    ASSERT_EQ(s, ChildProcess::Status::ended);
    EXPECT_EQ(child->exit()->signaled, c.signaled);
    EXPECT_EQ(child->exit()->code, c.code);
    EXPECT_EQ(child->exit()->signal, c.signal);
    // Once reaped, its pid is never signalled again.
    EXPECT_FALSE(child->kill(&error));
    EXPECT_EQ(child->try_wait(), ChildProcess::Status::ended);
}

INSTANTIATE_TEST_SUITE_P(Table, ChildEnds,
                         ::testing::Values(EndCase{"Zero", "exit 0\n", false, 0, 0},
                                           EndCase{"Code", "exit 7\n", false, 7, 0},
                                           EndCase{"HighCode", "exit 255\n", false, 255, 0},
                                           EndCase{"Terminated", "raise 15\n", true, 0, 15},
                                           EndCase{"Aborted", "raise 6\n", true, 0, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChildProcessTest, KillEndsARunningChild) {
    // `started` shows that the script is under way; the await then holds the child, so its end
    // below comes from kill.
    fake_.stream_script("touch started\nawait never\n");
    std::string error;
    auto child = ChildProcess::spawn(command(), error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(wait_until([&] { return fake_.has("started"); }));
    EXPECT_EQ(child->try_wait(), ChildProcess::Status::running);
    EXPECT_TRUE(child->kill(&error)) << error;
    ASSERT_TRUE(child->wait());
    EXPECT_TRUE(child->exit()->signaled);
    EXPECT_EQ(child->exit()->signal, SIGKILL);
}

// Where a child stands among the shell's process groups and sessions.
struct GroupCase {
    const char* name;
    // A new session brings a new process group with it, so this alone makes both `leads_` fields
    // true in the table.
    bool new_session;
    bool own_process_group;
    bool leads_group;    // its process group is its own, not the shell's
    bool leads_session;  // its session is its own, not the shell's
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class ChildGroups : public ChildProcessTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(ChildGroups, ChildLeadsOnlyTheGroupOrSessionItWasGiven) {
    const auto& c = GetParam();
    fake_.stream_script("dump\n");
    // `this->` is needed because the new variable already hides the method of the same name in its
    // own initialiser.
    ChildCommand command = this->command();
    command.new_session = c.new_session;
    command.own_process_group = c.own_process_group;
    std::string error;
    auto child = ChildProcess::spawn(command, error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(child->wait());
    ASSERT_FALSE(fake_.runs().empty()) << "the child did not run";
    const auto dump = fake_.first_dump();
    const pid_t pid = child->pid();
    EXPECT_EQ(dump["pid"], pid);
    // A group leader's group id is its own pid; a child that leads none keeps the group of this
    // process. The session check below works the same way.
    EXPECT_EQ(dump["processGroup"], c.leads_group ? pid : ::getpgrp()) << dump.dump();
    EXPECT_EQ(dump["session"], c.leads_session ? pid : ::getsid(0)) << dump.dump();
}

INSTANTIATE_TEST_SUITE_P(Table, ChildGroups,
                         ::testing::Values(GroupCase{"TheShells", false, false, false, false},
                                           GroupCase{"OwnProcessGroup", false, true, true, false},
                                           GroupCase{"NewSession", true, false, true, true},
                                           GroupCase{"NewSessionAndOwnProcessGroup", true, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::shell
