/*
 * Carries packets through a Depacketizer to finished frames inside one object. push() seals a
 * simulator packet with key_, the same key the Decryption holds, and passes the datagram on; a
 * frame that comes out reaches the sink lambda, which appends it to delivered_ under mutex_.
 * delivered() hands back a copy, which can be compared with what frame_bytes() gives for the same
 * id and size. Time is driven by hand through clock().
 */
#pragma once
// Test harness of the video reassembly: a keyed Decryption, a manual clock, a
// Depacketizer whose sink records every frame, and frames cut and sealed by
// the agent simulator's own packetizer.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "sim/agent/media_fec.h"
#include "transport/decryption.h"
#include "transport/depacketizer.h"

namespace tw::testing {

struct DeliveredFrame {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> bytes;
    bool keyframe = false;
};

// Deterministic frame content: `size` bytes derived from the id.
inline std::vector<std::uint8_t> frame_bytes(std::uint32_t id, std::size_t size) {
    std::vector<std::uint8_t> v(size);
    // The multiplier is odd, so different ids give different seeds modulo 2^32; id 0 starts from
    // 12345.
    std::uint32_t x = id * 2654435761u + 12345u;
    for (auto& b : v) {
        // One xorshift step per byte, of which the low 8 bits are kept. The size plays no part, so
        // a shorter frame of an id is a prefix of a longer one.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

// A Wirehair initialisation that fails, as in a build without the library.
inline bool fountain_init_fails() { return false; }

class DepacketizerHarness {
public:
    // fountain_init: fountain_init_fails to take the path of a build without
    // the library.
    explicit DepacketizerHarness(fec::FountainInit fountain_init = fec::fountain_init) : scope_(clock_) {
        // Bytes 0xA0 to 0xBF. They must be in place before set_key(), because seal() reads the
        // same array later and both sides have to agree.
        for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(0xA0 + i);
        decryption_ = make_decryption();
        decryption_->set_key(key_.data(), key_.size());
        depacketizer_ = std::make_unique<Depacketizer>(*decryption_, fountain_init);
        // The lambda keeps `this`, which stays valid because the mutex member makes the harness
        // neither copyable nor movable.
        depacketizer_->frame_sink = [this](std::uint32_t id, std::vector<std::uint8_t>&& bytes, bool key) {
            std::lock_guard<std::mutex> lock(mutex_);
            delivered_.push_back({id, std::move(bytes), key});
        };
    }

    Depacketizer& dp() { return *depacketizer_; }
    clock::ManualClock& clock() { return clock_; }
    const std::array<std::uint8_t, 32>& key() const { return key_; }

    std::vector<std::uint8_t> seal(const sim::SimMediaPacket& p) const { return sim::seal_media_packet(key_, p, 0x55); }
    bool push(const sim::SimMediaPacket& p) {
        const auto d = seal(p);
        return depacketizer_->push(d.data(), d.size());
    }
    // Skips the sealing, so a datagram from seal() can be altered, cut short or repeated before it
    // goes in.
    bool push_raw(const std::vector<std::uint8_t>& d) { return depacketizer_->push(d.data(), d.size()); }

    std::vector<DeliveredFrame> delivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }
    std::vector<std::uint32_t> delivered_ids() {
        std::vector<std::uint32_t> ids;
        // delivered() has released the mutex by the time the loop runs. Taking it here as well
        // would deadlock, as std::mutex is not recursive.
        for (const auto& f : delivered()) ids.push_back(f.id);
        return ids;
    }

    // Every counter by the name the code uses, for table-driven checks.
    std::map<std::string, std::uint64_t> counters() {
        auto& d = *depacketizer_;
        // One snapshot serves all the loss entries, so they belong to the same moment; the
        // remaining entries are read from the Depacketizer's own fields.
        const FrameLossStats s = d.loss_stats();
        return {
            {"decrypt_failures", d.decrypt_failures},     {"lost_since_keyframe", d.lost_since_keyframe},
            {"withheld", d.withheld},                     {"never_seen", d.never_seen},
            {"released_from_hold", d.released_from_hold}, {"repaired", d.repaired},
            {"lost", d.lost},                             {"completed", d.completed},
            {"completed_at_last_loss", d.completed_at_last_loss},
            {"packets_expected", d.packets_expected},     {"packets_received", d.packets_received},
            {"malformed", d.malformed},                   {"awaiting_keyframe", d.awaiting_keyframe ? 1u : 0u},
            {"last_complete_frame", d.last_complete_frame},
            {"lost_reorder", s.lost_reorder},             {"superseded", s.superseded},
            {"idle", s.idle},                             {"lifetime", s.lifetime},
            {"evicted", s.evicted},                       {"key", s.key},
            {"fec_none", s.fec_none},                     {"fec_short", s.fec_short},
            {"fec_enough", s.fec_enough},                 {"solves", s.solves},
            {"solve_failed", s.solve_failed},             {"stale_data", s.stale_data},
            {"stale_fec", s.stale_fec},                   {"late_lt25", s.late_lt25},
            {"late_lt50", s.late_lt50},                   {"late_lt100", s.late_lt100},
            {"late_lt250", s.late_lt250},                 {"late_lt500", s.late_lt500},
            {"late_ge500", s.late_ge500},
        };
    }

private:
    // Declaration order matters from here: scope_ is built from clock_, and the Depacketizer is
    // built on *decryption_. Destruction runs in reverse, so the Depacketizer goes before the
    // Decryption, and both before the clock.
    clock::ManualClock clock_{1'000'000'000};
    clock::ManualClockScope scope_;
    std::array<std::uint8_t, 32> key_{};
    std::unique_ptr<Decryption> decryption_;
    std::unique_ptr<Depacketizer> depacketizer_;
    std::mutex mutex_;
    std::vector<DeliveredFrame> delivered_;
};

}  // namespace tw::testing
