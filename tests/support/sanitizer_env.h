#pragma once
// The sanitizers' settings of the test itself (where a sanitizer build reads
// its suppressions and what ends a run), handed on to every program a test
// starts with an environment of its own: they set up the tool, not the program
// under test, so a clean environment keeps them.
#include <cstdlib>
#include <string>
#include <vector>

namespace tw::test {

// "NAME=value" for each sanitizer setting in this process's environment.
inline std::vector<std::string> sanitizer_environment() {
    std::vector<std::string> out;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
    }
    return out;
}

}  // namespace tw::test
