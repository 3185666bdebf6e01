// STUN mapping and NAT profile of a media socket.
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "platform/clock/clock.h"
#include "platform/net/net.h"
#include "transport/udp_receiver.h"

namespace tw {
namespace {
constexpr int kStunPollMs = 5;
constexpr std::size_t kStunReceiveBuffer = 512;
}  // namespace

// Both outputs are cleared before the first check, so a false return leaves them empty and zero.
// The wait blocks the calling thread for roughly timeout_ms at worst, after the name has been
// resolved.
bool UdpReceiver::stun_binding(const std::string& host, std::uint16_t port, std::string& public_address,
                               std::uint16_t& public_port, int timeout_ms) {
    public_address.clear();
    public_port = 0;
    if (host.empty() || port == 0) return false;
    {
        std::shared_lock lock(socket_mutex_);
        if (!socket_.is_open()) return false;
    }

    sockaddr_in sa{};
    std::string error;
    if (!net::resolve_ipv4(host, port, sa, error)) return false;
    const Endpoint server(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), port);

    const StunTransactionId id = make_transaction_id();
    const auto request = build_stun_binding_request(id);
    if (!send_raw(server, request.data(), request.size())) return false;

    std::unique_lock lock(socket_mutex_);
    const std::uint64_t t0 = now_us();
    std::error_code ec;
    socket_.non_blocking(true, ec);
    bool answered = false;
    std::array<std::uint8_t, kStunReceiveBuffer> buf{};
    // A timeout of 0 skips the loop, so the request goes out but the answer is not read.
    while (now_us() - t0 < static_cast<std::uint64_t>(timeout_ms) * 1000) {
        Endpoint from;
        const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        StunMapping mapping;
        // An empty socket shows up as an error in ec. The sender and the transaction id must both
        // match, so a late answer to an earlier request is ignored; whatever fails the test has
        // already been taken off the socket.
        if (!ec && n >= kStunHeaderSize && from == server && parse_stun_binding_response(buf.data(), n, id, mapping)) {
            public_address = mapping.address_text();
            public_port = mapping.port;
            answered = true;
            break;
        }
        // The lock is dropped for each pause so that other users of the socket get a turn while
        // this thread sleeps.
        lock.unlock();
        pause_ms(kStunPollMs);
        lock.lock();
    }
    socket_.non_blocking(false, ec);
    return answered;
}

// Asks the servers in order and stops at the second answer. Servers that fail are skipped, each
// costing up to timeout_ms, and the reported address is the one from the first answer.
bool stun_nat_profile(UdpReceiver& receiver, const std::vector<StunServer>& servers, std::string& public_address,
                      std::uint16_t& public_port, NatProfile& profile, int timeout_ms) {
    profile = NatProfile{};
    receiver.set_stun_servers(servers);
    public_address.clear();
    public_port = 0;

    int answers = 0;
    std::string first_address;
    std::uint16_t p = 0;
    for (const auto& server : servers) {
        std::string address;
        std::uint16_t port = 0;
        if (!receiver.stun_binding(server.host, server.port, address, port, timeout_ms)) continue;
        if (++answers == 1) {
            first_address = address;
            p = port;
            public_address = address;
            public_port = port;
            profile.kind = static_cast<std::uint8_t>(NatKind::Unknown);
            profile.delta = 1;
            profile.minimum = profile.maximum = profile.base = p;
            profile.confidence = 1;
            continue;
        }
        // The second answer ends the measurement.
        const std::uint16_t q = port;
        // Clears the provisional values of the first sample, such as delta 1. If the two addresses
        // differ, only p is recorded and confidence stays at 1 or below.
        profile = NatProfile{};
        if (p != 0) {
            profile.minimum = profile.maximum = profile.base = p;
            profile.confidence = 1;
        }
        if (q != 0 && !first_address.empty() && first_address == address) {
            profile.confidence = 2;
            profile.minimum = std::min(p, q);
            profile.maximum = std::max(p, q);
            // With p = 40000, q = 40004 gives d = 4: PdmSeq, delta 4, range 40000..40004. q =
            // 41000 gives 1000, PdmPba, and q = 50000 gives 10000, PdmRand.
            const int d = std::abs(static_cast<int>(p) - static_cast<int>(q));
            if (d == 0) {
                profile.kind = static_cast<std::uint8_t>(NatKind::Eim);
            } else if (d <= 32) {
                profile.kind = static_cast<std::uint8_t>(NatKind::PdmSeq);
                profile.delta = static_cast<std::uint8_t>(d);
            } else if (d <= 2048) {
                profile.kind = static_cast<std::uint8_t>(NatKind::PdmPba);
            } else {
                profile.kind = static_cast<std::uint8_t>(NatKind::PdmRand);
            }
            profile.base = p;
        }
        spdlog::info("UdpReceiver: Wave1 profile {} (base {}:{} delta={} range={}..{})", nat_kind_name(profile.kind),
                     first_address, p, profile.delta, profile.minimum, profile.maximum);
        return true;
    }
    // One answer still counts as success: the caller gets the address and the profile of
    // confidence 1 set in the loop.
    if (answers == 1) {
        spdlog::warn("UdpReceiver: only one mapping sample from {}:{} - exact-only", first_address, p);
        return true;
    }
    public_address.clear();
    public_port = 0;
    profile = NatProfile{};
    return false;
}

}  // namespace tw
