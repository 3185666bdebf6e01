// main() of the shell's end-to-end test programs: the private network comes
// first, while the process still has one thread.
#include <gtest/gtest.h>

#include <cstdio>

#include "shell_fixture.h"

int main(int argc, char** argv) {
    if (!tw::shell::testing::enter_private_network())
        std::fprintf(stderr, "shell tests: no private network namespace; the fixed site ports may clash\n");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
