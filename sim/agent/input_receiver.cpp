/*
 * Receives sealed input datagrams over loopback UDP, decrypts them and keeps the decoded events
 * for callers to inspect. start() binds the socket and launches run(), which polls and passes each
 * datagram it reads to accept(); callers may also use accept() directly from another thread.
 * Opened events go through decode_input_record() into events_, which mutex_ guards, while failures
 * only raise the atomic rejected_. stop() ends the thread before it closes the socket.
 */
#include "sim/agent/input_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tw::sim {
namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Starts at the highest byte, so p[0] ends up lowest: bytes 01 02 followed by six zeros give
// 0x0201.
std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Needs 28 readable bytes at p. Fields that the record's type does not use keep the values they
// had in r, and an unknown type fills just the raw copy and the common fields.
void decode_input_record(const std::uint8_t* p, ReceivedInput& r) {
    std::memcpy(r.plain.data(), p, 28);
    r.version = p[0];
    r.type = p[1];
    r.sequence = le16(p + 2);
    r.time_us = le64(p + 4);
    switch (r.type) {
        case 0:  // relative move
            r.dx = static_cast<std::int16_t>(le16(p + 12));
            r.dy = static_cast<std::int16_t>(le16(p + 14));
            r.buttons = p[16];
            break;
        case 1:  // buttons
            r.buttons = p[16];
            break;
        case 2:  // wheel
            r.wheel = static_cast<std::int16_t>(le16(p + 14));
            break;
        case 3:  // key down
        case 4:  // key up
            r.virtual_key = le16(p + 12);
            r.scan = p[14];
            r.key_flags = p[15];
            break;
        case 8:  // link statistics
            r.loss_x100 = le16(p + 12);
            r.rtt_ms = le16(p + 14);
            r.fps_x10 = le16(p + 16);
            r.jitter_x10 = le16(p + 18);
            r.frames_given_up = le32(p + 20);
            r.awaiting_keyframe = le32(p + 24);
            break;
        case 9:  // absolute pointer
            r.x = le16(p + 12);
            r.y = le16(p + 14);
            r.buttons = p[16];
            break;
        case 10:  // cursor feedback
            r.drawing = p[12];
            r.requested_shape = le32(p + 16);
            break;
        default:
            break;
    }
}

InputReceiver::InputReceiver(const std::array<std::uint8_t, 32>& key) : key_(key) {
    // A negative result is the failure; 1 means an earlier call already initialised the library.
    if (sodium_init() < 0) std::abort();
}

InputReceiver::~InputReceiver() { stop(); }

bool InputReceiver::start() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    port_ = ntohs(addr.sin_port);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void InputReceiver::stop() {
    stop_ = true;
    // Joined before the close, so run() never polls a descriptor that is closed or reused. A
    // repeated call, such as the destructor's after an explicit stop(), finds no thread to join
    // and fd_ at -1.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void InputReceiver::run() {
    // Larger than the 56 bytes expected: recvfrom cuts a longer datagram to the buffer, and a
    // 56-byte buffer would make it look the right length.
    std::uint8_t buf[2048];
    while (!stop_) {
        pollfd pfd{fd_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stop_ when no traffic arrives.
        if (::poll(&pfd, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        accept(buf, static_cast<std::size_t>(n), text);
    }
}

bool InputReceiver::accept(const std::uint8_t* data, std::size_t length, const std::string& from_address) {
    // 56 bytes are the 12-byte nonce, the 28-byte record and the 16-byte authentication tag; the
    // last two make up the 44 bytes decrypted below.
    if (data == nullptr || length != 56) {
        ++rejected_;
        return false;
    }
    // Nonce in clear: sequence (2), time (8), two zero bytes.
    const std::uint8_t* nonce = data;
    std::uint8_t plain[28];
    unsigned long long plain_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain, &plain_len, nullptr, data + 12, 44, nullptr, 0, nonce,
                                                  key_.data()) != 0 ||
        plain_len != 28) {
        ++rejected_;
        return false;
    }
    ReceivedInput r;
    r.from_address = from_address;
    std::memcpy(r.datagram.data(), data, 56);
    // Kept beside the record's own sequence and time without comparing them, so a caller can check
    // that they agree.
    r.nonce_sequence = le16(nonce);
    r.nonce_time = le64(nonce + 2);
    decode_input_record(plain, r);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(r);
    }
    cv_.notify_all();
    return true;
}

std::vector<ReceivedInput> InputReceiver::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::size_t InputReceiver::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

bool InputReceiver::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once when n events are already there. clear() empties the list, so n counts from
    // the last clear.
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

void InputReceiver::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

}  // namespace tw::sim
