/*
 * Builds cursor state and cursor image messages, seals them as media datagrams and sends them over
 * UDP to a port on the local host. An image is run-length coded, named by a hash of its content
 * and cut into fragments, each sealed as its own datagram. CursorSender holds the key, the socket
 * and the sequence counter; each datagram built takes a number, whether or not it is sent. open()
 * must succeed before sending can.
 */
#include "sim/agent/cursor_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tw::sim {
namespace {

constexpr std::size_t kFragmentData = 1100;
constexpr std::uint32_t kCursorKind = 3;

void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

bool same_pixel(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 4) == 0; }

}  // namespace

std::vector<std::uint8_t> rle_encode_rgba(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out;
    // Only whole pixels are coded; up to three spare bytes at the end are left out.
    const std::size_t pixels = rgba.size() / 4;
    std::size_t i = 0;
    while (i < pixels) {
        // A run of at least two equal pixels becomes one repeat item.
        std::size_t run = 1;
        while (i + run < pixels && run < 128 && same_pixel(&rgba[4 * i], &rgba[4 * (i + run)])) ++run;
        if (run >= 2) {
            // Runs stop at 128 pixels, so the length less one fits in seven bits. Pixels A A A B C
            // become 0x82 A, then 0x01 B C: 14 bytes instead of 20.
            out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
            out.insert(out.end(), rgba.begin() + 4 * i, rgba.begin() + 4 * i + 4);
            i += run;
            continue;
        }
        // Otherwise literal pixels up to the next run.
        std::size_t n = 1;
        // Stops in front of the next equal pair, so that the pair starts a repeat item. The bounds
        // test comes first because the last pixel has no neighbour to compare.
        while (i + n < pixels && n < 128 && !(i + n + 1 < pixels && same_pixel(&rgba[4 * (i + n)], &rgba[4 * (i + n + 1)])))
            ++n;
        out.push_back(static_cast<std::uint8_t>(n - 1));
        out.insert(out.end(), rgba.begin() + 4 * i, rgba.begin() + 4 * (i + n));
        i += n;
    }
    return out;
}

std::uint32_t cursor_image_id(const SimCursorImage& image) {
    std::uint32_t h = 0x811C9DC5u;
    auto byte = [&h](std::uint8_t b) {
        h ^= b;
        h *= 16777619u;
    };
    // Size and hot spot are hashed with the pixels, so the same picture with another hot spot is
    // hashed as different input.
    for (std::uint16_t v : {image.width, image.height, image.hot_x, image.hot_y}) {
        byte(static_cast<std::uint8_t>(v));
        byte(static_cast<std::uint8_t>(v >> 8));
    }
    for (auto b : image.rgba) byte(b);
    return h == 0 ? 1 : h;
}

std::vector<std::uint8_t> cursor_state_payload(bool visible, std::uint32_t shape_id, std::int32_t x, std::int32_t y,
                                               std::uint16_t screen_w, std::uint16_t screen_h) {
    std::vector<std::uint8_t> p{1, 1, static_cast<std::uint8_t>(visible ? 1 : 0), 0};
    put32(p, shape_id);
    // Negative positions keep their two's complement bits: -1 goes out as four 0xFF bytes.
    put32(p, static_cast<std::uint32_t>(x));
    put32(p, static_cast<std::uint32_t>(y));
    put16(p, screen_w);
    put16(p, screen_h);
    return p;
}

std::vector<std::vector<std::uint8_t>> cursor_shape_payloads(std::uint32_t shape_id, const SimCursorImage& image,
                                                             const std::vector<std::uint8_t>& encoded) {
    std::vector<std::vector<std::uint8_t>> out;
    const std::size_t total = encoded.size();
    // Rounds up: 2500 bytes make three fragments of 1100, 1100 and 300. Empty input makes none.
    const std::size_t count = (total + kFragmentData - 1) / kFragmentData;
    for (std::size_t index = 0; index < count; ++index) {
        const std::size_t offset = index * kFragmentData;
        const std::size_t n = std::min(total - offset, kFragmentData);
        // Index and count get one byte each, which holds for up to 255 fragments, or 280500
        // encoded bytes.
        std::vector<std::uint8_t> p{1, 2, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(count)};
        put32(p, shape_id);
        put16(p, image.width);
        put16(p, image.height);
        put16(p, image.hot_x);
        put16(p, image.hot_y);
        put32(p, static_cast<std::uint32_t>(total));
        put32(p, static_cast<std::uint32_t>(offset));
        p.insert(p.end(), encoded.begin() + static_cast<std::ptrdiff_t>(offset),
                 encoded.begin() + static_cast<std::ptrdiff_t>(offset + n));
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::uint8_t> seal_cursor_datagram(const std::array<std::uint8_t, 32>& key, std::uint32_t sequence,
                                               const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> d;
    put32(d, kCursorKind);
    put32(d, sequence);
    put16(d, 0);  // packet index
    put16(d, 1);  // packet count
    d.push_back(0);  // flags: first nonce domain
    d.push_back(0);  // repair symbol id
    // The fields above fill 14 bytes; zeros pad the header to its fixed 22.
    d.resize(22, 0);
    std::uint8_t nonce[12] = {};
    // The nonce is the header's first ten bytes (kind, sequence, packet index) and two zeros. Kind
    // and index are fixed here, so only the sequence sets it apart: one key must not seal two
    // different payloads under the same sequence.
    std::memcpy(nonce, d.data(), 10);
    // Resized before the call, because growing the vector could move the header that the call
    // reads and the space it writes to.
    d.resize(22 + payload.size() + 16);
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(d.data() + 22, &n, payload.data(), payload.size(), d.data(), 22,
                                              nullptr, nonce, key.data());
    d.resize(22 + n);
    return d;
}

CursorSender::CursorSender(const std::array<std::uint8_t, 32>& video_key) : key_(video_key) {
    if (sodium_init() < 0) std::abort();
}

CursorSender::~CursorSender() {
    if (fd_ >= 0) ::close(fd_);
}

bool CursorSender::open(std::uint16_t target_port) {
    // The socket is not bound, so the system picks its local port at the first send.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    target_port_ = target_port;
    return fd_ >= 0;
}

std::vector<std::uint8_t> CursorSender::state_datagram(bool visible, std::uint32_t shape_id, std::int32_t x,
                                                       std::int32_t y, std::uint16_t screen_w,
                                                       std::uint16_t screen_h) {
    return seal_cursor_datagram(key_, sequence_++, cursor_state_payload(visible, shape_id, x, y, screen_w, screen_h));
}

std::vector<std::vector<std::uint8_t>> CursorSender::shape_datagrams(const SimCursorImage& image) {
    std::vector<std::vector<std::uint8_t>> out;
    // The fragments share the image's id but take a sequence number each, so each gets its own
    // nonce.
    for (const auto& p : cursor_shape_payloads(cursor_image_id(image), image, rle_encode_rgba(image.rgba)))
        out.push_back(seal_cursor_datagram(key_, sequence_++, p));
    return out;
}

bool CursorSender::send(const std::vector<std::uint8_t>& datagram) {
    if (fd_ < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(target_port_);
    // True means that the system took the whole datagram, not that it was received.
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
}

bool CursorSender::send_state(bool visible, std::uint32_t shape_id, std::int32_t x, std::int32_t y,
                              std::uint16_t screen_w, std::uint16_t screen_h) {
    return send(state_datagram(visible, shape_id, x, y, screen_w, screen_h));
}

bool CursorSender::send_shape(const SimCursorImage& image) {
    bool ok = true;
    // send() stands left of "&&" so that the remaining fragments still go out after one has
    // failed.
    for (const auto& d : shape_datagrams(image)) ok = send(d) && ok;
    return ok;
}

}  // namespace tw::sim
