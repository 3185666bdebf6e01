#pragma once
// The line a local client must send first on the control relay: "TWRELAY1 "
// and a 32-digit token drawn fresh for every relay. Only the engine's own
// control client knows the token, so another local program cannot reach the
// service through the relay.
#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

inline constexpr std::string_view kHelloPrefix = "TWRELAY1 ";
inline constexpr std::size_t kHelloTokenDigits = 32;
// A client that sends more than this before its line feed is not ours.
inline constexpr std::size_t kMaxHelloBytes = 128;

// 32 lower-case hexadecimal digits from the system's cryptographic generator.
std::string make_hello_token();

// Checks the hello line byte by byte, so that nothing behind its line feed is
// consumed. A carriage return before the line feed is allowed.
class HelloLineReader {
public:
    enum class Step { More, Accepted, Refused };

    explicit HelloLineReader(std::string expected) : expected_(std::move(expected)) {}

    Step feed(char byte);
    // Why the line was refused ("wrong hello line", "hello line too long").
    const char* reason() const { return reason_; }
    std::size_t buffered() const { return line_.size(); }

private:
    std::string expected_;
    std::string line_;
    const char* reason_ = "";
    bool finished_ = false;
    Step result_ = Step::More;
};

// Equal length and equal bytes, compared over the whole length so the time
// taken does not tell how much of a guess was right.
bool hello_line_matches(std::string_view line, std::string_view expected);

}  // namespace tw
