/*
 * Runs argument lists through DeepLinks::handle_arguments and checks that the return value, the
 * listener's payload and the stored link agree: all are set for a lone link of a known scheme,
 * none for the other lists.
 */
#include "platform/deep_link.h"

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

TEST(DeepLinks, SingleLinkArgumentBecomesANotification) {
    struct Case {
        std::vector<std::string> args;
        const char* payload;  // nullptr: no notification
    } cases[] = {
        {{"tw", "tarnwhistle://session?a=1&b=\"q\""}, R"(["tarnwhistle://session?a=1&b=\"q\""])"},
        {{"tw", "tarnwhistle://other"}, R"(["tarnwhistle://other"])"},
        {{"tw"}, nullptr},
        {{"tw", "tarnwhistle://session?a=1", "x"}, nullptr},
        {{"tw", "https://tarnwhistle.test/"}, nullptr},
        {{"tw", "plain words"}, nullptr},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so a link stored by one cannot show up as the current link of
        // the next.
        DeepLinks links({"tarnwhistle"});
        std::vector<std::string> got;
        links.subscribe([&](const std::string& p) { got.push_back(p); });
        EXPECT_EQ(links.handle_arguments(c.args), c.payload != nullptr) << c.args.back();
        if (c.payload) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], c.payload);
            EXPECT_EQ(links.current_link(), c.args[1]);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_FALSE(links.current_link());
        }
    }
}

}  // namespace
}  // namespace tw::shell
