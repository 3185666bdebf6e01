/*
 * Plays the agent's end of an encrypted datagram link and puts numbered messages from two paths
 * back in order. on_datagram() opens a datagram and on_control_line() parses a text line; both
 * pass numbered messages to accept_locked(), which drops repeats and closes gaps. Answers go
 * through answer_locked(), where faults are applied, into a queue that one thread empties through
 * the sender set by the caller. One mutex guards the shared state, methods ending in "_locked"
 * need it held, and the condition variable wakes both the sending thread and waiting tests.
 */
#include "sim/agent/control_link_peer.h"

#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace tw::sim {

namespace {

constexpr std::uint8_t kReliable = 1, kAck = 2, kNewestOnly = 3, kProbe = 4, kProbeAnswer = 5;
constexpr char kMagic[4] = {'T', 'W', 'C', '1'};

std::uint32_t read_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

PeerKey derive_peer_key(const std::vector<std::uint8_t>& input_key, const std::string& label, std::uint32_t epoch) {
    PeerKey key{};
    if (sodium_init() < 0 || input_key.size() != 32 || label.empty()) return key;
    std::vector<unsigned char> in(label.begin(), label.end());
    // The epoch follows the label low byte first: 0x01020304 appends 04 03 02 01. Both ends must
    // hash the same bytes to get the same key.
    for (int i = 0; i < 4; ++i) in.push_back(static_cast<unsigned char>((epoch >> (8 * i)) & 0xff));
    crypto_generichash_state state;
    crypto_generichash_init(&state, input_key.data(), input_key.size(), key.size());
    crypto_generichash_update(&state, in.data(), in.size());
    crypto_generichash_final(&state, key.data(), key.size());
    return key;
}

std::vector<std::uint8_t> seal_link_datagram(const PeerKey& key, std::uint8_t type, std::uint32_t number,
                                             const std::string& payload, const std::uint8_t* nonce) {
    std::string plain;
    plain.push_back(static_cast<char>(type));
    plain.push_back('\0');
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<char>((number >> (8 * i)) & 0xff));
    plain += payload;
    // Room for the magic (4) and nonce (24), then the inner header (6), the payload and the tag
    // (16). A 10-byte payload gives 28 + 16 + 16 = 60 bytes.
    std::vector<std::uint8_t> out(28 + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    std::memcpy(out.data(), kMagic, 4);
    if (nonce != nullptr) {
        std::memcpy(out.data() + 4, nonce, 24);
    } else {
        randombytes_buf(out.data() + 4, 24);
    }
    unsigned long long clen = 0;
    // The magic travels in the open but is passed as associated data, so the tag covers it;
    // opening must pass the same four bytes.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 28, &clen,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               reinterpret_cast<const unsigned char*>(kMagic), 4, nullptr,
                                               out.data() + 4, key.data());
    out.resize(28 + clen);
    return out;
}

bool open_link_datagram(const PeerKey& key, const std::uint8_t* data, std::size_t length, LinkMessage& out) {
    // The shortest datagram holds 28 bytes of magic and nonce, a 16-byte tag and the 6-byte inner
    // header, 50 in all. This check also keeps "plen - 6" below from wrapping around.
    if (data == nullptr || length < 28 + 16 + 6 || std::memcmp(data, kMagic, 4) != 0) return false;
    std::vector<unsigned char> plain(length);
    unsigned long long plen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, data + 28, length - 28,
                                                   reinterpret_cast<const unsigned char*>(kMagic), 4, data + 4,
                                                   key.data()) != 0) {
        return false;
    }
    out.type = plain[0];
    out.number = read_u32(plain.data() + 2);
    out.payload.assign(reinterpret_cast<const char*>(plain.data()) + 6, plen - 6);
    return true;
}

ControlLinkPeer::ControlLinkPeer(const std::vector<std::uint8_t>& input_key, std::uint32_t epoch,
                                 const LinkLabels& labels)
    : send_key_(derive_peer_key(input_key, labels.to_engine, epoch)),
      receive_key_(derive_peer_key(input_key, labels.to_agent, epoch)) {
    // Started in the body, once all members are built, because the loop uses the mutex, the queue
    // and the stop flag at once.
    sender_thread_ = std::thread([this] { sender_loop(); });
}

ControlLinkPeer::~ControlLinkPeer() { close(); }

void ControlLinkPeer::close() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the loop can't test the flag, miss the notification and then
        // sleep for good. Answers still queued are not sent, and a second close() finds nothing
        // left to join.
        stop_ = true;
    }
    changed_.notify_all();
    if (sender_thread_.joinable()) sender_thread_.join();
}

void ControlLinkPeer::set_sender(Sender sender) {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
}

void ControlLinkPeer::set_faults(const LinkFaults& faults) {
    std::lock_guard lock(mutex_);
    // Reseeded only when the seed changes, so switching another fault in mid-test carries on the
    // same random sequence.
    if (faults.seed != faults_.seed) rng_.seed(faults.seed);
    faults_ = faults;
    // Once reordering is off, no later answer would push the held one out, so it is queued here,
    // due at once whatever the answer delay.
    if (!faults_.reorder && !held_.empty()) {
        outgoing_.push_back({std::chrono::steady_clock::now(), std::move(held_)});
        held_.clear();
    }
    changed_.notify_all();
}

bool ControlLinkPeer::on_datagram(const std::uint8_t* data, std::size_t length) {
    LinkMessage m;
    std::lock_guard lock(mutex_);
    // The result tells whether the datagram opened, not whether it was used: one dropped by the
    // fault below still returns true, but is neither counted as seen nor answered.
    if (!open_link_datagram(receive_key_, data, length, m)) {
        ++refused_;
        return false;
    }
    if (faults_.drop_incoming > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < faults_.drop_incoming) {
        return true;
    }
    ++seen_;
    switch (m.type) {
        case kReliable: {
            // Acknowledged before the duplicate check, so a message repeated because its first
            // acknowledgement got lost is acknowledged again.
            answer_locked(kAck, m.number, {});
            // With exceptions off, bad JSON gives a value that is no object. The message is then
            // still accepted, with an empty type, so its number leaves no gap in the order.
            const auto j = nlohmann::json::parse(m.payload, nullptr, false);
            std::string type;
            std::vector<std::uint32_t> cdrop;
            if (j.is_object()) {
                if (j.contains("type") && j["type"].is_string()) type = j["type"].get<std::string>();
                if (j.contains("cdrop") && j["cdrop"].is_array()) {
                    for (const auto& n : j["cdrop"]) {
                        if (n.is_number_unsigned()) cdrop.push_back(n.get<std::uint32_t>());
                    }
                }
            }
            // The number comes from the sealed header here, while on_control_line() takes it from
            // the "cseq" field; both count in the same series.
            accept_locked(m.number, type, m.payload, "udp", cdrop);
            break;
        }
        case kNewestOnly: {
            newest_only_.push_back(m);
            const auto j = nlohmann::json::parse(m.payload, nullptr, false);
            if (faults_.answer_pings && j.is_object() && j.value("type", std::string()) == "ping") {
                nlohmann::json pong = {{"type", "pong"}};
                if (j.contains("ts")) pong["ts"] = j["ts"];
                answer_locked(kNewestOnly, next_newest_only_++, pong.dump());
            }
            break;
        }
        case kProbe:
            // Counted before the answer faults apply, whereas acks_sent_ grows only after the
            // checks for silence and loss.
            ++probes_answered_;
            answer_locked(kProbeAnswer, m.number, {});
            break;
        default:
            break;  // the engine sends no other types
    }
    changed_.notify_all();
    return true;
}

void ControlLinkPeer::on_control_line(const std::string& line) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    std::string type;
    std::uint32_t cseq = 0;
    std::vector<std::uint32_t> cdrop;
    if (j.is_object()) {
        if (j.contains("type") && j["type"].is_string()) type = j["type"].get<std::string>();
        if (j.contains("cseq") && j["cseq"].is_number_unsigned()) cseq = j["cseq"].get<std::uint32_t>();
        if (j.contains("cdrop") && j["cdrop"].is_array()) {
            for (const auto& n : j["cdrop"]) {
                if (n.is_number_unsigned()) cdrop.push_back(n.get<std::uint32_t>());
            }
        }
    }
    std::lock_guard lock(mutex_);
    // Zero also stands for a missing or unusable "cseq". Such a line is delivered at once, even
    // while numbered messages wait behind a gap.
    if (cseq == 0) {
        delivered_.push_back({0, type, line, "tcp"});
    } else {
        accept_locked(cseq, type, line, "tcp", cdrop);
    }
    changed_.notify_all();
}

void ControlLinkPeer::accept_locked(std::uint32_t cseq, const std::string& type, const std::string& text,
                                    const std::string& path, const std::vector<std::uint32_t>& cdrop) {
    // A number below next_expected_ was delivered or skipped already, and one in waiting_ came
    // earlier, perhaps by the other path. The first copy wins, and the repeat's "cdrop" list is
    // not read.
    if (cseq < next_expected_ || waiting_.count(cseq) != 0) {
        ++duplicates_;
        return;
    }
    waiting_[cseq] = DeliveredMessage{cseq, type, text, path};
    // Numbers the engine lost on both paths: skip them unless they arrived after all.
    for (const std::uint32_t n : cdrop) {
        if (n >= next_expected_ && waiting_.count(n) == 0) skipped_.insert(n);
    }
    // Moves on while the next number is either here or given up. Say 1 is expected and 3 arrives
    // with "cdrop" [2]: nothing moves. When 1 arrives, it is delivered, 2 is passed over, 3 is
    // delivered and 4 is expected next.
    for (;;) {
        auto it = waiting_.find(next_expected_);
        if (it != waiting_.end()) {
            delivered_.push_back(std::move(it->second));
            waiting_.erase(it);
            // A number reported lost that turned up before its turn is delivered like the others
            // and no longer counts as skipped.
            skipped_.erase(next_expected_);
        } else if (skipped_.count(next_expected_) == 0) {
            break;
        }
        ++next_expected_;
    }
}

void ControlLinkPeer::answer_locked(std::uint8_t type, std::uint32_t number, const std::string& payload) {
    // The faults act in a fixed order: silence, random loss, delay, reordering. An answer lost in
    // the first two is never sealed or queued.
    if (!faults_.answering) return;
    if (faults_.drop_outgoing > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < faults_.drop_outgoing) {
        return;
    }
    if (type == kAck) ++acks_sent_;
    auto datagram = seal_link_datagram(send_key_, type, number, payload);
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(faults_.answer_delay_ms);
    // Swaps answers in pairs: A is held, then B arrives and the queue gets B, A, both due at B's
    // time. A lone answer stays held until another comes or the fault is turned off.
    if (faults_.reorder) {
        if (held_.empty()) {
            held_ = std::move(datagram);
            return;
        }
        outgoing_.push_back({due, std::move(datagram)});
        outgoing_.push_back({due, std::move(held_)});
        held_.clear();
    } else {
        outgoing_.push_back({due, std::move(datagram)});
    }
    changed_.notify_all();
}

bool ControlLinkPeer::send_newest_only(const std::string& json) {
    std::lock_guard lock(mutex_);
    // Goes straight to the queue, so loss, delay, silence and reordering don't touch it. It shares
    // its counter with the pongs, so the two kinds never take the same number in turn.
    auto datagram = seal_link_datagram(send_key_, kNewestOnly, next_newest_only_++, json);
    outgoing_.push_back({std::chrono::steady_clock::now(), std::move(datagram)});
    changed_.notify_all();
    return true;
}

bool ControlLinkPeer::send_datagram(const std::vector<std::uint8_t>& datagram) {
    Sender sender;
    {
        std::lock_guard lock(mutex_);
        // Copied out so that the callback runs without the lock, on the caller's own thread, past
        // the queue and the faults.
        sender = sender_;
    }
    return sender && sender(datagram);
}

// Looks only at the front of the queue, so an entry due sooner waits behind one due later. The
// state is checked afresh after every wake-up, which makes notifications meant for other waiters
// harmless.
void ControlLinkPeer::sender_loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const auto now = std::chrono::steady_clock::now();
        // Answers leave in the order they were queued once their time has come.
        if (!outgoing_.empty() && outgoing_.front().due <= now) {
            Outgoing o = std::move(outgoing_.front());
            outgoing_.pop_front();
            Sender sender = sender_;
            // Unlocked during the callback so that it may call back into the peer and doesn't hold
            // up arriving datagrams. The entry has left the queue by then, so changes to the queue
            // can't touch it.
            lock.unlock();
            if (sender) sender(o.datagram);
            lock.lock();
            continue;
        }
        if (outgoing_.empty()) {
            changed_.wait(lock);
        } else {
            // The deadline is a reference into the queue, used while the lock is released. It
            // stays valid because other threads only append, which doesn't move a deque's
            // elements, and only this loop removes them.
            changed_.wait_until(lock, outgoing_.front().due);
        }
    }
}

// This and the other readers return copies taken under the lock, so a result is a snapshot that
// later arrivals don't change.
std::vector<DeliveredMessage> ControlLinkPeer::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::vector<DeliveredMessage> ControlLinkPeer::delivered_of_type(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<DeliveredMessage> out;
    for (const auto& d : delivered_) {
        if (d.type == type) out.push_back(d);
    }
    return out;
}

std::vector<LinkMessage> ControlLinkPeer::newest_only() const {
    std::lock_guard lock(mutex_);
    return newest_only_;
}

std::set<std::uint32_t> ControlLinkPeer::skipped() const {
    std::lock_guard lock(mutex_);
    return skipped_;
}

std::uint32_t ControlLinkPeer::next_expected() const {
    std::lock_guard lock(mutex_);
    return next_expected_;
}

std::uint64_t ControlLinkPeer::duplicates() const {
    std::lock_guard lock(mutex_);
    return duplicates_;
}

std::uint64_t ControlLinkPeer::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

std::uint64_t ControlLinkPeer::datagrams_seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::uint64_t ControlLinkPeer::acks_sent() const {
    std::lock_guard lock(mutex_);
    return acks_sent_;
}

std::uint64_t ControlLinkPeer::probes_answered() const {
    std::lock_guard lock(mutex_);
    return probes_answered_;
}

bool ControlLinkPeer::wait_for_type(const std::string& type, std::size_t count, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    // Counts the whole history, so messages that arrived before the call count too, and a count of
    // 0 succeeds at once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        std::size_t n = 0;
        for (const auto& d : delivered_) n += d.type == type ? 1 : 0;
        return n >= count;
    });
}

bool ControlLinkPeer::wait_until(const std::function<bool()>& condition, int timeout_ms) const {
    // The condition may call the peer's own readers, so it runs without the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before the deadline, so the condition runs at least once even with a timeout of
        // 0.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(mutex_);
        // A notification can slip by between the test above and this lock. The 10 ms limit bounds
        // that delay and also serves conditions that don't depend on this peer.
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

}  // namespace tw::sim
