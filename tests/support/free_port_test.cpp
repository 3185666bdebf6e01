#include "tests/support/free_port.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "tests/support/fake_engine_folder.h"
#include "tests/support/need.h"

namespace {

namespace fs = std::filesystem;
using tw::test::claim_port;
using tw::test::free_udp_port;
using tw::test::free_udp_port_with;
using tw::test::PortClaims;

// Runs `body` in a child process (another test program, as far as the claims
// go) and gives its exit code.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Another test program: a child process that claims ports (`claim` gives
// them), tells this one which, and runs until end() tells it to end, as a
// program ends (exit: its static objects, among them its claims, go).
class OtherProgram {
public:
    explicit OtherProgram(const std::function<std::vector<std::uint16_t>()>& claim) {
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            const std::vector<std::uint16_t> ports = claim();
            const std::uint16_t count = static_cast<std::uint16_t>(ports.size());
            (void)!::write(ready[1], &count, sizeof count);
            (void)!::write(ready[1], ports.data(), ports.size() * sizeof(std::uint16_t));
            char go;
            (void)!::read(done[0], &go, 1);
            std::exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        std::uint16_t count = 0;
        if (pid_ > 0 && ::read(ready[0], &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
            ports_.resize(count);
            const auto bytes = static_cast<ssize_t>(count * sizeof(std::uint16_t));
            if (::read(ready[0], ports_.data(), static_cast<size_t>(bytes)) != bytes) ports_.clear();
        }
        ::close(ready[0]);
    }
    ~OtherProgram() { end(); }

    // The ports it claimed (empty when it did not start).
    const std::vector<std::uint16_t>& ports() const { return ports_; }

    // Tells it to end and waits for it; true when it ended with code 0.
    bool end() {
        if (pid_ <= 0) return false;
        ::close(done_);
        int status = 0;
        const bool ended = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = 0;
        return ended;
    }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    std::vector<std::uint16_t> ports_;
};

// The names in `folder` (none when it is not a folder).
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    if (fs::is_symlink(folder, ec) || !fs::is_directory(folder, ec)) return names;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
    return names;
}

TEST(FreePort, APickedPortIsLeftAloneByTheOtherTestProgramsUntilThisOneEnds) {
    const std::uint16_t video = free_udp_port();
    ASSERT_NE(video, 0);
    EXPECT_FALSE(claim_port(video)) << "picked once, claimed once";
    EXPECT_EQ(in_child([&] { return claim_port(video) ? 1 : 0; }), 0) << "another program claimed port " << video;

    const std::uint16_t engine = free_udp_port_with(4);
    ASSERT_NE(engine, 0);
    EXPECT_EQ(in_child([&] { return claim_port(engine) || claim_port(static_cast<std::uint16_t>(engine + 4)) ? 1 : 0; }),
              0)
        << "the agent's port four above is claimed with the engine's";

    // What another program claims is let go when it ends.
    OtherProgram other([] { return std::vector<std::uint16_t>{free_udp_port()}; });
    ASSERT_EQ(other.ports().size(), 1u);
    const std::uint16_t theirs = other.ports()[0];
    ASSERT_NE(theirs, 0);
    EXPECT_FALSE(claim_port(theirs)) << "port " << theirs << " is the other program's";
    ASSERT_TRUE(other.end());
    EXPECT_TRUE(claim_port(theirs)) << "port " << theirs << " was let go with its program";
}

// What stands at the claims folder's name before the first test program of
// the user runs. A folder of another user (or one anyone may write into)
// could hold or refuse every port: the programs take the next name instead.
struct Squat {
    const char* what;
    bool as_other_user;  // the programs run as uid 65534; the name is root's
    std::function<void(const fs::path&)> make;
    bool used;  // the name is taken over (a folder of the user's own that only it may write)
};

TEST(FreePort, TheClaimsAreKeptInAFolderOnlyTheUserMayWrite) {
    TW_NEED(tw::test::can_give_files_away(), "the right to give a folder to another user (root outside a user namespace)");
    const auto folder_with = [](::mode_t mode, ::uid_t owner) {
        return [=](const fs::path& p) {
            ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
            ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
            ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        };
    };
    const ::uid_t me = ::geteuid();
    const Squat squats[] = {
        {"a folder of another user (0700)", false, folder_with(0700, 65534), false},
        {"a folder of another user that anyone may write (1777)", false, folder_with(01777, 65534), false},
        {"a folder of the user's own that anyone may write (0777)", false, folder_with(0777, me), false},
        {"a link to a folder of the user's own", false,
         [](const fs::path& p) {
             ASSERT_EQ(::mkdir((p.string() + ".target").c_str(), 0700), 0);
             fs::create_symlink(p.string() + ".target", p);
         },
         false},
        {"a plain file", false, [](const fs::path& p) { std::ofstream(p) << "x"; }, false},
        {"root's folder, the programs running as another user", true, folder_with(0700, 0), false},
        {"the user's own folder of an earlier version (0755)", false, folder_with(0755, me), true},
    };
    for (const Squat& s : squats) {
        SCOPED_TRACE(s.what);
        tw::test::TempFolder base;
        ASSERT_FALSE(base.path().empty());
        ASSERT_EQ(::chmod(base.path().c_str(), 01777), 0);  // as /tmp is
        const ::uid_t uid = s.as_other_user ? 65534 : me;
        const fs::path stem = base.path() / ("tw-test-ports-" + std::to_string(uid));
        s.make(stem);
        if (HasFatalFailure()) return;
        const fs::path target = fs::is_symlink(stem) ? fs::read_symlink(stem) : stem;
        const fs::path expected = s.used ? stem : fs::path(stem.string() + "-1");

        // Answers in the exit code: 0 when the claims went to the expected
        // folder, it is the user's own with mode 0700, and picks succeed.
        const int answer = in_child([&] {
            if (s.as_other_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
            PortClaims claims(base.path().string());
            if (claims.folder() != expected.string()) return 11;
            struct stat st {};
            if (::lstat(claims.folder().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
                (st.st_mode & 07777) != 0700)
                return 12;
            for (int i = 0; i < 3; ++i)
                if (free_udp_port(claims) == 0) return 13;
            if (names_in(claims.folder()).size() != 3) return 14;
            return 0;
        });
        EXPECT_EQ(answer, 0) << "10: could not become uid 65534; 11: another folder was used; 12: the folder is "
                                "not the user's own with mode 0700; 13: a pick failed; 14: not 3 claim files";
        if (!s.used) {
            EXPECT_TRUE(names_in(target).empty()) << "claims were written into " << target;
        }
    }
}

TEST(FreePort, AProgramsClaimFilesGoWhenItEnds) {
    tw::test::TempFolder base;
    ASSERT_FALSE(base.path().empty());
    const fs::path folder = base.path() / ("tw-test-ports-" + std::to_string(::geteuid()));

    // A program that claims 5 ports and ends: its claim files are there while
    // it runs and gone when it has ended.
    OtherProgram other([&] {
        // A program's claims end with the program (its static objects), as port_claims() does.
        static PortClaims claims(base.path().string());
        std::vector<std::uint16_t> ports;
        for (int i = 0; i < 5; ++i) ports.push_back(free_udp_port(claims));
        return ports;
    });
    ASSERT_EQ(other.ports().size(), 5u);
    std::set<std::string> claimed;
    for (const auto port : other.ports()) {
        ASSERT_NE(port, 0);
        claimed.insert(std::to_string(port));
    }
    EXPECT_EQ(names_in(folder), claimed) << "the program's claims while it runs";
    ASSERT_TRUE(other.end());
    EXPECT_TRUE(names_in(folder).empty()) << "claim files left after their program ended";

    // A program killed before its end leaves its files; the next program to
    // open the folder removes them, and keeps those of a program still running.
    PortClaims running(base.path().string());
    ASSERT_TRUE(running.claim(20001));
    EXPECT_EQ(in_child([&] {
                  auto* claims = new PortClaims(base.path().string());
                  if (!claims->claim(20002) || !claims->claim(20003)) return 1;
                  ::kill(::getpid(), SIGKILL);
                  return 2;
              }),
              -1)
        << "the program was to be killed";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"20001", "20002", "20003"})) << "the killed program's files";
    PortClaims next(base.path().string());
    EXPECT_EQ(names_in(folder), std::set<std::string>{"20001"});
    EXPECT_FALSE(next.claim(20001)) << "the running program's claim stays";
    EXPECT_TRUE(next.claim(20002));
}

// What another program does in the moment between a program's open of a
// claim file and its lock on it.
struct Between {
    const char* what;
    bool holder_ends;  // the port's holder ends there (its file removed, its lock let go)
};

TEST(FreePort, TwoProgramsNeverHoldOnePortAtOnce) {
    const Between cases[] = {
        {"the port's holder ends", true},
        {"another program opens the folder and removes the files nobody holds", false},
    };
    for (const Between& c : cases) {
        SCOPED_TRACE(c.what);
        tw::test::TempFolder base;
        ASSERT_FALSE(base.path().empty());
        const std::uint16_t port = 20001;
        const fs::path file = base.path() / ("tw-test-ports-" + std::to_string(::geteuid())) / "20001";

        // The holder: a program that claims the port and ends when told.
        std::optional<OtherProgram> holder;
        if (c.holder_ends) {
            holder.emplace([&] {
                static PortClaims claims(base.path().string());
                return std::vector<std::uint16_t>{claims.claim(port) ? port : std::uint16_t{0}};
            });
            ASSERT_EQ(holder->ports(), std::vector<std::uint16_t>{port});
        }

        PortClaims mine(base.path().string());
        bool acted = false;
        const bool claimed = mine.claim(port, [&] {
            if (acted) return;
            acted = true;
            ASSERT_TRUE(fs::exists(file)) << "the claim file was opened";
            if (c.holder_ends) {
                ASSERT_TRUE(holder->end());
            } else {
                EXPECT_EQ(in_child([&] { return PortClaims(base.path().string()).folder().empty() ? 1 : 0; }), 0);
            }
            EXPECT_FALSE(fs::exists(file)) << "the file this program opened was removed";
        });
        ASSERT_TRUE(acted);
        EXPECT_TRUE(claimed) << "the port is free once its file is gone";
        // While this program holds the port, another that asks for it is refused.
        EXPECT_EQ(in_child([&] { return PortClaims(base.path().string()).claim(port) ? 1 : 0; }), 0)
            << "port " << port << " was claimed by a second program while this one held it";
    }
}

}  // namespace
