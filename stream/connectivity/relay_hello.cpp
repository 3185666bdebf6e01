/*
 * Issues the token a relay client must present and checks the first line that client sends.
 * HelloLineReader answers More for each byte until a line feed or the size limit settles the
 * outcome.
 */
#include "connectivity/relay_hello.h"

#include <cstdint>
#include <random>

namespace tw {

std::string make_hello_token() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device random;  // the system's cryptographic generator on Linux
    std::string token;
    token.reserve(kHelloTokenDigits);
    // Four 32-bit draws of eight nibbles each give the 32 digits, lowest nibble first.
    for (int draw = 0; draw < 4; ++draw) {
        std::uint32_t value = random();
        for (int nibble = 0; nibble < 8; ++nibble) {
            token.push_back(kDigits[value & 0xfu]);
            value >>= 4;
        }
    }
    return token;
}

bool hello_line_matches(std::string_view line, std::string_view expected) {
    if (line.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        difference |= static_cast<unsigned char>(line[i] ^ expected[i]);
    }
    return difference == 0;
}

HelloLineReader::Step HelloLineReader::feed(char byte) {
    if (finished_) return result_;
    if (byte == '\n') {
        // Drops a single carriage return; a second one stays and makes the line differ.
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        finished_ = true;
        if (hello_line_matches(line_, expected_)) {
            result_ = Step::Accepted;
        } else {
            reason_ = "wrong hello line";
            result_ = Step::Refused;
        }
        return result_;
    }
    line_.push_back(byte);
    // The 128th byte still gets More and the 129th is refused, which bounds the buffer when no
    // line feed comes.
    if (line_.size() > kMaxHelloBytes) {
        reason_ = "hello line too long";
        finished_ = true;
        result_ = Step::Refused;
    }
    return result_;
}

}  // namespace tw
