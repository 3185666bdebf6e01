/*
 * Keeps a list of named options and walks the command line against it, running the matching
 * entry's function on each value as it is met. Entries are added first and parsed afterwards. A
 * failed parse stops at the bad argument, but the options before it have already been applied.
 */
#include "agent_options.h"

#include <cerrno>
#include <cstdlib>

namespace tw::sim {

void OptionTable::add(std::string name, bool takes_value, std::string help,
                      std::function<bool(const std::string&)> apply) {
    options_.push_back({std::move(name), takes_value, std::move(help), std::move(apply), {}});
}

void OptionTable::add_unavailable(std::string name, bool takes_value, std::string help, std::string why) {
    // The null function is never called, since parse tests the reason first; an empty `why` would
    // defeat that test.
    options_.push_back({std::move(name), takes_value, std::move(help), nullptr, std::move(why)});
}

bool OptionTable::parse(int argc, char** argv, std::string& error) const {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const Option* match = nullptr;
        // The loop runs on after a match, so the last entry added under a name wins.
        for (const auto& o : options_) {
            if (o.name == arg) match = &o;
        }
        if (!match) {
            error = "unknown option " + arg;
            return false;
        }
        if (!match->unavailable.empty()) {
            error = arg + " is unavailable: " + match->unavailable;
            return false;
        }
        std::string value;
        if (match->takes_value) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            // Taken as it stands, even with a leading dash, so that `-1` reaches the range check.
            value = argv[++i];
        }
        if (!match->apply(value)) {
            error = "bad value for " + arg + ": '" + value + "'";
            return false;
        }
    }
    return true;
}

std::string OptionTable::usage() const {
    std::string out = "options:\n";
    for (const auto& o : options_) {
        out += "  " + o.name + (o.takes_value ? " VALUE" : "") + "\n      " + o.help +
               (o.unavailable.empty() ? "" : " (unavailable: " + o.unavailable + ")") + "\n";
    }
    return out;
}

bool parse_int(const std::string& text, long long min, long long max, long long& out) {
    // Needed because strtoll reads an empty text as 0 and stops at its end, which would pass as a
    // number.
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it, so an old error would be mistaken for
    // a new one.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // `end` must be at the closing zero: "12x" stops at the x and is refused. `out` is left alone
    // on failure.
    if (errno != 0 || end == nullptr || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

}  // namespace tw::sim
