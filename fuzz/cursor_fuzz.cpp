// Feeds arbitrary bytes to the cursor path as a run of datagrams: each
// record is a 4-byte sequence, a 2-byte length and that many payload bytes.
// Payloads go straight to the feed (as if opened), and whole records also
// through the opening path, which must drop what it cannot authenticate.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <spdlog/spdlog.h>

#include "media/cursor_datagram_path.h"
#include "media/cursor_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t kKey[32] = {1, 2, 3};
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    tw::CursorFeed feed;
    tw::CursorDatagramPath path(feed);
    auto d = tw::make_decryption();
    d->set_key(kKey, sizeof kKey);
    path.set_decryption(std::move(d));

    std::size_t pos = 0;
    while (size - pos >= 6) {
        const std::uint32_t seq = static_cast<std::uint32_t>(data[pos]) | (static_cast<std::uint32_t>(data[pos + 1]) << 8) |
                                  (static_cast<std::uint32_t>(data[pos + 2]) << 16) |
                                  (static_cast<std::uint32_t>(data[pos + 3]) << 24);
        std::size_t n = static_cast<std::size_t>(data[pos + 4]) | (static_cast<std::size_t>(data[pos + 5]) << 8);
        pos += 6;
        if (n > size - pos) n = size - pos;
        feed.on_datagram(seq, data + pos, n);
        path.on_datagram(data + pos, n);
        pos += n;
    }
    tw::CursorFeedTake take;
    feed.take(take);
    for (const auto& s : take.shapes) {
        if (!tw::cursor_shape_valid(s)) __builtin_trap();
    }
    return 0;
}
