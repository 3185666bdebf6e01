#pragma once
// The simulator program's command line: a table of options, so each part of
// the agent simulator (control, media, input, ...) adds its own entries.
#include <functional>
#include <string>
#include <vector>

namespace tw::sim {

class OptionTable {
public:
    // `apply` gets the value ("" for a flag) and returns false for a bad value.
    void add(std::string name, bool takes_value, std::string help, std::function<bool(const std::string&)> apply);
    // An option this build cannot honour: parse refuses it with
    // "<name> is unavailable: <why>" (its usage line says so too).
    void add_unavailable(std::string name, bool takes_value, std::string help, std::string why);
    // False (with `error` set) on an unknown option, a missing value or a bad value.
    bool parse(int argc, char** argv, std::string& error) const;
    std::string usage() const;

private:
    struct Option {
        std::string name;
        bool takes_value;
        std::string help;
        std::function<bool(const std::string&)> apply;
        std::string unavailable;  // why it is refused; empty when it is not
    };
    std::vector<Option> options_;
};

// Whole-text decimal numbers in a range.
bool parse_int(const std::string& text, long long min, long long max, long long& out);

}  // namespace tw::sim
