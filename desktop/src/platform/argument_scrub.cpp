#include "platform/argument_scrub.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/url.h"

namespace tw::shell {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the link handling takes the argument as a link of `scheme` (a lower-
// case scheme): its URL reader yields that scheme. A text the reader refuses as
// a whole (a port out of range, say) counts when its reading opens with the
// scheme: it may carry a token all the same.
bool is_link_of(std::string_view arg, const std::string& text, const std::string& scheme) {
    if (const auto url = parse_url(arg)) return url->scheme == scheme;
    if (text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (ascii_lower(text[i]) != scheme[i]) return false;
    return true;
}

// How much of the reader's text stays: "<scheme>:" and, when present, the
// authority, so that what the process list still shows says which kind of link
// started the shell. User information may hold a secret as well: then only the
// scheme stays.
std::size_t kept_length(const std::string& text, std::size_t scheme_size) {
    std::size_t keep = scheme_size + 1;
    if (text.compare(keep, 2, "//") != 0) return keep;
    std::size_t end = keep + 2;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#') ++end;
    if (text.find('@', keep + 2) < end) return keep;
    return end;
}

}  // namespace

int scrub_link_arguments(int argc, char** argv, std::string_view scheme) {
    std::string lower_scheme(scheme);
    for (char& c : lower_scheme) c = ascii_lower(c);
    int changed = 0;
    std::vector<std::size_t> offsets;
    for (int i = 1; i < argc && argv[i]; ++i) {
        char* a = argv[i];
        const std::string_view arg(a);
        // The argument as the link handling reads it, which drops blanks around
        // it and tabs and line breaks inside, so " tarn\twhistle://..." is a link.
        const std::string text = url_input_text(arg, &offsets);
        if (!is_link_of(arg, text, lower_scheme)) continue;
        const std::size_t keep = kept_length(text, scheme.size());
        if (keep >= text.size()) continue;
        const std::size_t from = offsets[keep];
        std::memset(a + from, 0, arg.size() - from);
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
