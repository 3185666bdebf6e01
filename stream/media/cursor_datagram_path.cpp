/*
 * Screens datagrams by length and header, decrypts them into a stack buffer and passes the
 * plaintext to the feed under the header's frame id. Each call to on_datagram raises exactly one
 * of the four counters. The decryption pointer is tested outside the lock, so it has to be in
 * place before datagrams arrive.
 */
#include "media/cursor_datagram_path.h"

#include <spdlog/spdlog.h>

#include "transport/media_header.h"

namespace tw {
namespace {
// Only the first few authentication failures are logged.
constexpr std::uint64_t kLoggedAuthFailures = 3;
}  // namespace

CursorDatagramPath::CursorDatagramPath(CursorFeed& feed) : feed_(feed) {}

void CursorDatagramPath::set_decryption(std::unique_ptr<Decryption> decryption) {
    decryption_ = std::move(decryption);
}

void CursorDatagramPath::on_datagram(const std::uint8_t* data, std::size_t length) {
    MediaHeader header;
    if (decryption_ == nullptr || length <= kMediaMinDatagram || !parse_media_header(data, length, header)) {
        ignored_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::size_t ciphertext_length = length - kMediaHeaderSize;
    // A datagram of 1162 bytes leaves 1140 after the header and just fits; one of 1163 is dropped.
    if (ciphertext_length > kCursorOpenCapacity) {
        oversized_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::uint8_t plain[kCursorOpenCapacity];
    std::size_t plain_length = 0;
    bool opened = false;
    {
        // The lock covers only the decryption; the feed takes its own mutex later.
        std::lock_guard<std::mutex> lock(mutex_);
        opened = decryption_->decrypt(data, data + kMediaHeaderSize, ciphertext_length, plain, sizeof plain,
                                      &plain_length);
    }
    if (!opened) {
        // fetch_add returns the old count, so adding 1 gives this failure's own number even when
        // threads fail together.
        const auto n = auth_failures_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= kLoggedAuthFailures) spdlog::warn("Launcher: a cursor datagram failed authentication ({} B)", length);
        return;
    }
    opened_.fetch_add(1, std::memory_order_relaxed);
    feed_.on_datagram(header.frame_id, plain, plain_length);
}

CursorPathCounters CursorDatagramPath::counters() const {
    return CursorPathCounters{opened_.load(std::memory_order_relaxed), auth_failures_.load(std::memory_order_relaxed),
                              ignored_.load(std::memory_order_relaxed), oversized_.load(std::memory_order_relaxed)};
}

}  // namespace tw
