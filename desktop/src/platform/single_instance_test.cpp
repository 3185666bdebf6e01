/*
 * Exercises the framing, the claim and the choice of folder against real locks, sockets and
 * directories under /tmp. First and later launches share one process: a claim that becomes primary
 * gets a listener with its own thread, while later claims run on the test's thread and return a
 * kind to check. Hand-overs come back through Inbox, which a test waits on before it reads them.
 * Where a claim should fail the patience is short; where it must wait for a lock to come free it
 * is long. The folder tests change environment variables, which the whole process shares, and put
 * them back afterwards.
 */
#include "platform/single_instance.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/trickling_peer.h"
#include "tests/support/need.h"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tw-si-XXXXXX";
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable array. It creates the folder with mode 0700.
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Collects hand-overs from the listener thread.
class Inbox {
public:
    void put(SecondLaunch l) {
        std::lock_guard lock(m_);
        got_.push_back(std::move(l));
        cv_.notify_all();
    }
    // Waits for at least n hand-overs and gives false after 30 seconds. Surplus ones also satisfy
    // it, so tests that need an exact number check the size afterwards.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    }
    // Returns a copy made under the lock, so a test can look through it while the listener thread
    // may still be adding.
    std::vector<SecondLaunch> all() {
        std::lock_guard lock(m_);
        return got_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<SecondLaunch> got_;
};

// Connects without going through a claim, so a test can send bytes that no real launch would. The
// caller owns the descriptor; -1 means nobody accepted the connection. The path must fit sun_path
// with its ending zero: a TempDir socket path has 31 characters.
int connect_to(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SingleInstance, FramesDecodeStrictly) {
    // The lone byte 0xff is not valid UTF-8, which JSON text has to be. It comes back as U+FFFD,
    // the three bytes EF BF BD, and the rest of the argument survives.
    SecondLaunch l{{"/usr/bin/tarnwhistle-desktop", "tarnwhistle://session?a=1&b=\xff"}, "/home/p"};
    const std::string frame = encode_second_launch(l);
    auto back = decode_second_launch(frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args.size(), 2u);
    EXPECT_EQ(back->args[0], "/usr/bin/tarnwhistle-desktop");
    EXPECT_EQ(back->args[1], "tarnwhistle://session?a=1&b=\xEF\xBF\xBD");  // not UTF-8: replaced
    EXPECT_EQ(back->cwd, "/home/p");

    // Puts a correct length before any body, so that only the JSON can be at fault. Only the two
    // low bytes are filled, enough for 65535 bytes: "[]" gets 00 00 00 02.
    auto framed = [](const std::string& body) {
        std::string f(4, '\0');
        f[3] = char(body.size() & 0xff);
        f[2] = char((body.size() >> 8) & 0xff);
        return f + body;
    };
    // The length must match exactly: a frame one byte short and one with a byte too many both
    // fail, as does a huge announcement followed by two bytes. The framed bodies have a true
    // length but a wrong top-level type, a wrong member type, a missing cwd or no closing brace.
    const std::string bad[] = {
        "",
        "\0\0\0",
        frame.substr(0, frame.size() - 1),
        frame + "x",
        std::string("\x7f\xff\xff\xff", 4) + "{}",
        framed("[]"),
        framed(R"({"args":"x","cwd":"/"})"),
        framed(R"({"args":["a",1],"cwd":"/"})"),
        framed(R"({"args":["a"]})"),
        framed(R"({"args":["a"],"cwd":5})"),
        framed(R"({"args":["a"],"cwd":"/")"),
    };
    for (const auto& b : bad) EXPECT_FALSE(decode_second_launch(b)) << b;
    // Empty values are still a message: both members must be there with the right type, but their
    // content is not judged.
    EXPECT_TRUE(decode_second_launch(framed(R"({"args":[],"cwd":""})")));
}

TEST(SingleInstance, SecondLaunchHandsOverArgumentsAndFolder) {
    TempDir dir;
    auto first = claim_single_instance(dir.path(), {{"tw"}, "/"});
    ASSERT_EQ(first.kind, InstanceClaim::Kind::Primary) << first.error;
    Inbox inbox;
    first.listener->start([&](SecondLaunch l) { inbox.put(std::move(l)); });

    struct Case {
        std::vector<std::string> args;
        std::string cwd;
    } cases[] = {
        {{"/opt/tw/tarnwhistle-desktop"}, "/home/player"},
        {{"/opt/tw/tarnwhistle-desktop", "tarnwhistle://session?token=abc"}, "/tmp"},
        {{"/opt/tw/tarnwhistle-desktop", "tarnwhistle://session?token=abc", "--more", ""}, "/"},
    };
    // Each claim returns before the next begins, so the hand-overs arrive in the order of the
    // cases and can be compared by index below.
    for (const auto& c : cases) {
        auto second = claim_single_instance(dir.path(), {c.args, c.cwd});
        EXPECT_EQ(second.kind, InstanceClaim::Kind::HandedOver) << second.error;
        EXPECT_FALSE(second.listener);
    }
    ASSERT_TRUE(inbox.wait_for(3));
    auto got = inbox.all();
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].args, cases[i].args);
        EXPECT_EQ(got[i].cwd, cases[i].cwd);
    }
    // Serving three launches must not use up the socket file; later launches still need it to find
    // the primary.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "instance.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(SingleInstance, AfterThePrimaryEndsTheNextLaunchIsPrimary) {
    TempDir dir;
    {
        auto first = claim_single_instance(dir.path(), {{"tw"}, "/"});
        ASSERT_EQ(first.kind, InstanceClaim::Kind::Primary) << first.error;
        first.listener->start([](SecondLaunch) {});
    }
    // Leaving the inner scope destroyed the listener. With no patience at all, this claim succeeds
    // only if the lock was already free when that destructor returned.
    auto next = claim_single_instance(dir.path(), {{"tw"}, "/"}, std::chrono::milliseconds(0));
    EXPECT_EQ(next.kind, InstanceClaim::Kind::Primary) << next.error;
}

TEST(SingleInstance, AnEndingPrimaryTakesNoHandOverButKeepsTheLockToItsEnd) {
    TempDir dir;
    auto first = claim_single_instance(dir.path(), {{"tw"}, "/"});
    ASSERT_EQ(first.kind, InstanceClaim::Kind::Primary) << first.error;
    Inbox inbox;
    first.listener->start([&](SecondLaunch l) { inbox.put(std::move(l)); });
    first.listener->stop_accepting();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "instance.sock"));

    // A launch now neither starts beside it nor hands over to it.
    auto meanwhile = claim_single_instance(dir.path(), {{"tw"}, "/"}, std::chrono::milliseconds(200));
    // The lock is still held and there is no socket to connect to, so the claim can only run out
    // its 200 ms.
    EXPECT_EQ(meanwhile.kind, InstanceClaim::Kind::Failed) << meanwhile.error;
    EXPECT_TRUE(inbox.all().empty());

    // A launch waiting while it ends becomes the primary once it has gone.
    std::thread ending([&] {
        // The delay gives the claim below time to find the lock taken and start waiting, so that
        // the lock comes free during its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.listener.reset();
    });
    auto next = claim_single_instance(dir.path(), {{"tw"}, "/"}, std::chrono::seconds(30));
    ending.join();
    EXPECT_EQ(next.kind, InstanceClaim::Kind::Primary) << next.error;
}

TEST(SingleInstance, StaleSocketOfADeadShellIsReplaced) {
    TempDir dir;
    // A shell that died leaves its socket file; nobody holds the lock.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (dir.path() / "instance.sock").c_str());
    // bind creates the socket file, and closing the descriptor does not remove it. A new bind to
    // the same path would fail with EADDRINUSE, so the next primary has to clear the file first.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);

    auto claim = claim_single_instance(dir.path(), {{"tw"}, "/"}, std::chrono::milliseconds(0));
    ASSERT_EQ(claim.kind, InstanceClaim::Kind::Primary) << claim.error;
    Inbox inbox;
    claim.listener->start([&](SecondLaunch l) { inbox.put(std::move(l)); });
    // A hand-over through the new socket shows that the path leads to the live listener and no
    // longer to the dead one.
    EXPECT_EQ(claim_single_instance(dir.path(), {{"tw", "x"}, "/"}).kind, InstanceClaim::Kind::HandedOver);
    EXPECT_TRUE(inbox.wait_for(1));
}

TEST(SingleInstance, LockHolderNotYetListening) {
    TempDir dir;
    int lock = ::open((dir.path() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // An flock belongs to the open file description, not to the process. This one therefore
    // conflicts with the claim's own open of the same file, although both happen in one process.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    // Never listening: the claim gives up after its patience.
    auto failed = claim_single_instance(dir.path(), {{"tw"}, "/"}, std::chrono::milliseconds(200));
    EXPECT_EQ(failed.kind, InstanceClaim::Kind::Failed);
    EXPECT_NE(failed.error.find("does not answer"), std::string::npos) << failed.error;

    // The holder ends while we wait: we become the primary.
    std::thread release([&] {
        // Closing the only descriptor of that open file releases the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(lock);
    });
    auto claim = claim_single_instance(dir.path(), {{"tw"}, "/"}, std::chrono::seconds(30));
    release.join();
    EXPECT_EQ(claim.kind, InstanceClaim::Kind::Primary) << claim.error;
}

TEST(SingleInstance, MalformedHandOversAreDroppedAndServingGoesOn) {
    TempDir dir;
    auto first = claim_single_instance(dir.path(), {{"tw"}, "/"});
    ASSERT_EQ(first.kind, InstanceClaim::Kind::Primary) << first.error;
    Inbox inbox;
    first.listener->start([&](SecondLaunch l) { inbox.put(std::move(l)); });

    // Explicit lengths keep the zero bytes, at which a plain literal would end. The second prefix
    // announces 0x00200000, that is 2097152 bytes, twice the limit of 1048576, so it is refused
    // whatever follows.
    const std::string junk[] = {
        std::string("\0\0\0\x05hello", 9),            // not JSON
        std::string("\x00\x20\x00\x00", 4) + "{}",  // longer than allowed
        std::string("\0\0\0\x02", 4) + "[]",          // wrong shape
        "",                                           // closes at once
    };
    for (const auto& j : junk) {
        int fd = connect_to(dir.path() / "instance.sock");
        ASSERT_GE(fd, 0);
        if (!j.empty()) {
            // MSG_NOSIGNAL turns a write to a peer that has already closed into an error;
            // otherwise SIGPIPE would end the test process.
            ASSERT_EQ(::send(fd, j.data(), j.size(), MSG_NOSIGNAL), static_cast<ssize_t>(j.size()));
        }
        ::shutdown(fd, SHUT_WR);
        char c;
        // Blocks until the listener closes its end. Zero is an orderly close and -1 a reset;
        // either way no byte of acknowledgement came.
        EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // no acknowledgement
        ::close(fd);
    }
    auto ok = claim_single_instance(dir.path(), {{"tw", "after"}, "/w"});
    EXPECT_EQ(ok.kind, InstanceClaim::Kind::HandedOver) << ok.error;
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.all().size(), 1u);
    EXPECT_EQ(inbox.all()[0].args.back(), "after");
    // One for each junk entry, including the peer that closed without sending anything. The good
    // hand-over is not counted.
    EXPECT_EQ(first.listener->dropped(), 4u);
}

// A peer that sends its hand-over a byte at a time is read beside the other
// launches, which still hand over; it is dropped when its own time for the
// whole hand-over is up, however often it sends.
TEST(SingleInstance, ASlowPeerHoldsNoLaunchBack) {
    TempDir dir;
    auto first = claim_single_instance(dir.path(), {{"tw"}, "/"});
    ASSERT_EQ(first.kind, InstanceClaim::Kind::Primary) << first.error;
    Inbox inbox;
    first.listener->start([&](SecondLaunch l) { inbox.put(std::move(l)); });

    testing::TricklingPeer slow(dir.path() / "instance.sock", std::chrono::milliseconds(100));
    ASSERT_TRUE(slow.connected());
    // Makes sure the slow peer is already partway through its hand-over before the real launches
    // arrive.
    ASSERT_TRUE(slow.wait_sent(3, std::chrono::seconds(30)));
    for (const char* link : {"tarnwhistle://session?a", "tarnwhistle://session?b", "tarnwhistle://session?c"}) {
        auto launch = claim_single_instance(dir.path(), {{"tw", link}, "/"});
        EXPECT_EQ(launch.kind, InstanceClaim::Kind::HandedOver) << launch.error;
    }
    ASSERT_TRUE(inbox.wait_for(3));
    EXPECT_EQ(inbox.all().back().args.back(), "tarnwhistle://session?c");

    ASSERT_TRUE(slow.wait_closed(std::chrono::seconds(60))) << slow.sent() << " bytes sent and still open";
    // A time limit that began again with each byte would never drop this peer. Many bytes sent and
    // then a close show that the deadline covers the hand-over as a whole.
    EXPECT_GT(slow.sent(), 10);  // it kept sending while it was held
    EXPECT_EQ(first.listener->dropped(), 1u);
    EXPECT_EQ(inbox.all().size(), 3u);
}

// Restores an environment variable when the test ends.
class EnvSetting {
public:
    // A null value removes the variable for the test's duration. The old value is copied, because
    // the pointer from getenv may not outlast the setenv that follows.
    EnvSetting(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // An empty optional means the variable was not set before, which differs from being set to an
    // empty string, so it is removed again.
    ~EnvSetting() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> saved_;
};

// Without a runtime folder the lock and the socket go to the user's own cache
// folder: the fixed name the shared temporary folder would hold, made first by
// another user, leaves the shell neither without a lock nor in that folder.
TEST(SingleInstance, FallbackFolderIsNoneAnotherUserCanMakeFirst) {
    // Declared before the environment settings, so it is destroyed after them: the variables are
    // back before the folder they named is deleted.
    TempDir cache;
    // The process id keeps test runs going on at the same time from meeting in the shared /tmp
    // name below.
    const std::string identifier = "tw-si-test-" + std::to_string(::getpid());
    EnvSetting runtime("XDG_RUNTIME_DIR", nullptr);
    EnvSetting cache_home("XDG_CACHE_HOME", cache.path().c_str());

    TW_NEED(tw::test::can_give_files_away(), "the right to give a folder to another user (root outside a user namespace)");
    const fs::path shared = "/tmp/" + identifier + "-" + std::to_string(::getuid());
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // Changing the owner makes the folder look as if another user had taken the name first.
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    struct Removed {
        fs::path path;
        // The folder lies outside the TempDir, so it needs its own removal. A destructor also runs
        // when a failed ASSERT returns early.
        ~Removed() { ::rmdir(path.c_str()); }
    } removed{shared};

    std::string error;
    auto dir = single_instance_dir(identifier, error);
    ASSERT_TRUE(dir) << error;
    EXPECT_EQ(*dir, cache.path() / identifier / "instance");
    struct stat st {};
    // lstat does not follow links, so a link to a directory would fail the next check.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Every start of the user finds the same folder, so the second finds the first.
    auto again = single_instance_dir(identifier, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(*again, *dir);
    auto first = claim_single_instance(*dir, {{"tw"}, "/"});
    ASSERT_EQ(first.kind, InstanceClaim::Kind::Primary) << first.error;
    Inbox inbox;
    first.listener->start([&](SecondLaunch l) { inbox.put(std::move(l)); });
    EXPECT_EQ(claim_single_instance(*again, {{"tw", "x"}, "/"}).kind, InstanceClaim::Kind::HandedOver);
    EXPECT_TRUE(inbox.wait_for(1));
    // Ends the primary while the folder is still ours, before its owner is changed.
    first.listener.reset();

    // The fallback folder itself is checked as the runtime one is.
    ::chown(dir->c_str(), 65534, 65534);
    EXPECT_FALSE(single_instance_dir(identifier, error));
    EXPECT_NE(error.find("not a private folder"), std::string::npos) << error;
}

TEST(SingleInstance, PrivateFolder) {
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied before the variable is overwritten. From then on `old` only tells whether it was set
    // at all, and the text is taken from this copy.
    std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);

    std::string error;
    auto dir = single_instance_dir("com.tarnwhistle.desktop", error);
    ASSERT_TRUE(dir) << error;
    EXPECT_EQ(*dir, runtime.path() / "com.tarnwhistle.desktop");
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder others can enter, or a link in its place, is not used.
    ::chmod(dir->c_str(), 0755);
    // The folder exists and is ours, but mode 0755 lets others list and enter it. It is refused,
    // not quietly set back to 0700.
    EXPECT_FALSE(single_instance_dir("com.tarnwhistle.desktop", error));
    // Frees the name for the link. This works on an empty folder only, and nothing was claimed in
    // this one.
    fs::remove(*dir);
    // The target is a real directory, so a check that followed the link would see a directory; the
    // refusal must come from looking at the entry itself or at the target's owner and mode.
    fs::create_directory_symlink("/tmp", *dir);
    EXPECT_FALSE(single_instance_dir("com.tarnwhistle.desktop", error));
    EXPECT_FALSE(error.empty());

    if (old) {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace tw::shell
