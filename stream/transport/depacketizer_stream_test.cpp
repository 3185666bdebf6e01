// Whole streams through the reassembly: seeded loss, duplication and
// reordering, pushed from four threads at once (run under ThreadSanitizer),
// and a paced stream with unrecoverable losses and the keyframe chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "testing/depacketizer_test_support.h"
#include "testing/fountain_need.h"
#include "transport/depacketizer.h"
#include "testing/media_test_support.h"

namespace tw {
namespace {

using testing::DepacketizerHarness;
using testing::frame_bytes;

struct StreamFrame {
    std::uint32_t id = 0;
    bool key = false;
    std::size_t packets = 0;
    std::vector<std::uint8_t> bytes;
};

struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::uint32_t frame = 0;
};

std::vector<StreamFrame> make_frames(std::mt19937& rng, std::uint32_t count, std::uint32_t key_interval) {
    std::vector<StreamFrame> frames;
    for (std::uint32_t id = 0; id < count; ++id) {
        StreamFrame f;
        f.id = id;
        f.key = id % key_interval == 0;
        f.packets = f.key ? 40 + rng() % 60 : 1 + rng() % 24;
        const std::size_t size = (f.packets - 1) * 1162 + 1 + rng() % 1162;
        f.bytes = frame_bytes(id, size);
        frames.push_back(std::move(f));
    }
    return frames;
}

// The agent's datagrams of one frame after seeded loss: data packets lost at
// 6 %, parity lost at 10 %, one fountain symbol lost at 20 %; at least two
// fountain symbols more than the lost data packets always arrive. (A fountain
// code may need more than K blocks; the Wirehair library rarely needs more
// than K + 2, and a solve that fails is retried as further symbols arrive.)
std::vector<Datagram> lossy_datagrams(DepacketizerHarness& h, std::mt19937& rng, const StreamFrame& f, bool lossless,
                                      bool* lost_data) {
    const std::uint32_t symbols = f.packets >= 2 ? static_cast<std::uint32_t>(f.packets / 5) + 3 : 0;
    const auto packets = sim::packetize_video_frame(f.id, f.bytes, f.key, {true, symbols});
    std::uniform_real_distribution<double> u(0, 1);
    std::uint32_t data_lost = 0;
    bool symbol_dropped = false;
    std::vector<Datagram> out;
    for (const auto& p : packets) {
        if (!lossless && f.packets >= 2) {
            if (!p.video_repair() && data_lost + 4 <= symbols && u(rng) < 0.06) {
                ++data_lost;
                continue;
            }
            if (p.video_repair() && (p.symbol_id & 0x80) && u(rng) < 0.10) continue;
            if (p.video_repair() && !(p.symbol_id & 0x80) && !symbol_dropped && u(rng) < 0.20) {
                symbol_dropped = true;  // data_lost <= symbols - 3 keeps two spare
                continue;
            }
        }
        out.push_back({h.seal(p), f.id});
    }
    *lost_data = data_lost > 0;
    return out;
}

// Delivered bytes are the frame, or (when its last packet was rebuilt before
// its length was known) the frame followed by zeros up to whole packets.
::testing::AssertionResult same_frame(const std::vector<std::uint8_t>& got, const StreamFrame& f) {
    if (got == f.bytes) return ::testing::AssertionSuccess();
    if (got.size() != f.packets * 1162 || !std::equal(f.bytes.begin(), f.bytes.end(), got.begin()) ||
        !std::all_of(got.begin() + static_cast<std::ptrdiff_t>(f.bytes.size()), got.end(),
                     [](std::uint8_t b) { return b == 0; }))
        return ::testing::AssertionFailure() << "frame " << f.id << " differs (" << got.size() << " bytes, want "
                                             << f.bytes.size() << ")";
    return ::testing::AssertionSuccess();
}

TEST(DepacketizerStream, FourThreadsWithLossDuplicationAndReorderingDeliverEveryFrameInOrder) {
    TW_NEED_FOUNTAIN();
    DepacketizerHarness h;
    std::mt19937 rng(20240611);
    const std::uint32_t n = 600;
    const auto frames = make_frames(rng, n, 120);

    std::vector<Datagram> first;  // frame 0 goes first, whole: it starts the chain
    std::vector<Datagram> stream;
    std::uint32_t frames_with_loss = 0;
    std::uint64_t total_packets = 0;
    for (const auto& f : frames) {
        bool lost = false;
        auto d = lossy_datagrams(h, rng, f, f.id == 0, &lost);
        frames_with_loss += lost;
        total_packets += f.packets;
        auto& into = f.id == 0 ? first : stream;
        into.insert(into.end(), d.begin(), d.end());
    }
    // Reordering within windows of 10 datagrams.
    for (std::size_t i = 0; i < stream.size(); i += 10)
        std::shuffle(stream.begin() + static_cast<std::ptrdiff_t>(i),
                     stream.begin() + static_cast<std::ptrdiff_t>(std::min(i + 10, stream.size())), rng);
    // Duplicates 1 to 30 places later; forged and malformed datagrams in between.
    std::vector<Datagram> noisy;
    std::vector<std::pair<std::size_t, Datagram>> later;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        noisy.push_back(stream[i]);
        if (rng() % 100 < 3) later.push_back({i + 1 + rng() % 30, stream[i]});
        for (auto it = later.begin(); it != later.end();)
            if (it->first == i) {
                noisy.push_back(it->second);
                it = later.erase(it);
            } else {
                ++it;
            }
    }
    const std::size_t forged = 5, malformed = 7;
    for (std::size_t i = 0; i < forged; ++i) {
        Datagram d = stream[rng() % stream.size()];
        d.bytes[22 + rng() % (d.bytes.size() - 22)] ^= 0x10;
        noisy.insert(noisy.begin() + static_cast<std::ptrdiff_t>(rng() % noisy.size()), d);
    }
    for (std::size_t i = 0; i < malformed; ++i)
        noisy.insert(noisy.begin() + static_cast<std::ptrdiff_t>(rng() % noisy.size()),
                     Datagram{std::vector<std::uint8_t>(10 + i, 1), 0});

    for (const auto& d : first) h.push_raw(d.bytes);

    // Four pushers take the next datagram from a shared position. A pusher
    // may run at most kSkew datagrams ahead of the lowest one not yet pushed,
    // so a thread the system parks for a while cannot turn into a loss (a
    // keyframe would then rightly supersede the frame it holds back).
    constexpr std::size_t kSkew = 8;
    std::vector<std::atomic<bool>> pushed(noisy.size());
    std::atomic<std::size_t> next{0}, low{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; ++t)
        pushers.emplace_back([&] {
            for (std::size_t i = next.fetch_add(1); i < noisy.size(); i = next.fetch_add(1)) {
                while (low.load() + kSkew < i) std::this_thread::yield();
                h.push_raw(noisy[i].bytes);
                pushed[i].store(true);
                std::size_t l = low.load();
                while (l < noisy.size() && pushed[l].load()) {
                    if (low.compare_exchange_weak(l, l + 1)) ++l;
                }
            }
        });
    std::thread poller([&] {
        while (!done.load()) {
            h.dp().poll();
            (void)h.dp().loss_stats();
            std::this_thread::yield();
        }
    });
    for (auto& t : pushers) t.join();
    done = true;
    poller.join();

    const auto got = h.delivered();
    auto c = h.counters();
    std::string all;
    for (const auto& [name, v] : c) all += name + "=" + std::to_string(v) + " ";
    std::string gaps;
    for (std::size_t i = 1; i < got.size(); ++i)
        if (got[i].id != got[i - 1].id + 1) gaps += std::to_string(got[i - 1].id) + "->" + std::to_string(got[i].id) + " ";
    if (!got.empty()) gaps += "last=" + std::to_string(got.back().id);
    ASSERT_EQ(got.size(), n) << "every frame is delivered; " << all << "; gaps " << gaps;
    for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(got[i].id, i) << "in order";
        EXPECT_EQ(got[i].keyframe, frames[i].key) << i;
        EXPECT_TRUE(same_frame(got[i].bytes, frames[i]));
    }
    EXPECT_EQ(c["completed"], n);
    EXPECT_EQ(c["lost"], 0u);
    EXPECT_EQ(c["withheld"], 0u);
    EXPECT_EQ(c["never_seen"], 0u);
    EXPECT_EQ(c["awaiting_keyframe"], 0u);
    EXPECT_EQ(c["decrypt_failures"], forged);
    EXPECT_EQ(c["malformed"], malformed);
    EXPECT_GT(c["solves"], 0u);
    EXPECT_LE(c["solve_failed"] * 10, c["solves"]) << "a solve that fails is rare and retried";
    EXPECT_EQ(c["packets_expected"], total_packets);
    EXPECT_LE(c["packets_received"], total_packets);
    EXPECT_GE(c["repaired"], frames_with_loss);
    EXPECT_GT(frames_with_loss, 20u) << "the seed must exercise repair";
    EXPECT_EQ(c["superseded"] + c["idle"] + c["lifetime"] + c["evicted"] + c["lost_reorder"], 0u);
    EXPECT_EQ(c["last_complete_frame"], n - 1);
}

// 60 frames a second with the clock moving as the datagrams arrive and the
// run loop polling every 5 ms. Frames listed as unrecoverable lose half their
// packets and all repair: each one breaks the chain until the next keyframe.
TEST(DepacketizerStream, UnrecoverableLossesWithholdUntilTheNextKeyframe) {
    TW_NEED_FOUNTAIN();
    DepacketizerHarness h;
    std::mt19937 rng(7);
    const std::uint32_t n = 240;
    const auto frames = make_frames(rng, n, 60);
    const std::vector<std::uint32_t> broken = {10, 75, 77, 150, 200};
    std::vector<std::vector<Datagram>> per_frame;
    for (const auto& f : frames) {
        bool lost = false;
        auto d = lossy_datagrams(h, rng, f, false, &lost);
        if (std::find(broken.begin(), broken.end(), f.id) != broken.end()) {
            const auto packets = sim::packetize_video_frame(f.id, f.bytes, f.key, {});
            d.clear();
            for (std::size_t i = 0; i + 1 < packets.size(); i += 2) d.push_back({h.seal(packets[i]), f.id});
        }
        per_frame.push_back(std::move(d));
    }
    const std::uint64_t frame_us = 16667;
    std::uint64_t last_poll = h.clock().now();
    for (const auto& datagrams : per_frame) {
        const std::uint64_t step = frame_us / std::max<std::size_t>(datagrams.size(), 1);
        for (const auto& d : datagrams) {
            h.push_raw(d.bytes);
            h.clock().advance_us(step);
            if (h.clock().now() - last_poll >= 5000) {
                h.dp().poll();
                last_poll = h.clock().now();
            }
        }
    }
    for (int i = 0; i < 100; ++i) {  // let the last windows and stale limits pass
        h.clock().advance_ms(5);
        h.dp().poll();
    }
    // Expected: everything but each broken frame and what follows it up to the next keyframe.
    std::vector<std::uint32_t> want;
    for (std::uint32_t id = 0; id < n; ++id) {
        bool hidden = false;
        for (std::uint32_t b : broken)
            if (id >= b && id < (b / 60 + 1) * 60) hidden = true;
        if (!hidden) want.push_back(id);
    }
    const auto got = h.delivered();
    std::vector<std::uint32_t> ids;
    for (const auto& f : got) {
        ids.push_back(f.id);
        EXPECT_TRUE(same_frame(f.bytes, frames[f.id]));
    }
    EXPECT_EQ(ids, want);
    auto c = h.counters();
    EXPECT_GE(c["lost"], broken.size());
    EXPECT_EQ(c["completed"], n - broken.size());
    EXPECT_EQ(c["withheld"] + want.size(), c["completed"]);
    EXPECT_EQ(c["awaiting_keyframe"], 1u) << "frame 200 broke the chain and no keyframe followed";
    EXPECT_LE(c["solve_failed"] * 10, c["solves"]) << "a solve that fails is rare and retried";
}

// When wirehair_init fails (a build without the library), the depacketizer
// says so once, XOR parity still closes single holes and a frame with two
// holes in a group waits for the next keyframe though its fountain symbols
// arrive: every frame delivered is the one the agent sent.
TEST(DepacketizerStream, WhenWirehairInitFailsOnlyXorRepairsAndEveryDeliveredFrameIsAsSent) {
    TW_NEED_FOUNTAIN();
    {
        testing::LogCapture log;
        DepacketizerHarness h(testing::fountain_init_fails);
        EXPECT_EQ(log->count_at(spdlog::level::warn,
                                "Depacketizer: wirehair_init failed - FEC repair of fountain symbols disabled (frames "
                                "with holes wait for the next keyframe)"),
                  1);
        EXPECT_FALSE(h.dp().fountain_available());
        std::mt19937 rng(31);
        const std::uint32_t n = 240;
        const auto frames = make_frames(rng, n, 60);
        std::vector<std::uint32_t> broken;
        std::uint64_t xor_repaired = 0;
        std::vector<std::vector<Datagram>> per_frame;
        for (const auto& f : frames) {
            const sim::VideoFecOptions fec{true, f.packets >= 2 ? 4u : 0u};
            const auto packets = sim::packetize_video_frame(f.id, f.bytes, f.key, fec);
            // Holes among the first packets of group 0 (never the last packet,
            // whose length a rebuild cannot know): one in four frames loses one,
            // one in eight loses two. Every repair packet arrives.
            std::vector<std::size_t> lost;
            const std::size_t group = std::min<std::size_t>(8, f.packets);
            const unsigned roll = rng() % 8;
            if (f.id != 0 && group >= 3 && f.packets >= 3 && roll < 3) {
                lost.push_back(rng() % (group - 1));
                if (roll == 0)
                    while (lost.size() < 2) {
                        const std::size_t i = rng() % (group - 1);
                        if (i != lost[0]) lost.push_back(i);
                    }
            }
            if (lost.size() == 1) ++xor_repaired;
            if (lost.size() == 2) broken.push_back(f.id);
            std::vector<Datagram> d;
            for (const auto& p : packets)
                if (p.video_repair() || std::find(lost.begin(), lost.end(), p.packet_index) == lost.end())
                    d.push_back({h.seal(p), f.id});
            per_frame.push_back(std::move(d));
        }
        const std::uint64_t frame_us = 16667;
        std::uint64_t last_poll = h.clock().now();
        for (const auto& datagrams : per_frame) {
            const std::uint64_t step = frame_us / std::max<std::size_t>(datagrams.size(), 1);
            for (const auto& d : datagrams) {
                h.push_raw(d.bytes);
                h.clock().advance_us(step);
                if (h.clock().now() - last_poll >= 5000) {
                    h.dp().poll();
                    last_poll = h.clock().now();
                }
            }
        }
        for (int i = 0; i < 100; ++i) {
            h.clock().advance_ms(5);
            h.dp().poll();
        }
        std::vector<std::uint32_t> want;
        for (std::uint32_t id = 0; id < n; ++id) {
            bool hidden = false;
            for (std::uint32_t b : broken)
                if (id >= b && id < (b / 60 + 1) * 60) hidden = true;
            if (!hidden) want.push_back(id);
        }
        std::vector<std::uint32_t> ids;
        for (const auto& f : h.delivered()) {
            ids.push_back(f.id);
            EXPECT_EQ(f.bytes, frames[f.id].bytes) << "frame " << f.id;
        }
        EXPECT_EQ(ids, want);
        auto counters = h.counters();
        EXPECT_GT(broken.size(), 3u) << "the seed must break frames";
        EXPECT_GT(xor_repaired, 20u) << "the seed must exercise XOR repair";
        EXPECT_EQ(counters["solves"], 0u);
        EXPECT_EQ(counters["repaired"], xor_repaired);
        EXPECT_GE(counters["lost"], broken.size());
        EXPECT_EQ(counters["completed"], n - broken.size());
    }
}

}  // namespace
}  // namespace tw
