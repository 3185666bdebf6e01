/*
 * Turns STUN bytes into a Msg and back. read_message checks the header and lists the attributes as
 * offsets into the caller's buffer, so that buffer has to outlive the Msg; get, text,
 * decode_xor_v4 and integrity_ok then read values through those offsets. Writer goes the other
 * way: it appends to one growing buffer, and done fills in the final length. Attributes go out in
 * the order of the calls, so integrity has to follow whatever it is to cover. md5_key makes the
 * key for both integrity and integrity_ok, and an empty key stands for failure.
 */
#pragma once
// STUN and TURN messages for the simulators (RFC 5389, RFC 5766), written from
// the RFCs apart from the engine's own STUN code: reading a message into its
// attributes, writing one (with MESSAGE-INTEGRITY under a long-term key), and
// the IPv4 address forms. The TURN server simulator and the agent simulator's
// own allocation share it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tw::sim::stun {

constexpr std::uint32_t kCookie = 0x2112A442;

// Methods and attributes (RFC 5389 section 18, RFC 5766 sections 13 and 14).
enum : std::uint16_t {
    kBinding = 0x001, kAllocate = 0x003, kRefresh = 0x004, kSend = 0x006, kData = 0x007,
    kCreatePermission = 0x008, kChannelBind = 0x009,
};
enum : std::uint16_t {
    kAttrMapped = 0x0001, kAttrUsername = 0x0006, kAttrIntegrity = 0x0008, kAttrErrorCode = 0x0009,
    kAttrChannel = 0x000C, kAttrLifetime = 0x000D, kAttrXorPeer = 0x0012, kAttrData = 0x0013,
    kAttrRealm = 0x0014, kAttrNonce = 0x0015, kAttrXorRelayed = 0x0016, kAttrTransport = 0x0019,
    kAttrXorMapped = 0x0020,
};

struct Attr {
    std::uint16_t type;
    // Counted from Msg::base and past the 4-byte attribute header, which is why integrity_ok steps
    // back 4.
    std::size_t offset;  // of the value
    // The value's own length, without its padding.
    std::uint16_t length;
};

// A message as read: its method, class, transaction id and attributes.
struct Msg {
    std::uint16_t method = 0;
    std::uint8_t cls = 0;
    std::uint8_t tid[12] = {};
    std::vector<Attr> attrs;
    const std::uint8_t* base = nullptr;
    // Header plus body as the length field gives it; bytes after the message in the datagram are
    // not counted.
    std::size_t size = 0;

    // The first attribute wins when a type is repeated. The pointer goes into attrs, so it lasts
    // only while that vector is left alone; null means absent.
    const Attr* get(std::uint16_t t) const {
        for (const Attr& a : attrs)
            if (a.type == t) return &a;
        return nullptr;
    }
    // An absent attribute and one with an empty value both give an empty string.
    std::string text(const Attr* a) const {
        return a ? std::string(reinterpret_cast<const char*>(base + a->offset), a->length) : std::string();
    }
};

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(be16(p)) << 16 | be16(p + 2); }

// Expects a fresh m, since attributes are appended and not replaced. After false, m may be partly
// filled and is not to be used.
inline bool read_message(const std::uint8_t* p, std::size_t n, Msg& m) {
    if (n < 20 || (p[0] & 0xC0) != 0 || be32(p + 4) != kCookie) return false;
    const std::size_t len = be16(p + 2);
    // The datagram may be longer than the message but not shorter. The multiple of 4 matters to
    // the loop below: off moves in steps of 4 too, so it ends exactly at 20 + len.
    if (len % 4 != 0 || 20 + len > n) return false;
    // 0x0113, for example, splits into method 0x003 and class 3, an Allocate error response.
    const std::uint16_t type = be16(p);
    // Method bits M0-M3, M4-M6, M7-M11 around the class bits C0 (bit 4) and C1 (bit 8).
    m.method = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    m.cls = static_cast<std::uint8_t>(((type & 0x0010) >> 4) | ((type & 0x0100) >> 7));
    std::memcpy(m.tid, p + 8, 12);
    m.base = p;
    m.size = 20 + len;
    for (std::size_t off = 20; off + 4 <= 20 + len;) {
        const std::uint16_t t = be16(p + off);
        const std::uint16_t l = be16(p + off + 2);
        // Testing the unpadded length is enough: the end lies on a multiple of 4, so a value that
        // fits leaves room for its padding.
        if (off + 4 + l > 20 + len) return false;
        m.attrs.push_back({t, off + 4, l});
        // A value of 5 bytes moves off by 4 + 8 = 12.
        off += 4 + ((l + 3u) / 4u) * 4u;
    }
    return true;
}

class Writer {
public:
    Writer(std::uint16_t method, std::uint8_t cls, const std::uint8_t tid[12]) {
        // The inverse of the split in read_message: method 0x003 with class 2 gives 0x0103.
        const std::uint16_t type = static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                                              ((method & 0x0F80) << 2) | ((cls & 1) << 4) |
                                                              ((cls & 2) << 7));
        u16(type);
        // Holds the place of the length at bytes 2 and 3, which set_length overwrites.
        u16(0);
        u16(static_cast<std::uint16_t>(kCookie >> 16));
        u16(static_cast<std::uint16_t>(kCookie));
        b_.insert(b_.end(), tid, tid + 12);
    }
    // The length field gets n without padding. Zeros then bring the whole buffer to a multiple of
    // 4, which aligns the attribute because the header is 20 bytes.
    void attr(std::uint16_t type, const void* v, std::size_t n) {
        u16(type);
        u16(static_cast<std::uint16_t>(n));
        const auto* p = static_cast<const std::uint8_t*>(v);
        b_.insert(b_.end(), p, p + n);
        while (b_.size() % 4) b_.push_back(0);
    }
    void attr_u32(std::uint16_t type, std::uint32_t v) {
        const std::uint8_t x[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
        attr(type, x, 4);
    }
    void xor_address(std::uint16_t type, const sockaddr_in& a) {
        std::uint8_t v[8] = {0, 1};
        const std::uint16_t port = static_cast<std::uint16_t>(ntohs(a.sin_port) ^ (kCookie >> 16));
        v[2] = static_cast<std::uint8_t>(port >> 8);
        v[3] = static_cast<std::uint8_t>(port);
        const std::uint32_t ip = ntohl(a.sin_addr.s_addr) ^ kCookie;
        for (int i = 0; i < 4; ++i) v[4 + i] = static_cast<std::uint8_t>(ip >> (24 - 8 * i));
        attr(type, v, 8);
    }
    void plain_address(std::uint16_t type, const sockaddr_in& a) {
        std::uint8_t v[8] = {0, 1};
        v[2] = static_cast<std::uint8_t>(ntohs(a.sin_port) >> 8);
        v[3] = static_cast<std::uint8_t>(ntohs(a.sin_port));
        // s_addr is in network order already, so it is copied as it stands.
        std::memcpy(v + 4, &a.sin_addr.s_addr, 4);
        attr(type, v, 8);
    }
    // The code travels as hundreds and remainder: 438 becomes 4 and 38.
    void error(int code, const std::string& reason) {
        std::vector<std::uint8_t> v = {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
        v.insert(v.end(), reason.begin(), reason.end());
        attr(kAttrErrorCode, v.data(), v.size());
    }
    // MESSAGE-INTEGRITY over the message with the length counting it; false,
    // with nothing written, when libcrypto refuses the HMAC.
    [[nodiscard]] bool integrity(const std::vector<std::uint8_t>& key) {
        // The 24 bytes are the attribute still to come, a 4-byte header and a 20-byte MAC. The
        // receiver hashes with that length, so it has to be in place before the HMAC runs.
        set_length(b_.size() - 20 + 24);
        unsigned int n = 0;
        std::uint8_t mac[EVP_MAX_MD_SIZE];
        if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), b_.data(), b_.size(), mac, &n) == nullptr ||
            n != 20) {
            return false;
        }
        attr(kAttrIntegrity, mac, 20);
        return true;
    }
    // A MESSAGE-INTEGRITY of 20 zero bytes, as a relay that does not hold the
    // key would forge it.
    void zero_integrity() {
        const std::uint8_t zeros[20] = {};
        attr(kAttrIntegrity, zeros, 20);
    }
    std::vector<std::uint8_t> done() {
        // Set afresh, since integrity changes the length even when it fails and attributes may
        // have been added after it.
        set_length(b_.size() - 20);
        return b_;
    }

private:
    void u16(std::uint16_t v) {
        b_.push_back(static_cast<std::uint8_t>(v >> 8));
        b_.push_back(static_cast<std::uint8_t>(v));
    }
    void set_length(std::size_t n) {
        b_[2] = static_cast<std::uint8_t>(n >> 8);
        b_[3] = static_cast<std::uint8_t>(n);
    }
    std::vector<std::uint8_t> b_;
};

inline bool decode_xor_v4(const Msg& m, const Attr* a, sockaddr_in& out) {
    // Byte 1 of the value is the family, 1 for IPv4. A null a is accepted, so the result of get
    // can be passed straight in; out stays untouched on false.
    if (a == nullptr || a->length < 8 || m.base[a->offset + 1] != 1) return false;
    const std::uint8_t* v = m.base + a->offset;
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(be16(v + 2) ^ (kCookie >> 16)));
    out.sin_addr.s_addr = htonl(be32(v + 4) ^ kCookie);
    return true;
}

inline std::string ip_text(const sockaddr_in& a) {
    char t[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
    return t;
}

inline std::string endpoint(const sockaddr_in& a) { return ip_text(a) + ":" + std::to_string(ntohs(a.sin_port)); }

// Binds to a system-chosen port and reports it in bound. The socket is non-blocking and the caller
// closes it; -1 means nothing was left open.
inline int open_udp(const std::string& address, sockaddr_in& bound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return fd;
}

// The long-term key; empty when libcrypto refuses MD5.
inline std::vector<std::uint8_t> md5_key(const std::string& user, const std::string& realm, const std::string& password) {
    const std::string s = user + ":" + realm + ":" + password;
    std::vector<std::uint8_t> key(16);
    unsigned int n = 0;
    if (EVP_Digest(s.data(), s.size(), key.data(), &n, EVP_md5(), nullptr) != 1 || n != 16) return {};
    return key;
}

// False without a key or when libcrypto refuses the HMAC.
inline bool integrity_ok(const Msg& m, const Attr* mi, const std::vector<std::uint8_t>& key) {
    if (mi == nullptr || mi->length != 20 || key.empty()) return false;
    // Only the bytes before the attribute are hashed. With its header at byte 60, those 60 bytes
    // go in, and the length in the copy says 60 - 20 + 24 = 64, as it does in Writer::integrity.
    const std::size_t header_at = mi->offset - 4;
    std::vector<std::uint8_t> copy(m.base, m.base + header_at);
    const std::size_t len = header_at - 20 + 24;
    copy[2] = static_cast<std::uint8_t>(len >> 8);
    copy[3] = static_cast<std::uint8_t>(len);
    unsigned int n = 0;
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), copy.data(), copy.size(), mac, &n) == nullptr ||
        n != 20) {
        return false;
    }
    return std::memcmp(mac, m.base + mi->offset, 20) == 0;
}

}  // namespace tw::sim::stun
