#include "platform/argument_scrub.h"

#include <cstring>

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

}  // namespace tw::shell
