/*
 * Checks the lossy link, the datagram sealing and the probe exchange, the last over real loopback
 * sockets. Expected frames, headers and nonces are built here by hand, so the peer is compared
 * with an independent reading of the format. In the socket tests the peer must learn the client
 * from a probe before media can reach it.
 */
#include "sim/agent/media_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace tw::sim {
namespace {

// Bytes count up from seed * 3, so key_of(1) is 3, 4, 5 and onward. Different small seeds
// therefore also give different 8-byte tokens.
std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 3 + i);
    return k;
}

// A plain loopback socket playing the other end. The address is bound with port 0, and
// getsockname() then tells which port was assigned.
struct Client {
    Client() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Client() { ::close(fd); }
    void send(std::uint16_t to, const std::vector<std::uint8_t>& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next datagram within the time-out, or nothing.
    std::vector<std::uint8_t> recv(int timeout_ms, std::uint16_t* from_port = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        // A time-out gives an empty vector, which is how the tests assert that nothing was sent.
        if (::poll(&p, 1, timeout_ms) <= 0) return {};
        std::vector<std::uint8_t> b(2048);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const auto n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (from_port) *from_port = ntohs(a.sin_port);
        b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return b;
    }
    int fd;
    std::uint16_t port;
};

// magic must have at least four characters; exactly four are copied, without the terminator.
std::vector<std::uint8_t> frame(const char* magic, const std::array<std::uint8_t, 32>& key) {
    std::vector<std::uint8_t> f(12);
    std::memcpy(f.data(), magic, 4);
    std::memcpy(f.data() + 4, key.data(), 8);
    return f;
}

TEST(ImpairedLink, SeededLossDuplicationAndReorderingAreRepeatable) {
    LinkImpairment imp;
    imp.loss = 0.1;
    imp.duplicate = 0.1;
    imp.reorder = 0.1;
    imp.seed = 42;
    auto run = [&] {
        ImpairedLink link(imp);
        std::vector<std::uint8_t> order;
        for (int i = 0; i < 2000; ++i) {
            for (auto& d : link.push({static_cast<std::uint8_t>(i % 251)})) order.push_back(d[0]);
        }
        // Without this flush a datagram still held at the end would be missing and the size check
        // below could fail.
        for (auto& d : link.flush()) order.push_back(d[0]);
        return std::make_tuple(order, link.dropped(), link.duplicated(), link.reordered());
    };
    const auto a = run(), b = run();
    EXPECT_EQ(a, b);
    const auto dropped = std::get<1>(a), dup = std::get<2>(a), reo = std::get<3>(a);
    // About 200 of 2000 are expected to drop, with a standard deviation near 13, so the bounds are
    // wide. Duplicates are drawn only for the roughly 1800 survivors, about 180.
    EXPECT_GT(dropped, 120u);
    EXPECT_LT(dropped, 280u);
    EXPECT_GT(dup, 100u);
    EXPECT_GT(reo, 100u);
    // Each survivor comes out once and each duplicate once more; reordering changes no count.
    EXPECT_EQ(std::get<0>(a).size(), 2000 - dropped + dup);
}

TEST(ImpairedLink, ReorderSwapsWithTheNextDatagram) {
    LinkImpairment imp;
    imp.reorder = 1.0;
    // Draws lie in [0, 1), so a probability of 1.0 always holds and the default 0.0 never drops or
    // duplicates.
    ImpairedLink link(imp);
    EXPECT_TRUE(link.push({1}).empty());
    const auto out = link.push({2});  // held again? no: one is held at a time
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][0], 2);
    EXPECT_EQ(out[1][0], 1);
}

TEST(SealMedia, HeaderLayoutAndIndependentOpen) {
    const auto key = key_of(1);
    MediaFields f;
    f.kind = 2;
    f.frame_id = 0x01020304;
    f.packet_index = 1;
    f.packet_count = 4;
    f.flags = 0x20;
    f.repair_symbol_id = 9;
    f.opaque = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<std::uint8_t> payload = {10, 20, 30};
    const auto d = seal_media_datagram(key, f, payload);
    ASSERT_EQ(d.size(), 22u + 3 + 16);
    const std::uint8_t want[22] = {2, 0, 0, 0, 4, 3, 2, 1, 1, 0, 4, 0, 0x20, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(d.data(), want, 22), 0);
    // The first ten bytes repeat the header up to packet_index. The last two are the domain tag,
    // present because flags has 0x20.
    std::uint8_t nonce[12] = {2, 0, 0, 0, 4, 3, 2, 1, 1, 0, 0x5A, 0xA5};
    std::uint8_t out[3];
    unsigned long long n = 0;
    // Opening succeeds only if the 22 header bytes were authenticated as associated data.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(out, &n, nullptr, d.data() + 22, d.size() - 22, d.data(), 22,
                                                        nonce, key.data()),
              0);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), payload);
}

TEST(MediaPeer, EchoesOnlyTokenProbesAndLearnsTheClient) {
    const auto key = key_of(2);
    MediaPeer peer;
    MediaPeerOptions o;
    o.key = key;
    ASSERT_TRUE(peer.start(o));
    Client c;
    auto wrong = frame("TWP1", key);
    // Flips one bit in the last token byte; the magic stays valid, so only the token can cause the
    // silence.
    wrong[11] ^= 1;
    c.send(peer.port(), wrong);
    EXPECT_TRUE(c.recv(100).empty()) << "a probe with a wrong token must not be echoed";
    c.send(peer.port(), frame("TWP1", key));
    EXPECT_EQ(c.recv(1000), frame("TWP1", key));
    c.send(peer.port(), frame("TWP2", key));
    EXPECT_EQ(c.recv(1000), frame("TWP2", key));
    std::string addr;
    std::uint16_t port = 0;
    // The peer stores the client before it echoes, so the address is already there once an echo
    // has arrived.
    ASSERT_TRUE(peer.client(addr, port));
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(peer.count("TWP1", false), 1u);

    MediaFields f;
    f.frame_id = 7;
    ASSERT_TRUE(peer.send_media(f, {1, 2, 3}));
    EXPECT_EQ(c.recv(1000).size(), 22u + 3 + 16);

    peer.set_echo_probes(false);
    c.send(peer.port(), frame("TWP1", key));
    // The first valid "TWP1" is still in the log, hence 2. Waiting for it proves the probe
    // arrived, so the silence that follows comes from the switch and not from a lost datagram.
    EXPECT_TRUE(peer.wait_count("TWP1", 2, std::chrono::milliseconds(1000)));
    EXPECT_TRUE(c.recv(100).empty());
}

TEST(MediaPeer, EchoFromAnotherPortAndFallbackProbes) {
    const auto key = key_of(3);
    MediaPeer peer;
    MediaPeerOptions o;
    o.key = key;
    o.echo_from_other_port = true;
    ASSERT_TRUE(peer.start(o));
    Client c;
    c.send(peer.port(), frame("TWP1", key));
    std::uint16_t from = 0;
    EXPECT_EQ(c.recv(1000, &from), frame("TWP1", key));
    EXPECT_EQ(from, peer.other_port());
    // No probe from the client triggers this one; it must still leave from the second socket.
    peer.probe_sources("127.0.0.1", {c.port});
    EXPECT_EQ(c.recv(1000, &from), frame("TWP1", key));
    EXPECT_EQ(from, peer.other_port());
}

}  // namespace
}  // namespace tw::sim
