/*
 * Puts audio packets back in order and fills gaps, working in blocks of four sequence numbers
 * protected by up to two repair packets. A pushed packet is checked against the play position,
 * stored in its block's group, and may complete or time out a block; packets that are ready go to
 * the caller's list in sequence order, with placeholders for lost ones. tick() does the same by
 * time alone, then decodes the list, plays it and empties it. The caller should therefore pass one
 * list to the pushes and the tick, and call tick() regularly, since deadlines are checked only
 * inside these calls.
 */
#include "transport/audio_fec_buffer.h"

#include <algorithm>
#include <cstring>

#include "fec/fountain.h"

namespace tw {
namespace {

// Distances from next_ beyond which a packet is taken as a new position in the stream, not as late
// or early. With next_ at 2000, data packet 1000 is merely late, but 999 restarts the buffer.
constexpr std::uint32_t kResyncBehind = 1000;
constexpr std::uint32_t kResyncAhead = 32;

// First sequence number of the block: 4, 5, 6 and 7 all give 4.
std::uint32_t block_of(std::uint32_t x) { return x - x % 4; }

// Little-endian whatever the host: the bytes 0x34 0x12 give 0x1234.
std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

bool opus_frame_size(int samples) {
    return samples == 120 || samples == 240 || samples == 480 || samples == 960 || samples == 1920 || samples == 2880;
}

// The checks every repair packet's 16-byte header must pass.
bool repair_header_ok(std::uint32_t frame_id, std::uint16_t index, const std::uint8_t* p, std::size_t length) {
    // Must come first, since the checks below read header bytes up to 15.
    if (length < AudioFecBuffer::kRepairHeaderBytes) return false;
    const std::uint16_t s = load_u16(p);
    if (p[5] != 1 || p[2] != 4 || p[3] != 2 || p[4] >= 2 || p[4] != index) return false;
    // The symbol size must hold the longest packet of the block, so no length in the header may
    // exceed it. This keeps the later cut of rebuilt packets inside their symbol.
    if (s < 1 || s > AudioFecBuffer::kMaxPacket) return false;
    for (int i = 0; i < 4; ++i)
        if (load_u16(p + 8 + 2 * i) > s) return false;
    return length == std::size_t{s} + AudioFecBuffer::kRepairHeaderBytes && frame_id % 4 == 0;
}

// Same symbol size and packet lengths (header bytes 0-1 and 8-15).
bool same_layout(const std::uint8_t* a, const std::uint8_t* b) {
    // Byte 4 holds the repair index and differs between the two packets of a block, so the whole
    // header cannot be compared.
    return std::memcmp(a, b, 2) == 0 && std::memcmp(a + 8, b + 8, 8) == 0;
}

}  // namespace

AudioFecBuffer::AudioFecBuffer(fec::FountainInit fountain_init) : fountain_init_(fountain_init) { reset(); }

void AudioFecBuffer::reset() {
    for (auto& g : groups_) g = AudioGroup{};
    started_ = false;
    next_ = 0;
    highest_base_ = 0;
    skip_armed_ = false;
    skip_deadline_ = 0;
    recent_ = {};
    recent_next_ = 0;
    recent_fill_ = 0;
    frame_samples_ = 480;
    frame_ms_ = 10;
    repair_symbols = groups_opened = packets_rebuilt = repair_attempts = repair_failed = 0;
    placeholders_played = decode_failures = late_packets = late_after_conceal = duplicates = 0;
    resyncs = guard_rejects = bad_packets = 0;
}

// Forgets the stored blocks and continues at q's block. The history goes too, because its sequence
// numbers belong to the old position; the learned frame size and the counters stay.
void AudioFecBuffer::resync(std::uint32_t q) {
    ++resyncs;
    for (auto& g : groups_) g = AudioGroup{};
    next_ = highest_base_ = block_of(q);
    skip_armed_ = false;
    recent_ = {};
    recent_next_ = 0;
    recent_fill_ = 0;
}

// Decides whether a packet is still of use, and may move next_ or clear all groups on the way.
// Callers must therefore run it before they look up a group.
bool AudioFecBuffer::sequence_rules(std::uint32_t q, bool data) {
    if (!started_) {
        started_ = true;
        // Starting at the block's first number leaves room for reordering: if 6 comes first,
        // playback begins at 4, and 4 and 5 are not late.
        next_ = highest_base_ = block_of(q);
    }
    if (next_ > q && next_ - q > kResyncBehind) resync(q);
    if (data && q < next_) {
        ++late_packets;
        // Tells packets that came after their gap was concealed from those already played, as far
        // back as the history reaches.
        for (std::size_t i = 0; i < recent_fill_; ++i)
            if (recent_[i].sequence == q && recent_[i].placeholder) {
                ++late_after_conceal;
                break;
            }
        return false;
    }
    // A repair packet stays useful until its whole block is out. For block 4, it is accepted with
    // next_ at 7 and refused at 8; the 64-bit sum cannot wrap.
    if (!data && std::uint64_t{q} + 3 < next_) return false;
    // With next_ at 4, packet 36 is accepted and 37 restarts the buffer at block 36.
    if (q > next_ && q - next_ > kResyncAhead) resync(q);
    return true;
}

AudioFecBuffer::AudioGroup* AudioFecBuffer::find_group(std::uint32_t base) {
    for (auto& g : groups_)
        if (g.in_use && g.base == base) return &g;
    return nullptr;
}

// Starts the wait for a block of which nothing has arrived although a later one has. An armed
// deadline is not moved by further packets, or a steady stream would postpone the skip for ever.
void AudioFecBuffer::arm_skip(std::uint32_t block, std::uint64_t now) {
    const std::uint32_t current = block_of(next_);
    if (block > current && find_group(current) == nullptr && !skip_armed_) {
        skip_armed_ = true;
        skip_deadline_ = now + frame_ms_;
    }
}

AudioFecBuffer::AudioGroup* AudioFecBuffer::find_or_open_group(std::uint32_t base, std::uint64_t now) {
    if (AudioGroup* g = find_group(base)) return g;
    for (auto& g : groups_) {
        if (g.in_use) continue;
        g = AudioGroup{};
        g.in_use = true;
        g.base = base;
        ++groups_opened;
        return &g;
    }
    // With every slot taken, the new packet is dropped. Finishing the overdue groups lets a later
    // collect_ready() release them and free their slots.
    finish_due_groups(now);
    return nullptr;
}

void AudioFecBuffer::push_data(std::uint32_t sequence, const std::uint8_t* packet, std::size_t length,
                               std::uint64_t now_ms, std::vector<ReleasedAudio>& out) {
    if (packet == nullptr || length == 0 || length > kMaxPacket) {
        ++bad_packets;
        return;
    }
    if (!sequence_rules(sequence, true)) return;
    const std::uint32_t b = block_of(sequence);
    arm_skip(b, now_ms);
    AudioGroup* g = find_or_open_group(b, now_ms);
    if (g == nullptr) return;
    const int i = static_cast<int>(sequence % 4);
    if (g->data_present[i]) {
        ++duplicates;
        return;
    }
    // A finished group still takes data: a packet that arrives before its turn is played in place
    // of a placeholder or a rebuilt copy.
    g->data_present[i] = true;
    g->data[i].assign(packet, packet + length);
    if (i == 3) {
        g->last_arrived = true;
        g->last_time = now_ms;
    }
    // Only a new highest index restarts the timing, so a reordered older packet does not delay the
    // repair.
    if (i > g->highest_index) {
        g->highest_index = i;
        g->highest_time = now_ms;
    }
    // Finish before collecting, so that packets rebuilt by this call are released by it as well.
    highest_base_ = std::max(highest_base_, b);
    finish_due_groups(now_ms);
    collect_ready(now_ms, out);
}

void AudioFecBuffer::push_repair(std::uint32_t frame_id, std::uint16_t packet_index, std::uint16_t packet_count,
                                 const std::uint8_t* plaintext, std::size_t length, std::uint64_t now_ms,
                                 std::vector<ReleasedAudio>& out) {
    if (plaintext == nullptr || packet_count != 4 || packet_index > 1 || length <= 15) {
        ++guard_rejects;
        return;
    }
    if (!repair_header_ok(frame_id, packet_index, plaintext, length)) {
        ++bad_packets;
        return;
    }
    if (!sequence_rules(frame_id, false)) return;
    arm_skip(frame_id, now_ms);
    AudioGroup* g = find_or_open_group(frame_id, now_ms);
    if (g == nullptr) return;
    // The first repair packet fixes the block's layout. One that disagrees is refused, as symbols
    // of different sizes cannot go into one decoder.
    if (!g->header_known) {
        g->header_known = true;
        std::memcpy(g->header.data(), plaintext, kRepairHeaderBytes);
        g->header_time = now_ms;
    } else if (!same_layout(g->header.data(), plaintext)) {
        ++bad_packets;
        return;
    }
    if (g->repair_present[packet_index]) {
        ++duplicates;
        return;
    }
    g->repair_present[packet_index] = true;
    g->repair[packet_index].assign(plaintext, plaintext + length);
    ++repair_symbols;
    highest_base_ = std::max(highest_base_, frame_id);
    finish_due_groups(now_ms);
    collect_ready(now_ms, out);
}

// The list is decoded even before the first accepted packet, so out is empty on return in either
// case.
void AudioFecBuffer::tick(std::uint64_t now_ms, std::vector<ReleasedAudio>& out) {
    if (started_) {
        finish_due_groups(now_ms);
        collect_ready(now_ms, out);
    }
    decode_and_play(out);
}

void AudioFecBuffer::finish_due_groups(std::uint64_t now) {
    for (auto& g : groups_) {
        if (!g.in_use || g.finished) continue;
        // Due one frame after the last packet would be expected. If index 1 is the highest so far
        // and frames last 10 ms, that is 30 ms after it arrived; after index 3 it is 10 ms. A
        // group known only by repair waits one frame.
        std::uint64_t due = 0;
        if (g.last_arrived) due = g.last_time + frame_ms_;
        else if (g.highest_index >= 0) due = g.highest_time + static_cast<std::uint64_t>(4 - g.highest_index) * frame_ms_;
        else if (g.header_known) due = g.header_time + frame_ms_;
        else continue;
        if (now >= due) finish_group(g);
    }
}

void AudioFecBuffer::finish_group(AudioGroup& g) {
    // Set before the repair is tried, so a failure is not repeated and the gaps become
    // placeholders.
    g.finished = true;
    const int data = static_cast<int>(std::count(g.data_present.begin(), g.data_present.end(), true));
    if (data == 4) return;
    // Four symbols are the least that can restore four packets, for example three data packets and
    // one repair packet.
    const int symbols = data + static_cast<int>(std::count(g.repair_present.begin(), g.repair_present.end(), true));
    if (!g.header_known || symbols < 4) {
        ++repair_failed;
        return;
    }
    ++repair_attempts;
    if (!repair_group(g)) ++repair_failed;
}

// Rebuilds the missing packets by treating the block as one message of four equal symbols. With a
// symbol size of 100 the message is 400 bytes and packet 2 starts at byte 200. Returns false
// without storing anything if a step fails.
bool AudioFecBuffer::repair_group(AudioGroup& g) {
    const std::uint32_t s = load_u16(g.header.data());
    std::array<std::uint16_t, 4> lengths{};
    for (int i = 0; i < 4; ++i) lengths[i] = load_u16(g.header.data() + 8 + 2 * i);
    // The symbol size comes from the repair header, so a data packet longer than it would overrun
    // the block buffer below.
    for (int i = 0; i < 4; ++i)
        if (g.data_present[i] && g.data[i].size() > s) return false;
    for (std::uint16_t r = 0; r < 2; ++r) {
        if (!g.repair_present[r]) continue;
        const auto& p = g.repair[r];
        if (!repair_header_ok(g.base, r, p.data(), p.size()) || !same_layout(g.header.data(), p.data())) return false;
    }
    if (!fountain_init_()) return false;
    auto decoder = fec::FountainDecoder::create(std::uint64_t{4} * s, s);
    if (!decoder) return false;
    using fec::FountainResult;
    std::vector<std::uint8_t> block(s);
    FountainResult result = FountainResult::NeedMore;
    for (unsigned i = 0; i < 4 && result != FountainResult::Success; ++i) {
        if (!g.data_present[i]) continue;
        // Shorter packets are padded with zeros to the symbol size; the buffer is reused, so bytes
        // of the previous packet must be cleared.
        std::fill(block.begin(), block.end(), 0);
        std::copy(g.data[i].begin(), g.data[i].end(), block.begin());
        result = decoder->decode(i, block.data(), s);
    }
    // Ids 0 to 3 are the data packets themselves, and the repair packets follow as 4 and 5.
    for (unsigned r = 0; r < 2 && result != FountainResult::Success; ++r)
        if (g.repair_present[r]) result = decoder->decode(4 + r, g.repair[r].data() + kRepairHeaderBytes, s);
    std::vector<std::uint8_t> message;
    bool ok = result == FountainResult::Success;
    if (ok) {
        message.resize(std::size_t{4} * s);
        ok = decoder->recover(message.data(), message.size());
    }
    decoder.reset();
    if (!ok) return false;
    for (int i = 0; i < 4; ++i) {
        if (g.data_present[i]) continue;
        // Cuts the padding off again with the length from the header: a 60-byte packet in a
        // 100-byte symbol comes back as 60 bytes.
        const std::size_t len = std::min<std::size_t>(s, lengths[i]);
        const std::uint8_t* from = message.data() + std::size_t{s} * i;
        g.rebuilt[i].assign(from, from + len);
        g.rebuilt_present[i] = true;
        ++packets_rebuilt;
    }
    return true;
}

// The one step that moves playback forward: each call puts out exactly next_, and a placeholder
// uses up its number like a real packet.
void AudioFecBuffer::release(std::uint32_t sequence, bool placeholder, std::vector<std::uint8_t> payload,
                             std::vector<ReleasedAudio>& out) {
    out.push_back({sequence, placeholder, std::move(payload)});
    recent_[recent_next_] = {sequence, placeholder};
    recent_next_ = (recent_next_ + 1) % recent_.size();
    recent_fill_ = std::min(recent_fill_ + 1, recent_.size());
    ++next_;
}

// Releases as far as possible and stops at the first packet that may still come. Later packets
// wait behind it, which keeps the output in order.
void AudioFecBuffer::collect_ready(std::uint64_t now, std::vector<ReleasedAudio>& out) {
    for (;;) {
        const std::uint32_t current = block_of(next_);
        if (AudioGroup* g = find_group(current)) {
            // Something of this block has arrived, so the group's own deadline replaces the skip.
            skip_armed_ = false;
            const int i = static_cast<int>(next_ % 4);
            if (g->data_present[i]) release(next_, false, g->data[i], out);
            else if (g->rebuilt_present[i]) release(next_, false, g->rebuilt[i], out);
            else if (g->finished) release(next_, true, {}, out);
            else return;
            if (next_ % 4 == 0) *g = AudioGroup{};  // the block is out: free its slot
            continue;
        }
        if (skip_armed_ && now >= skip_deadline_ && highest_base_ >= current) {
            // Nothing of this block arrived in time: play it as concealment.
            while (block_of(next_) == current) release(next_, true, {}, out);
            // Stays armed with the old deadline if a later block is known, so a run of missing
            // blocks goes out together. With next_ at 4 and only block 12 present, 4 to 11 become
            // placeholders in one call.
            skip_armed_ = highest_base_ >= block_of(next_);
            continue;
        }
        return;
    }
}

// Needs pcm_ sized by decode_and_play(). Lasts as long as the last normal frame, so playback keeps
// its pace.
void AudioFecBuffer::conceal_one() {
    const int got = conceal ? conceal(pcm_.data(), frame_samples_) : 0;
    ++placeholders_played;
    if (got > 0) {
        if (play) play(pcm_.data(), got);
        return;
    }
    // Without a concealment result, a frame of silence is played; samples are counted per channel,
    // hence the product.
    std::fill(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(frame_samples_) * std::max(channels, 1), 0.0f);
    if (play) play(pcm_.data(), frame_samples_);
}

void AudioFecBuffer::decode_and_play(std::vector<ReleasedAudio>& out) {
    pcm_.resize(static_cast<std::size_t>(std::max(channels, 1)) * kMaxFrameSamples);
    for (const auto& r : out) {
        if (r.placeholder) {
            conceal_one();
            continue;
        }
        // A missing decoder counts as a failure, and a failed packet is concealed so that its time
        // is still filled.
        const int got = decode ? decode(r.payload.data(), r.payload.size(), pcm_.data(), kMaxFrameSamples) : -1;
        if (got < 1) {
            ++decode_failures;
            conceal_one();
            continue;
        }
        // Other sizes are played but not learned, so one odd packet does not change the deadlines.
        if (opus_frame_size(got)) {
            frame_samples_ = got;
            // Rounds up to whole milliseconds at 48 kHz: 120 samples last 2.5 ms and give 3, while
            // 480 give exactly 10.
            frame_ms_ = (static_cast<std::uint64_t>(got) * 1000 + 47999) / 48000;
        }
        if (play) play(pcm_.data(), got);
    }
    out.clear();
}

}  // namespace tw
