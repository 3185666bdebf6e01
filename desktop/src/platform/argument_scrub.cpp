#include "platform/argument_scrub.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tw::shell {

int scrub_link_arguments(int argc, char** argv, std::string_view scheme) {
    int changed = 0;
    for (int i = 1; i < argc && argv[i]; ++i) {
        char* a = argv[i];
        const std::size_t len = std::strlen(a);
        if (len <= scheme.size() || a[scheme.size()] != ':' || ::strncasecmp(a, scheme.data(), scheme.size()) != 0)
            continue;
        // Keep the scheme and, when present, the authority: what the process
        // list still shows says which kind of link started the shell.
        std::size_t keep = scheme.size() + 1;
        if (len >= keep + 2 && a[keep] == '/' && a[keep + 1] == '/') {
            std::size_t end = keep + 2;
            while (end < len && a[end] != '/' && a[end] != '?' && a[end] != '#') ++end;
            // User information may hold a secret as well: then only the scheme stays.
            if (std::memchr(a + keep + 2, '@', end - keep - 2) == nullptr) keep = end;
        }
        if (keep >= len) continue;
        std::memset(a + keep, 0, len - keep);
        ++changed;
    }
    return changed;
}

int scrub_own_link_arguments(std::string_view scheme) {
    std::ifstream f("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name in brackets may hold blanks; fields count from after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    std::uintptr_t arg_start = 0, arg_end = 0;
    // Field 3 (state) is the first after the name; arg_start is field 48, arg_end 49.
    for (int i = 3; i <= 49 && (rest >> field); ++i) {
        if (i == 48) arg_start = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 49) arg_end = std::strtoull(field.c_str(), nullptr, 10);
    }
    if (arg_start == 0 || arg_end <= arg_start) return -1;
    char* begin = reinterpret_cast<char*>(arg_start);
    char* end = reinterpret_cast<char*>(arg_end);
    std::vector<char*> args;
    for (char* p = begin; p < end;) {
        args.push_back(p);
        while (p < end && *p) ++p;
        ++p;
    }
    args.push_back(nullptr);
    return scrub_link_arguments(static_cast<int>(args.size() - 1), args.data(), scheme);
}

}  // namespace tw::shell
