/*
 * Turns sealed media datagrams into whole frames and hands them to the sink in an order where each
 * delta frame follows its predecessor. push checks and decrypts without a lock, then files the
 * packet under state_mutex_; try_complete repairs holes and then delivers, holds or withholds the
 * frame. Held frames wait for a gap to close until the reorder window runs out. A lost frame
 * breaks the chain and sets awaiting_keyframe, after which complete delta frames are discarded
 * until a keyframe completes. poll must be called regularly, since it alone drops frames that have
 * gone stale.
 */
#include "transport/depacketizer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "common/thinned_warnings.h"
#include "fec/fountain.h"
#include "platform/clock/clock.h"
#include "transport/decryption.h"
#include "transport/media_header.h"

namespace tw {
namespace {

// The largest id step, forward or back, still read as the same numbering; a larger one is taken as
// a restart.
constexpr std::int64_t kFrameIdHorizon = std::int64_t{1} << 30;
// Repair symbols with this bit set are XOR parity and carry their group in the low seven bits; the
// others are fountain symbols.
constexpr std::uint8_t kXorSymbolBit = 0x80;

// Stops at 0 rather than wrapping to a huge age when the earlier time is not in the past.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

// FNV-1a over the four id bytes, lowest first.
std::size_t Depacketizer::FrameIdHash::operator()(std::uint32_t id) const {
    std::uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < 4; ++i) {
        h ^= (id >> (8 * i)) & 0xFFu;
        h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
}

// If the library does not start, only fountain repair is off: XOR repair does not need it.
Depacketizer::Depacketizer(Decryption& decryption, fec::FountainInit fountain_init) : decryption_(decryption) {
    if (!fountain_init()) {
        spdlog::warn(
            "Depacketizer: wirehair_init failed - FEC repair of fountain symbols disabled (frames with holes wait for "
            "the next keyframe)");
    } else {
        fountain_available_ = true;
    }
}

// Applies from the next window check on, also to frames already held.
void Depacketizer::set_reorder_window(std::uint64_t us) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    reorder_window_us_ = us;
}

// Returns true only when a new data packet was stored. Repair symbols give false even when they
// complete a frame, as do duplicates, late packets and refused datagrams.
bool Depacketizer::push(const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length < kMinDatagram || length > kMaxDatagram) {
        malformed.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    MediaHeader h;
    parse_media_header(data, length, h);
    const std::uint32_t k = h.packet_count;
    const bool repair = h.is_repair();
    // A repair packet is known by its symbol id, so its packet_index is not checked or used.
    if (k == 0 || k > kMaxPackets || (!repair && h.packet_index >= k)) {
        malformed.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    // One buffer per thread lets several threads decrypt at once outside the lock. The bytes last
    // until this thread's next push, so they are copied into the frame below.
    thread_local std::array<std::uint8_t, kScratchBytes> scratch;
    std::size_t plain = 0;
    // Comes before any frame state is touched: an id that failed authentication can neither open a
    // frame nor cause a re-baseline.
    if (!decryption_.decrypt(data, data + kMediaHeaderSize, length - kMediaHeaderSize, scratch.data(), scratch.size(),
                             &plain)) {
        const std::uint64_t n = decrypt_failures.fetch_add(1, std::memory_order_relaxed) + 1;
        if (thinned(n, 100))
            spdlog::warn("Depacketizer: decryption failed (total={}), frame={} pkt={}/{}", n, h.frame_id,
                         h.packet_index, k);
        return false;
    }

    // Filled under the state mutex and passed to the sink after its release.
    std::vector<ReadyFrame> ready;
    std::unique_lock<std::mutex> state(state_mutex_);
    const std::uint64_t now = now_us();
    if (have_baseline_) {
        // Signed 64-bit arithmetic keeps the 32-bit ids from wrapping. With a high water of 1000,
        // id 900 gives -100 and is late, id 1001 is new, and id 2000000000 lies beyond the horizon
        // of 1073741824 and starts a new numbering.
        const std::int64_t d = static_cast<std::int64_t>(h.frame_id) - static_cast<std::int64_t>(high_water_);
        if (d >= 1 && d <= kFrameIdHorizon) {
            // a frame after the high-water id
        } else if (d >= -kFrameIdHorizon && d <= 0) {
            if (repair) ++stats_.stale_fec;
            else ++stats_.stale_data;
            count_late(h.frame_id, now);
            return false;
        } else {
            rebaseline(high_water_, h.frame_id);
        }
    }
    // The frame is already complete. Without this check a duplicate would open a second pending
    // entry for the same id.
    if (held_.count(h.frame_id) != 0) return false;

    auto it = pending_.find(h.frame_id);
    if (it == pending_.end()) {
        // The limits are tested only when a new frame opens, before it is added. The check for an
        // empty map ends the loop when there is nothing left to evict.
        while ((pending_.size() >= kMaxPendingFrames || pending_bytes_ >= kMaxPendingBytes) && !pending_.empty())
            evict_one(now);
        PendingFrame f;
        f.frame_id = h.frame_id;
        f.packet_count = static_cast<std::uint16_t>(k);
        f.keyframe = h.is_keyframe();
        f.first_arrival = now;
        f.last_arrival = now;
        f.slots.resize(k);
        f.received.assign(k, false);
        it = pending_.emplace(h.frame_id, std::move(f)).first;
    }
    PendingFrame& f = it->second;
    bool stored_data = false;
    if (repair) {
        if (f.repair_symbols.size() >= kMaxRepairSymbols) return false;
        for (const auto& s : f.repair_symbols)
            if (s.id == h.repair_symbol_id) return false;
        f.repair_symbols.push_back({h.repair_symbol_id, std::vector<std::uint8_t>(scratch.data(), scratch.data() + plain)});
    } else {
        const std::uint16_t i = h.packet_index;
        // The first packet seen fixed the slot count. A later one may claim a larger count and
        // pass the header check: with 3 slots, index 5 of 9 must be refused here or it would write
        // past the vectors.
        if (i >= f.packet_count || f.received[i]) return false;
        f.slots[i].assign(scratch.data(), scratch.data() + plain);
        f.received[i] = true;
        ++f.received_count;
        if (i + 1u == f.packet_count) f.last_packet_length = plain;
        stored_data = true;
    }
    f.bytes += plain;
    pending_bytes_ += plain;
    f.last_arrival = now;
    // Any packet may mark the frame, a repair symbol included, and the mark is not taken back.
    if (h.is_keyframe()) f.keyframe = true;

    // May erase the pending entry, so f must not be used from here on.
    try_complete(h.frame_id, now, ready);
    // Runs after completion, so a packet that fills the gap releases the held frames before their
    // window is judged.
    check_reorder_window(now);

    if (!ready.empty()) {
        // Taken before the state mutex is let go: frames completed by different
        // threads reach the sink in the order in which they completed.
        std::unique_lock<std::mutex> delivery(delivery_mutex_);
        // The sink runs without the state mutex, so other threads can file packets meanwhile. It
        // must not call push itself: a frame completed there would lock the delivery mutex a
        // second time on the same thread.
        state.unlock();
        for (auto& r : ready)
            if (frame_sink) frame_sink(r.frame_id, std::move(r.bytes), r.keyframe);
    }
    return stored_data;
}

// Repairs the frame if it can and, once every slot is filled, joins the slots and decides its
// fate. The caller holds the state mutex; frames for the sink are appended to ready.
void Depacketizer::try_complete(std::uint32_t frame_id, std::uint64_t now, std::vector<ReadyFrame>& ready) {
    auto it = pending_.find(frame_id);
    if (it == pending_.end()) return;
    PendingFrame& f = it->second;
    const std::uint16_t k = f.packet_count;
    // Taken before this call's repairs, so packets rebuilt here do not count as received in the
    // loss figures.
    const std::uint16_t r0 = f.received_count;
    if (r0 < k) {
        // XOR goes first because each packet it rebuilds lowers the number of fountain symbols
        // needed.
        xor_repair(f);
        if (f.received_count < k && !f.repair_symbols.empty()) fountain_repair(f);
    }
    if (f.received_count < k) return;
    if (r0 < k) repaired.fetch_add(1, std::memory_order_relaxed);
    packets_expected.fetch_add(k, std::memory_order_relaxed);
    packets_received.fetch_add(r0, std::memory_order_relaxed);
    std::size_t total = 0;
    for (const auto& s : f.slots) total += s.size();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(total);
    for (const auto& s : f.slots) bytes.insert(bytes.end(), s.begin(), s.end());

    if (f.keyframe) {
        // Must come before the two stores below: giving up a frame raises lost_since_keyframe and
        // sets awaiting_keyframe, which this keyframe then clears.
        give_up_older(frame_id, LossReason::Superseded, now, "keyframe");
        lost_since_keyframe.store(0, std::memory_order_relaxed);
        awaiting_keyframe.store(false, std::memory_order_release);
        deliver(pending_.find(frame_id), std::move(bytes), true, ready);
        // Held frames up to the keyframe's id are discarded, and those that follow it without a
        // gap are released.
        drain_held(ready);
        return;
    }
    bool older_key = false;
    bool older_any = false;
    for (const auto& [id, other] : pending_) {
        if (id >= frame_id) continue;
        older_any = true;
        older_key = older_key || other.keyframe;
    }
    // Tested before awaiting_keyframe: the older keyframe may still complete and make this frame
    // usable. With keyframe 50 incomplete, 51 is held and goes out right after 50.
    if (older_key) {
        hold(it, std::move(bytes), now);
    } else if (awaiting_keyframe.load(std::memory_order_acquire)) {
        withhold(frame_id, now);
    } else if (older_any) {
        // No packet of the frame in between has been seen: after 10 was delivered, 12 is held to
        // give 11 time to arrive. The 64-bit sum keeps the highest id plus one from wrapping to 0.
        hold(it, std::move(bytes), now);
    } else if (chain_established_ && std::uint64_t{frame_id} != std::uint64_t{last_delivered_} + 1) {
        hold(it, std::move(bytes), now);
    } else {
        deliver(it, std::move(bytes), false, ready);
        drain_held(ready);
    }
}

// Adds to both byte counts, because the frame's total is later subtracted from pending_bytes_ in
// one go. The index must be a slot not yet received, or it would be counted twice.
void Depacketizer::store_rebuilt(PendingFrame& f, std::size_t index, std::vector<std::uint8_t>&& bytes) {
    f.bytes += bytes.size();
    pending_bytes_ += bytes.size();
    f.slots[index] = std::move(bytes);
    f.received[index] = true;
    ++f.received_count;
}

// Each XOR symbol covers up to eight consecutive packets and can restore one of them. With 20
// packets, id 0x82 is group 2 and covers packets 16 to 19, while id 0x83 would start at 24 and is
// skipped.
void Depacketizer::xor_repair(PendingFrame& f) {
    const std::uint32_t k = f.packet_count;
    if (k < 2) return;
    for (const auto& sym : f.repair_symbols) {
        if ((sym.id & kXorSymbolBit) == 0 || sym.bytes.empty()) continue;
        const std::uint32_t group = sym.id & 0x7Fu;
        const std::uint32_t first = 8 * group;
        if (first >= k) continue;
        const std::uint32_t end = std::min(first + 8, k);
        std::uint32_t holes = 0, hole = 0;
        for (std::uint32_t i = first; i < end; ++i)
            if (!f.received[i]) {
                ++holes;
                hole = i;
            }
        // With no hole there is nothing to do; with two or more, one parity cannot tell them
        // apart.
        if (holes != 1) continue;
        std::vector<std::uint8_t> rebuilt = sym.bytes;
        for (std::uint32_t i = first; i < end; ++i) {
            if (i == hole) continue;
            const auto& p = f.slots[i];
            // Shorter packets count as padded with zeros, so the result must be as long as the
            // longest one.
            if (p.size() > rebuilt.size()) rebuilt.resize(p.size(), 0);
            for (std::size_t b = 0; b < p.size(); ++b) rebuilt[b] ^= p[b];
        }
        if (hole + 1 == k && f.last_packet_length != 0 && f.last_packet_length < rebuilt.size())
            rebuilt.resize(f.last_packet_length);
        store_rebuilt(f, hole, std::move(rebuilt));
        spdlog::debug("Depacketizer: recovered packet {} (group {}) of frame {} via XOR FEC", hole, group, f.frame_id);
    }
}

// Solves the frame as one message of k equal blocks from the packets present and the fountain
// symbols. On failure the slots stay as they were.
void Depacketizer::fountain_repair(PendingFrame& f) {
    const std::uint32_t k = f.packet_count;
    if (!fountain_available_ || k < 2) return;
    const std::uint32_t missing = k - f.received_count;
    std::size_t symbols = 0;
    for (const auto& s : f.repair_symbols)
        if ((s.id & kXorSymbolBit) == 0 && !s.bytes.empty()) ++symbols;
    // Fewer symbols than holes cannot be enough, so no attempt is spent: with 10 packets and 7
    // received, 2 symbols return here. The limit bounds the solves one frame can cost as further
    // packets arrive.
    if (symbols < missing || f.fountain_attempts >= kMaxFountainAttempts) return;
    ++stats_.solves;
    ++f.fountain_attempts;
    const std::uint64_t message_bytes = std::uint64_t{k} * kPacketBytes;
    auto decoder = fec::FountainDecoder::create(message_bytes, kPacketBytes);
    if (!decoder) {
        spdlog::debug("Depacketizer: wirehair_decoder_create failed for frame {}", f.frame_id);
        ++stats_.solve_failed;
        return;
    }
    std::array<std::uint8_t, kPacketBytes> block;
    // The decoder takes blocks of one fixed size, so shorter packets are padded with zeros. The
    // clearing matters because the block is reused and would keep bytes of the previous packet.
    auto feed = [&](std::uint32_t id, const std::vector<std::uint8_t>& bytes) {
        block.fill(0);
        if (!bytes.empty()) std::memcpy(block.data(), bytes.data(), std::min(bytes.size(), block.size()));
        return decoder->decode(id, block.data(), static_cast<std::uint32_t>(block.size()));
    };
    using fec::FountainResult;
    FountainResult result = FountainResult::NeedMore;
    for (std::uint32_t i = 0; i < k && result != FountainResult::Success; ++i)
        if (f.received[i]) result = feed(i, f.slots[i]);
    for (const auto& s : f.repair_symbols) {
        if (result == FountainResult::Success) break;
        // Ids below k are the data packets themselves, so repair ids start after them: with k =
        // 10, symbol 0 is fed as block 10.
        if ((s.id & kXorSymbolBit) == 0 && !s.bytes.empty()) result = feed(k + s.id, s.bytes);
    }
    std::vector<std::uint8_t> message;
    bool ok = result == FountainResult::Success;
    if (ok) {
        message.resize(message_bytes);
        ok = decoder->recover(message.data(), message_bytes);
    }
    decoder.reset();
    if (!ok) {
        spdlog::debug("Depacketizer: FEC repair failed for frame {} ({} missing, {} fec)", f.frame_id, missing, symbols);
        ++stats_.solve_failed;
        return;
    }
    for (std::uint32_t i = 0; i < k; ++i) {
        if (f.received[i]) continue;
        std::size_t len = kPacketBytes;
        if (i + 1 == k && f.last_packet_length >= 1 && f.last_packet_length < kPacketBytes) len = f.last_packet_length;
        const std::uint8_t* src = message.data() + std::uint64_t{i} * kPacketBytes;
        store_rebuilt(f, i, std::vector<std::uint8_t>(src, src + len));
    }
    spdlog::debug("Depacketizer: FEC repair succeeded for frame {} ({} recovered)", f.frame_id, missing);
}

// The first id is taken as it is, since there is nothing yet to compare with; later calls never
// lower the mark. push treats ids at or below it as late.
void Depacketizer::raise_high_water(std::uint32_t id) {
    high_water_ = have_baseline_ ? std::max(high_water_, id) : id;
    have_baseline_ = true;
}

// Makes this frame the new end of the chain. A keyframe may jump ahead of last_delivered_, a delta
// frame must be its successor once a chain exists. The iterator is invalid afterwards.
void Depacketizer::deliver(PendingMap::iterator it, std::vector<std::uint8_t>&& bytes, bool keyframe,
                           std::vector<ReadyFrame>& ready) {
    const std::uint32_t id = it->first;
    raise_high_water(id);
    chain_established_ = true;
    last_delivered_ = id;
    pending_bytes_ -= it->second.bytes;
    pending_.erase(it);
    ready.push_back({id, std::move(bytes), keyframe});
    last_complete_frame.store(id, std::memory_order_relaxed);
    completed.fetch_add(1, std::memory_order_relaxed);
}

// Parks a complete delta frame until its predecessors arrive. It is counted as completed here and
// not again on release.
void Depacketizer::hold(PendingMap::iterator it, std::vector<std::uint8_t>&& bytes, std::uint64_t now) {
    const std::uint32_t id = it->first;
    if (held_.size() < kMaxHeldFrames && held_bytes_ < kMaxHeldBytes) {
        // Read before the move, which leaves the vector without its bytes.
        const std::size_t size = bytes.size();
        if (held_.try_emplace(id, HeldFrame{id, std::move(bytes), false, now}).second) held_bytes_ += size;
        pending_bytes_ -= it->second.bytes;
        pending_.erase(it);
        last_complete_frame.store(id, std::memory_order_relaxed);
        completed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    spdlog::debug("Depacketizer: held queue full ({} frames, {} bytes) - closing the reorder window at frame {}",
                  held_.size(), held_bytes_, id);
    // With no room left, waiting ends at once: the older pending frames and the whole held queue
    // are dropped, then this frame too, since its predecessors are gone.
    close_reorder_window(id, now);
    withhold(id, now);
}

// Discards a complete delta frame that cannot be shown before the next keyframe. Raising the
// high-water id makes further packets of this and older frames late rather than opening them
// again.
void Depacketizer::withhold(std::uint32_t frame_id, std::uint64_t now) {
    give_up_older(frame_id, LossReason::Superseded, now, "withheld");
    raise_high_water(frame_id);
    auto it = pending_.find(frame_id);
    if (it != pending_.end()) {
        pending_bytes_ -= it->second.bytes;
        pending_.erase(it);
    }
    withheld.fetch_add(1, std::memory_order_relaxed);
    last_complete_frame.store(frame_id, std::memory_order_relaxed);
    completed.fetch_add(1, std::memory_order_relaxed);
}

// Walks the held frames from the lowest id. After 10 was delivered, with 9, 11, 12 and 14 held, 9
// is discarded, 11 and 12 are released, and 14 stays because 13 is missing.
void Depacketizer::drain_held(std::vector<ReadyFrame>& ready) {
    while (!held_.empty()) {
        auto h = held_.begin();
        if (h->first <= last_delivered_) {
            held_bytes_ -= std::min<std::uint64_t>(held_bytes_, h->second.bytes.size());
            withheld.fetch_add(1, std::memory_order_relaxed);
            held_.erase(h);
        } else if (std::uint64_t{h->first} == std::uint64_t{last_delivered_} + 1) {
            raise_high_water(h->first);
            chain_established_ = true;
            last_delivered_ = h->first;
            released_from_hold.fetch_add(1, std::memory_order_relaxed);
            // The size must be taken off before the next line moves the bytes away.
            held_bytes_ -= std::min<std::uint64_t>(held_bytes_, h->second.bytes.size());
            ready.push_back({h->first, std::move(h->second.bytes), false});
            held_.erase(h);
        } else {
            break;
        }
    }
    if (held_.empty()) held_bytes_ = 0;
}

void Depacketizer::drop_held(std::uint64_t count_as_withheld) {
    withheld.fetch_add(count_as_withheld, std::memory_order_relaxed);
    held_.clear();
    held_bytes_ = 0;
}

// The time runs from the completion of the lowest held id. With a window of 50000 us and
// completion at 100000, it closes at 150000; a window of 0 closes in the very push that held the
// frame.
void Depacketizer::check_reorder_window(std::uint64_t now) {
    if (held_.empty()) return;
    const HeldFrame& h = held_.begin()->second;
    if (now >= h.completion_time && now - h.completion_time >= reorder_window_us_) {
        spdlog::debug("Depacketizer: reorder window ({}us) elapsed after frame {}", reorder_window_us_, h.frame_id);
        // The id is passed by value, which matters: closing the window clears held_ and leaves h
        // dangling.
        close_reorder_window(h.frame_id, now);
    }
}

// Stops waiting for anything before frame_b: older pending frames are given up, held ones
// discarded, and a keyframe is required.
void Depacketizer::close_reorder_window(std::uint32_t frame_b, std::uint64_t now) {
    const std::uint64_t held_on_entry = held_.size();
    std::vector<std::uint32_t> older;
    // Ids are collected first because giving up erases from the map being walked; sorting makes
    // the losses follow id order.
    for (const auto& [id, f] : pending_)
        if (id < frame_b) older.push_back(id);
    std::sort(older.begin(), older.end());
    std::uint64_t n = 0;
    for (std::uint32_t id : older) {
        auto it = pending_.find(id);
        const PendingFrame& f = it->second;
        spdlog::debug("Depacketizer: {}frame {} lost ({}/{} pkts) - reorder window closed by frame {}",
                      f.keyframe ? "key " : "", id, f.received_count, f.packet_count, frame_b);
        if (chain_established_ && id > last_delivered_) ++n;
        give_up(it, LossReason::LostReorder, now);
    }
    if (chain_established_ && std::uint64_t{frame_b} > std::uint64_t{last_delivered_} + 1) {
        // Frames in the gap without a pending entry never arrived. With 10 delivered, 14 the
        // lowest held and only 12 pending, the gap is 3 and n is 1, so 11 and 13 are counted.
        const std::uint64_t gap = std::uint64_t{frame_b} - last_delivered_ - 1;
        if (gap > n) {
            never_seen.fetch_add(gap - n, std::memory_order_relaxed);
            spdlog::debug("Depacketizer: {} frame(s) before {} never arrived - chain broken", gap - n, frame_b);
        }
    }
    // The held frames depend on the lost ones. The mark moves up to the highest of them, so their
    // stray packets are treated as late.
    if (!held_.empty()) {
        frame_b = std::max(frame_b, held_.rbegin()->first);
        drop_held(held_.size());
    }
    raise_high_water(frame_b);
    lost_since_keyframe.fetch_add(1, std::memory_order_relaxed);
    lost.fetch_add(1, std::memory_order_relaxed);
    // Held frames were counted as completed but never delivered, so they are taken out: 100
    // completed with 4 held gives 96. This must follow the give_up calls, which store the full
    // count.
    const std::uint64_t done = completed.load(std::memory_order_relaxed);
    completed_at_last_loss.store(done >= held_on_entry ? done - held_on_entry : 0, std::memory_order_relaxed);
    awaiting_keyframe.store(true, std::memory_order_release);
}

// Books one incomplete frame as lost and erases it, so the iterator must be valid and is dead
// afterwards. It does not raise the high-water id; callers that want later packets refused do so
// themselves.
void Depacketizer::give_up(PendingMap::iterator it, LossReason reason, std::uint64_t now) {
    const PendingFrame& f = it->second;
    switch (reason) {
        case LossReason::LostReorder: ++stats_.lost_reorder; break;
        case LossReason::Superseded: ++stats_.superseded; break;
        case LossReason::Idle: ++stats_.idle; break;
        case LossReason::Lifetime: ++stats_.lifetime; break;
        case LossReason::Evicted: ++stats_.evicted; break;
    }
    if (f.keyframe) ++stats_.key;
    // Compares the repair symbols of both sorts with the holes: 3 missing packets and 2 symbols
    // count as fec_short.
    const std::size_t missing = f.packet_count - f.received_count;
    if (f.repair_symbols.empty()) ++stats_.fec_none;
    else if (f.repair_symbols.size() < missing) ++stats_.fec_short;
    else ++stats_.fec_enough;
    // A full ring overwrites its oldest entry. count_late looks here to tell how long after the
    // loss a packet came.
    lost_ring_[lost_ring_next_] = {f.frame_id, now};
    lost_ring_next_ = (lost_ring_next_ + 1) % lost_ring_.size();
    packets_expected.fetch_add(f.packet_count, std::memory_order_relaxed);
    packets_received.fetch_add(f.received_count, std::memory_order_relaxed);
    lost_since_keyframe.fetch_add(1, std::memory_order_relaxed);
    lost.fetch_add(1, std::memory_order_relaxed);
    completed_at_last_loss.store(completed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    awaiting_keyframe.store(true, std::memory_order_release);
    pending_bytes_ -= f.bytes;
    pending_.erase(it);
}

void Depacketizer::give_up_older(std::uint32_t frame_id, LossReason reason, std::uint64_t now, const char* by) {
    std::vector<std::uint32_t> older;
    for (const auto& [id, f] : pending_)
        if (id < frame_id) older.push_back(id);
    std::sort(older.begin(), older.end());
    for (std::uint32_t id : older) {
        spdlog::debug("Depacketizer: frame {} superseded by {} {}", id, by, frame_id);
        give_up(pending_.find(id), reason, now);
    }
}

// Picks the frame whose first packet came earliest, sparing keyframes as long as any other frame
// is pending, because decoding can resume only from one.
void Depacketizer::evict_one(std::uint64_t now) {
    auto pick = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (!it->second.keyframe && (pick == pending_.end() || it->second.first_arrival < pick->second.first_arrival))
            pick = it;
    if (pick == pending_.end()) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (pick == pending_.end() || it->second.first_arrival < pick->second.first_arrival) pick = it;
    }
    if (pick == pending_.end()) return;
    spdlog::debug("Depacketizer: pending-state limit, evicting frame {}", pick->first);
    give_up(pick, LossReason::Evicted, now);
}

// Forgets the old numbering. Pending frames are cleared without being booked as lost, held ones
// count as withheld. The datagram that caused it then opens the first frame of the new numbering,
// and the late check stays off until a new mark is set.
void Depacketizer::rebaseline(std::uint32_t from, std::uint32_t to) {
    spdlog::warn("Depacketizer: frame_id discontinuity {} -> {}, re-baselining", from, to);
    pending_.clear();
    pending_bytes_ = 0;
    high_water_ = 0;
    have_baseline_ = false;
    drop_held(held_.size());
    chain_established_ = false;
    awaiting_keyframe.store(true, std::memory_order_release);
}

// Sorts a late packet by the time since its frame was given up: 60000 us falls into late_lt100.
// Ids not in the ring, such as those of delivered frames, are not sorted.
void Depacketizer::count_late(std::uint32_t frame_id, std::uint64_t now) {
    for (const auto& e : lost_ring_) {
        if (e.time == 0 || e.frame_id != frame_id) continue;
        const std::uint64_t late = elapsed(now, e.time);
        if (late < 25000) ++stats_.late_lt25;
        else if (late < 50000) ++stats_.late_lt50;
        else if (late < 100000) ++stats_.late_lt100;
        else if (late < 250000) ++stats_.late_lt250;
        else if (late < 500000) ++stats_.late_lt500;
        else ++stats_.late_ge500;
        return;
    }
}

// Closes an overdue reorder window and gives up stale frames, which push alone would leave in
// place if no datagrams came. It passes nothing to the sink.
void Depacketizer::poll() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    const std::uint64_t now = now_us();
    check_reorder_window(now);

    auto idle_of = [&](const PendingFrame& f) {
        return elapsed(now, f.last_arrival != 0 ? f.last_arrival : f.first_arrival);
    };
    auto age_of = [&](const PendingFrame& f) { return elapsed(now, f.first_arrival); };

    // The oldest keyframe still being received: stale frames after it must not
    // push the high-water id past it.
    bool have_fresh_key = false;
    std::uint32_t fresh_key = 0;
    for (const auto& [id, f] : pending_) {
        if (!f.keyframe || f.first_arrival == 0) continue;
        if (idle_of(f) <= kKeyframeIdleUs && age_of(f) <= kKeyframeLifetimeUs) {
            fresh_key = have_fresh_key ? std::min(fresh_key, id) : id;
            have_fresh_key = true;
        }
    }

    std::vector<std::uint32_t> stale;
    for (const auto& [id, f] : pending_) {
        if (f.first_arrival == 0 || f.first_arrival >= now) continue;
        // Keyframes have limits of their own, both for silence since the last packet and for total
        // age.
        const std::uint64_t idle_limit = f.keyframe ? kKeyframeIdleUs : kFrameIdleUs;
        const std::uint64_t age_limit = f.keyframe ? kKeyframeLifetimeUs : kFrameLifetimeUs;
        if (idle_of(f) > idle_limit || age_of(f) > age_limit) stale.push_back(id);
    }
    std::sort(stale.begin(), stale.end());
    bool chain_broken = false;
    for (std::uint32_t id : stale) {
        auto it = pending_.find(id);
        const PendingFrame& f = it->second;
        const std::uint64_t idle = idle_of(f);
        const std::uint64_t age = age_of(f);
        spdlog::debug("Depacketizer: dropping stale {}frame {} ({}/{} pkts, idle={}us, age={}us)",
                      f.keyframe ? "key" : "", id, f.received_count, f.packet_count, idle, age);
        // With keyframe 15 still arriving, dropping stale frame 20 must not lift the mark to 20,
        // or push would refuse the rest of 15 as late.
        if (!have_fresh_key || id < fresh_key) raise_high_water(id);
        // A frame past both limits is booked as idle.
        const bool idle_passed = idle > (f.keyframe ? kKeyframeIdleUs : kFrameIdleUs);
        // A loss before the lowest held frame means none of the held ones can follow the chain any
        // more, so they are dropped after the loop.
        if (!held_.empty() && id < held_.begin()->first) chain_broken = true;
        give_up(it, idle_passed ? LossReason::Idle : LossReason::Lifetime, now);
    }
    if (chain_broken && !held_.empty()) {
        raise_high_water(held_.rbegin()->first);
        drop_held(held_.size());
    }
}

// Books a loss like give_up, but leaves out stats_ and the ring, which need the state mutex.
void Depacketizer::note_frame_dropped() {
    // Runs on the sink's thread under the delivery mutex: atomics only, never the state mutex.
    lost_since_keyframe.fetch_add(1, std::memory_order_relaxed);
    lost.fetch_add(1, std::memory_order_relaxed);
    completed_at_last_loss.store(completed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    awaiting_keyframe.store(true, std::memory_order_release);
}

// Returns a copy made under the lock, so the counters belong to one moment.
FrameLossStats Depacketizer::loss_stats() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return stats_;
}

}  // namespace tw
