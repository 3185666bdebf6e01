#pragma once
// The cursor branch of the video socket's demultiplexer: opens a cursor
// datagram (media kind 3) with the cursor Decryption and hands the payload and
// its sequence (the header's frame id) to the CursorFeed. Runs on any network
// thread and on the TURN worker; openings are serialised by one mutex.
//
// Datagrams it cannot use are dropped and counted: too short to carry a
// payload, larger than the 1140-byte opening buffer, failing authentication,
// or arriving on a session without the client cursor.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "media/cursor_feed.h"
#include "transport/decryption.h"

namespace tw {

inline constexpr std::size_t kCursorOpenCapacity = 1140;

struct CursorPathCounters {
    std::uint64_t opened = 0;         // handed to the feed
    std::uint64_t auth_failures = 0;  // forged or damaged
    std::uint64_t ignored = 0;        // no cursor decryption, or 38 bytes and fewer
    std::uint64_t oversized = 0;      // more ciphertext than the opening buffer holds
};

class CursorDatagramPath {
public:
    explicit CursorDatagramPath(CursorFeed& feed);

    // The session's cursor decryption (keyed with the video key); null when
    // the session runs without the client cursor, and cursor datagrams are
    // then ignored. Set before the sockets receive.
    void set_decryption(std::unique_ptr<Decryption> decryption);
    bool enabled() const { return decryption_ != nullptr; }

    // A whole datagram of kind 3, header included.
    void on_datagram(const std::uint8_t* data, std::size_t length);

    CursorPathCounters counters() const;

private:
    CursorFeed& feed_;
    std::unique_ptr<Decryption> decryption_;
    std::mutex mutex_;  // one opening at a time
    std::atomic<std::uint64_t> opened_{0};
    std::atomic<std::uint64_t> auth_failures_{0};
    std::atomic<std::uint64_t> ignored_{0};
    std::atomic<std::uint64_t> oversized_{0};
};

}  // namespace tw
