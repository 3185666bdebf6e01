#include "platform/argument_scrub.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tw::shell
