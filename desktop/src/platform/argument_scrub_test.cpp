#include "platform/argument_scrub.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/session_link.h"
#include "platform/url.h"

namespace tw::shell {
namespace {

// Lays the arguments out as the kernel does: one block, NUL after each.
struct ArgBlock {
    explicit ArgBlock(const std::vector<std::string>& args) {
        for (const auto& a : args) {
            block.insert(block.end(), a.begin(), a.end());
            block.push_back('\0');
        }
        std::size_t off = 0;
        for (const auto& a : args) {
            argv.push_back(block.data() + off);
            off += a.size() + 1;
        }
        argv.push_back(nullptr);
    }
    // What /proc/PID/cmdline would show, NULs as '|'.
    std::string cmdline() const {
        std::string s(block.begin(), block.end());
        for (char& c : s)
            if (c == '\0') c = '|';
        return s;
    }
    std::vector<char> block;
    std::vector<char*> argv;
};

// Each argument keeps `kept` and the rest of its bytes become NUL ('|' here):
// the block keeps its length, so nothing moves and nothing is written past it.
std::string expected(const std::vector<std::string>& args, const std::vector<std::string>& kept) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) out += kept[i] + std::string(args[i].size() - kept[i].size() + 1, '|');
    return out;
}

TEST(ArgumentScrub, BlanksEverythingButSchemeAndHost) {
    struct Case {
        std::vector<std::string> args;
        int changed;
        std::vector<std::string> kept;
    } cases[] = {
        {{"/bin/tw", "tarnwhistle://session?host=h&token=T0K"}, 1, {"/bin/tw", "tarnwhistle://session"}},
        {{"/bin/tw", "TarnWhistle://session/x#T0K"}, 1, {"/bin/tw", "TarnWhistle://session"}},
        {{"/bin/tw", "tarnwhistle://u:T0K@session?x"}, 1, {"/bin/tw", "tarnwhistle:"}},
        {{"/bin/tw", "tarnwhistle:T0K"}, 1, {"/bin/tw", "tarnwhistle:"}},
        {{"/bin/tw", "--x", "tarnwhistle://session?T0K", "https://site/?q"}, 1,
         {"/bin/tw", "--x", "tarnwhistle://session", "https://site/?q"}},
        {{"/bin/tw", "tarnwhistle://session"}, 0, {"/bin/tw", "tarnwhistle://session"}},
        {{"/bin/tw", "tarnwhistlex://session?T0K"}, 0, {"/bin/tw", "tarnwhistlex://session?T0K"}},
        {{"/bin/tw", "tarnwhistle"}, 0, {"/bin/tw", "tarnwhistle"}},
        {{"tarnwhistle://session?T0K"}, 0, {"tarnwhistle://session?T0K"}},  // the program path is left alone
        // What the link reader drops (blanks before, tabs and line breaks inside) hides no link from the scrub.
        {{"/bin/tw", " tarnwhistle://session?token=T0K"}, 1, {"/bin/tw", " tarnwhistle://session"}},
        {{"/bin/tw", "\ttarnwhistle://session?token=T0K"}, 1, {"/bin/tw", "\ttarnwhistle://session"}},
        {{"/bin/tw", "tarn\twhistle://session?token=T0K"}, 1, {"/bin/tw", "tarn\twhistle://session"}},
        {{"/bin/tw", "tarnwhistle\n://session?token=T0K"}, 1, {"/bin/tw", "tarnwhistle\n://session"}},
        {{"/bin/tw", "\x01\r\n tarnwhistle:/\r/sess\tion?tok\ten=T0K "}, 1,
         {"/bin/tw", "\x01\r\n tarnwhistle:/\r/sess\tion"}},
        {{"/bin/tw", " tarnwhistle://u:T0K@session?x"}, 1, {"/bin/tw", " tarnwhistle:"}},
        // Refused by the reader as a whole, yet a link by its scheme: it may carry a token too.
        {{"/bin/tw", "tarnwhistle://session:99999?token=T0K"}, 1, {"/bin/tw", "tarnwhistle://session:99999"}},
        {{"/bin/tw", "x tarnwhistle://session?T0K"}, 0, {"/bin/tw", "x tarnwhistle://session?T0K"}},
        {{"/bin/tw", "https://site/?tarnwhistle://session?T0K"}, 0, {"/bin/tw", "https://site/?tarnwhistle://session?T0K"}},
        {{"/bin/tw", " tarnwhistle://session "}, 0, {"/bin/tw", " tarnwhistle://session "}},
    };
    for (const auto& c : cases) {
        ArgBlock b(c.args);
        const std::string after = expected(c.args, c.kept);
        EXPECT_EQ(scrub_link_arguments(static_cast<int>(c.args.size()), b.argv.data(), "tarnwhistle"), c.changed)
            << after;
        EXPECT_EQ(b.cmdline(), after);
        if (c.changed) {
            EXPECT_EQ(b.cmdline().find("T0K"), std::string::npos) << after;
        }
    }
}

// The forms of a link above that only the reader's clean-up makes a link are
// session links to the shell: a scrub that missed them would leave a token
// that the shell acts on.
TEST(ArgumentScrub, TheLinkReaderTakesTheBlankedFormsAsSessionLinks) {
    for (const char* form : {" tarnwhistle://session?token=T0K", "\ttarnwhistle://session?token=T0K",
                             "tarn\twhistle://session?token=T0K", "tarnwhistle\n://session?token=T0K"}) {
        const auto url = parse_url(form);
        ASSERT_TRUE(url) << form;
        EXPECT_TRUE(is_session_link(*url)) << form;
        EXPECT_EQ(url->query, "token=T0K") << form;
    }
}

std::string own_cmdline() {
    std::ifstream f("/proc/self/cmdline");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// This test program starts itself again with a link among its arguments; the
// copy blanks its own argument memory and checks what the process list shows.
TEST(ArgumentScrub, OwnArgumentMemoryNoLongerHoldsTheToken) {
    if (std::getenv("TW_SCRUB_CHILD")) {
        ASSERT_NE(own_cmdline().find("T0KEN"), std::string::npos);
        EXPECT_EQ(scrub_own_link_arguments("tarnwhistle"), 1);
        const std::string after = own_cmdline();
        EXPECT_EQ(after.find("T0KEN"), std::string::npos);
        EXPECT_NE(after.find(std::string("tarnwhistle://session") + '\0'), std::string::npos);
        EXPECT_NE(after.find("--gtest_filter="), std::string::npos);  // other arguments untouched
        return;
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TW_SCRUB_CHILD", "1", 1);
        const char* argv[] = {"/proc/self/exe", "--gtest_filter=ArgumentScrub.OwnArgumentMemoryNoLongerHoldsTheToken",
                              "tarnwhistle://session?host=10.0.0.2&token=T0KEN", nullptr};
        ::execv("/proc/self/exe", const_cast<char**>(argv));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the re-started test failed";
}

}  // namespace
}  // namespace tw::shell
