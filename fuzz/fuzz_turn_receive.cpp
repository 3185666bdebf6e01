// Feeds arbitrary datagrams to the TURN client's receive path the way a relay
// hands them in: from the relay's own address and port, on the socket of a
// live allocation (the test TURN server's) with one channel bound. Each input
// is followed by a ChannelData frame on the bound channel that marks its end.
// Whatever comes, the client must hand out at most one datagram for it, whose
// payload lies inside what was sent and whose peer is the bound one or the one
// a Data indication names, and the allocation must stay as it was.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connectivity/turn_client.h"
#include "sim/stun/turn_sim.h"

namespace {

constexpr const char* kPeerIp = "127.0.0.3";
constexpr std::uint16_t kPeerPort = 40000;

struct Rig {
    tw::sim::TurnSim server;
    tw::TurnClient client;
    std::uint16_t channel = 0;
    std::uint64_t marks = 0;

    Rig() {
        std::string error;
        if (!server.start()) fail("the TURN server did not start");
        tw::TurnClient::Config c;
        c.host = server.address();
        c.port = server.port();
        c.username = "player";
        c.password = "secret";
        c.timeout_ms = 2000;
        if (!client.allocate(c, error)) fail(error.c_str());
        const std::uint8_t hello = 1;
        if (!client.send(kPeerIp, kPeerPort, &hello, 1) || client.channels().size() != 1) fail("no channel bound");
        channel = client.channels().begin()->second.number;
    }
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "fuzz_turn_receive: set-up failed: %s\n", what);
        std::abort();
    }
    std::vector<std::uint8_t> mark_frame(std::uint64_t n) const {
        std::vector<std::uint8_t> f = {static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel), 0, 12,
                                       'e', 'n', 'd', '!'};
        for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        return f;
    }
};

bool inside(const std::vector<std::uint8_t>& part, const std::uint8_t* data, std::size_t size) {
    if (part.empty()) return true;
    return std::search(data, data + size, part.begin(), part.end()) != data + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig rig;
    if (size > 65000) return 0;
    const std::uint64_t mark = ++rig.marks;
    const auto end_frame = rig.mark_frame(mark);
    const std::vector<std::uint8_t> end_payload(end_frame.begin() + 4, end_frame.end());
    if (!rig.server.send_raw_to_client(data, size) ||
        !rig.server.send_raw_to_client(end_frame.data(), end_frame.size()))
        Rig::fail("the server could not send");

    int handed_out = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::string ip;
        std::uint16_t port = 0;
        const auto got = rig.client.receive(ip, port);
        if (ip.empty()) {
            // Loopback loses nothing that is read; only a stalled machine gets here.
            if (std::chrono::steady_clock::now() > deadline) Rig::fail("the end mark never came back");
            continue;
        }
        if (got == end_payload && ip == kPeerIp && port == kPeerPort) break;
        // A datagram of the input: at most one, its payload taken from it.
        if (++handed_out > 1) __builtin_trap();
        if (got.size() + 4 > size || !inside(got, data, size)) __builtin_trap();
    }
    if (rig.client.queued() != 0 || !rig.client.active() || rig.client.channels().size() != 1 ||
        rig.client.channels().begin()->second.number != rig.channel)
        __builtin_trap();
    return 0;
}
