// Feeds arbitrary bytes to the control relay's hello-line check through a
// socket, as a local client would send them. Whatever comes, the check must
// end with a decision, accept exactly the relay's line (with an optional
// carriage return) and leave every byte behind the line feed in the socket.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connectivity/relay_hello.h"
#include "connectivity/relay_log.h"
#include "connectivity/relay_shared.h"

namespace {

void quiet(std::int32_t, const char*) {}

const std::string kHello = "TWRELAY1 0123456789abcdef0123456789abcdef";

// Where the reference rule puts the end of the hello line, and whether it is accepted.
bool expected_outcome(std::string_view input, std::size_t& consumed) {
    const std::size_t lf = input.find('\n');
    if (lf == std::string_view::npos || lf > tw::kMaxHelloBytes) {
        consumed = 0;
        return false;
    }
    consumed = lf + 1;
    std::string_view line = input.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line == kHello;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    tw::relay_log_callback.store(&quiet);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[0], SHUT_WR);

    tw::RelayProxy::Shared shared;
    shared.hello_line = kHello;
    std::atomic<bool> evicted{false};
    const bool accepted = tw::relay_read_hello(shared, pair[1], evicted);

    std::size_t consumed = 0;
    const bool expected = expected_outcome(input.substr(0, sent), consumed);
    if (accepted != expected) __builtin_trap();
    if (accepted) {
        // Nothing behind the line feed may have been read.
        std::string rest;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(pair[1], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            rest.append(buffer, static_cast<std::size_t>(n));
        }
        if (rest != input.substr(consumed, sent - consumed)) __builtin_trap();
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
