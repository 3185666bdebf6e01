/*
 * Sends control messages as sealed datagrams while the direct path works and over the relay
 * callback otherwise. Reliable messages share one sequence across both routes; those sent as
 * datagrams stay pending with their text until an acknowledgement, and move to the relay when the
 * path fails. A worker thread repeats turn(), which resends, probes, changes state and returns its
 * next wake time, while on_datagram() takes acknowledgements and brings a probing link up. State
 * is shared under mutex_; sending, relaying, delivering and logging happen after it is released.
 * After stop() messages still go out, by relay.
 */
#include "transport/direct_control_link.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "platform/clock/clock.h"

namespace tw::ctl {

namespace {

constexpr auto kUp = static_cast<std::uint8_t>(LinkState::up);
constexpr auto kProbing = static_cast<std::uint8_t>(LinkState::probing);
constexpr auto kOff = static_cast<std::uint8_t>(LinkState::off);

// These lose their value when a newer one exists, so they are sent once, without acknowledgement
// or resending.
bool newest_only_type(const std::string& type) { return type == "ping" || type == "pong" || type == "stats"; }

// Our own writer for the texts we send: compact, members in key order; text
// that is not valid UTF-8 is replaced rather than throwing.
std::string write_json(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const char* link_state_name(std::uint8_t state) {
    switch (state) {
        case kOff: return "off";
        case kProbing: return "probing";
        case kUp: return "up";
        default: return "?";
    }
}

DirectControlLink::DirectControlLink(const LinkKey& send_key, const LinkKey& receive_key,
                                     ControlLinkCallbacks callbacks, ControlLinkConfig config)
    : send_key_(send_key), receive_key_(receive_key), callbacks_(std::move(callbacks)), config_(config) {}

DirectControlLink::~DirectControlLink() {
    stop();
    {
        // Released by its own thread: that thread ends on the stop flag by itself.
        std::lock_guard<std::mutex> thread_lock(thread_mutex_);
        // stop() has joined the thread unless it was called on that thread. Destroying a
        // std::thread that is still joinable would end the process.
        if (thread_.joinable()) thread_.detach();
    }
    // sodium_memzero is not optimised away, as a plain memset before destruction may be.
    sodium_memzero(send_key_.data(), send_key_.size());
    sodium_memzero(receive_key_.data(), receive_key_.size());
}

ControlLinkStats DirectControlLink::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_locked();
}

// The caller holds mutex_. The two atomic counters are read the same way but can be raised without
// the lock.
ControlLinkStats DirectControlLink::stats_locked() const {
    ControlLinkStats s;
    s.state = state_;
    s.sent_reliable = sent_reliable_;
    s.sent_unreliable = sent_unreliable_;
    s.sent_relay = sent_relay_;
    s.resent = resent_;
    s.fell_back = fell_back_;
    s.acked = acked_;
    s.srtt_us = srtt_us_;
    s.delivered = delivered_;
    s.refused = refused_.load(std::memory_order_relaxed);
    s.ignored = ignored_.load(std::memory_order_relaxed);
    return s;
}

// The caller holds mutex_. With a factor of 2, a smoothed round trip of 30000 us gives 60000 us,
// then the limits apply; the configured initial value stands in until there is a round trip.
std::int64_t DirectControlLink::timeout_locked() const {
    const std::int64_t base = srtt_us_ > 0 ? srtt_us_ : config_.rto_initial_us;
    const auto timeout = static_cast<std::int64_t>(static_cast<double>(base) * config_.rto_factor);
    return std::clamp(timeout, config_.rto_min_us, config_.rto_max_us);
}

std::int64_t DirectControlLink::retransmission_timeout_us() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeout_locked();
}

// Works on copies taken under the lock, so the log callback runs without it. Its first argument is
// true when the link leaves "up".
void DirectControlLink::log_change(std::uint8_t from, const ControlLinkStats& now) const {
    if (!callbacks_.log || from == now.state) return;
    callbacks_.log(from == kUp,
                   fmt::format("Control: direct link {} -> {} (udp {} reliable + {} unreliable, relay {}, resent {}, "
                               "fell back {}, srtt {} ms)",
                               link_state_name(from), link_state_name(now.state), now.sent_reliable,
                               now.sent_unreliable, now.sent_relay, now.resent, now.fell_back, now.srtt_us / 1000));
}

// ---- sealing ------------------------------------------------------------------

bool DirectControlLink::seal_and_send(std::uint8_t type, std::uint32_t number, const std::string& payload) {
    if (!callbacks_.send_datagram || payload.size() > kMaxControlPayload) return false;
    std::uint8_t nonce[kControlNonceSize];
    // A new nonce for every send, so a resent message is a different datagram with the same number
    // inside.
    randombytes_buf(nonce, sizeof nonce);
    const std::vector<std::uint8_t> datagram = seal_control_datagram(
        send_key_, type, number, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), nonce);
    if (datagram.empty()) return false;
    return callbacks_.send_datagram(datagram.data(), datagram.size());
}

// ---- sending --------------------------------------------------------------------

bool DirectControlLink::send_message(const std::string& json) {
    nlohmann::json message = nlohmann::json::parse(json, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        // Text that is not a JSON object cannot carry a "cseq", so it is relayed unchanged and
        // untracked.
        return callbacks_.relay_send ? callbacks_.relay_send(json) : false;
    }
    std::string type;
    const auto it = message.find("type");
    // A missing or non-text type stays empty and is handled as reliable.
    if (it != message.end() && it->is_string()) type = it->get<std::string>();
    if (newest_only_type(type)) return send_newest_only(json, type == "ping");
    return send_reliable(std::move(message), json.size(), type);
}

bool DirectControlLink::send_newest_only(const std::string& json, bool is_ping) {
    // 0 means that no number was taken and the message has to be relayed.
    std::uint32_t number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stop_ && state_ == kUp && json.size() <= kMaxControlPayload) number = next_newest_only_++;
    }
    if (number == 0 || !seal_and_send(static_cast<std::uint8_t>(ControlType::newest_only), number, json)) {
        return callbacks_.relay_send ? callbacks_.relay_send(json) : false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++sent_unreliable_;
    // The agent answers a ping with a pong; silence after it means the path is gone.
    if (is_ping && unanswered_since_us_ == 0) unanswered_since_us_ = now_us();
    return true;
}

bool DirectControlLink::send_reliable(nlohmann::json message, std::size_t text_length, const std::string& type) {
    std::uint32_t number = 0;
    bool datagram = false;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t now = now_us();
        // The route is chosen before the final text exists, so its length is estimated with room
        // for the added members.
        std::size_t estimate = text_length + kCseqAllowance;
        // Reports numbers that will not arrive. The list is emptied here, and relay_reliable()
        // reads the numbers back from the text if this message is refused too.
        if (!dropped_.empty()) {
            message["cdrop"] = std::vector<std::uint32_t>(dropped_.begin(), dropped_.end());
            estimate += kDropAllowance * dropped_.size();
            dropped_.clear();
        }
        const bool fits = !stop_ && estimate <= kMaxControlPayload;
        // Taken whichever route is used, so the receiver sees one sequence.
        number = next_reliable_++;
        // A full window sends the message by relay instead of letting it wait.
        datagram = state_ == kUp && fits && pending_.size() < config_.max_in_flight;
        if (datagram) {
            // Recorded before the datagram leaves, because the acknowledgement can arrive before
            // the send call returns.
            pending_.push_back(Pending{number, now, now, 1});
            if (unanswered_since_us_ == 0) unanswered_since_us_ = now;
            ++sent_reliable_;
        } else {
            ++sent_relay_;
        }
        message["cseq"] = number;
        text = write_json(message);
        // Resends and the fallback use this exact text, with its "cseq" and "cdrop".
        if (datagram) retained_[number] = text;
        // The worker may be sleeping past the new message's deadline and has to work out its wake
        // time again.
        wake_requested_ = true;
    }
    wake_.notify_all();

    if (!datagram) return relay_reliable(number, text);

    if (seal_and_send(static_cast<std::uint8_t>(ControlType::reliable), number, text)) {
        // The end of the session must reach the agent even if this datagram is lost.
        if (type == "end_session" && callbacks_.relay_send) callbacks_.relay_send(text);
        return true;
    }

    // The media path is gone: everything pending goes over the control connection.
    std::vector<Retransmit> moved;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // If the worker has already fallen back, it took this message along and relays it; the
        // list then stays empty and the result is true.
        if (state_ != kOff) {
            fall_back_locked(moved);
            state_ = kOff;
        }
    }
    bool all = true;
    // The call stands before the && so that an earlier refusal does not stop the remaining
    // messages from being relayed.
    for (const Retransmit& m : moved) all = relay_reliable(m.number, m.text) && all;
    return all;
}

// Called without mutex_. If the relay refuses, the number is noted as dropped, along with those
// the text carried: message 9 with "cdrop" [4, 7] puts back 4, 7 and 9.
bool DirectControlLink::relay_reliable(std::uint32_t number, const std::string& text) {
    if (callbacks_.relay_send && callbacks_.relay_send(text)) return true;
    std::vector<std::uint32_t> carried;
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_object()) {
        const auto it = message.find("cdrop");
        if (it != message.end() && it->is_array()) {
            for (const auto& n : *it) {
                if (n.is_number_unsigned()) carried.push_back(n.get<std::uint32_t>());
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::uint32_t n : carried) note_dropped_locked(n);
        note_dropped_locked(number);
        // Starts the waiting time before turn() sends a message just to report the drops.
        last_refusal_us_ = now_us();
        wake_requested_ = true;
    }
    wake_.notify_all();
    return false;
}

void DirectControlLink::note_dropped_locked(std::uint32_t number) {
    if (std::find(dropped_.begin(), dropped_.end(), number) != dropped_.end()) return;
    // The list is bounded; when it is full the oldest number is forgotten.
    if (dropped_.size() >= kMaxDropped) dropped_.pop_front();
    dropped_.push_back(number);
}

// The caller holds mutex_, sets the new state itself, and relays the result after unlocking. Texts
// come out in ascending number order and keep their numbers.
void DirectControlLink::fall_back_locked(std::vector<Retransmit>& out) {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(pending_.size());
    for (const Pending& p : pending_) numbers.push_back(p.number);
    std::sort(numbers.begin(), numbers.end());
    pending_.clear();
    fell_back_ += numbers.size();
    for (const std::uint32_t n : numbers) {
        auto it = retained_.find(n);
        if (it == retained_.end()) continue;
        out.push_back(Retransmit{n, std::move(it->second)});
        retained_.erase(it);
    }
}

// ---- receiving ------------------------------------------------------------------

bool DirectControlLink::on_datagram(const std::uint8_t* data, std::size_t length) {
    OpenedControl opened;
    if (open_control_datagram(receive_key_, data, length, opened) != ControlRefusal::none) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    std::uint8_t before = 0;
    bool changed = false;
    bool deliver = false;
    ControlLinkStats after;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t now = now_us();
        before = state_;
        // Runs for a message that brings news: it ends the silence and lifts a probing link to up.
        // A link that is off stays off, since turn() alone starts probing.
        const auto taken = [&] {
            unanswered_since_us_ = 0;
            if (state_ == kProbing) state_ = kUp;
            changed = true;
        };
        switch (static_cast<ControlType>(opened.type)) {
            case ControlType::ack: {
                const auto it = std::find_if(pending_.begin(), pending_.end(),
                                             [&](const Pending& p) { return p.number == opened.number; });
                // A second acknowledgement, or one for a message already moved to the relay, finds
                // nothing and changes nothing.
                if (it == pending_.end()) break;
                taken();
                if (it->sends == 1) {
                    // A message sent more than once cannot tell which send was answered.
                    const auto sample = static_cast<std::int64_t>(now - it->first_send_us);
                    if (now > it->first_send_us && sample > 0) {
                        // A new sample weighs one eighth: 40000 us and a sample of 80000 give
                        // (80000 + 280000) / 8 = 45000.
                        srtt_us_ = srtt_us_ == 0 ? sample : (sample + 7 * srtt_us_) / 8;
                    }
                }
                pending_.erase(it);
                ++acked_;
                retained_.erase(opened.number);
                break;
            }
            case ControlType::newest_only:
                // Numbers start at 1, so the last one is 0 until the first arrives.
                if (opened.number <= last_newest_only_) break;
                // Numbers must rise: after 5, a late 3 or a repeated 5 is not delivered, while a
                // gap is accepted.
                last_newest_only_ = opened.number;
                taken();
                deliver = true;
                ++delivered_;
                break;
            case ControlType::probe_answer:
                // Accepts an answer to a probe that was really sent and is newer than the last one
                // answered, so an old answer cannot bring the link up.
                if (opened.number == 0 || opened.number > last_probe_sent_ || opened.number <= last_probe_answered_) {
                    break;
                }
                last_probe_answered_ = opened.number;
                taken();
                break;
            // These types travel towards the agent; one arriving here is ignored.
            case ControlType::reliable:
            case ControlType::probe:
                break;
        }
        after = stats_locked();
    }
    if (!changed) ignored_.fetch_add(1, std::memory_order_relaxed);
    log_change(before, after);
    // Without the lock held, the callback may itself call send_message().
    if (deliver && callbacks_.deliver) callbacks_.deliver(opened.payload);
    return true;
}

// ---- timers -----------------------------------------------------------------------

std::uint64_t DirectControlLink::turn() {
    // The callbacks are asked before locking. A missing path_alive counts as a dead path, so the
    // link then stays off.
    const bool alive = callbacks_.path_alive ? callbacks_.path_alive() : false;
    const float rtt = callbacks_.media_rtt ? callbacks_.media_rtt() : 0.0f;
    const std::uint64_t now = now_us();

    std::vector<Retransmit> fallen;
    std::vector<Retransmit> resend;
    std::uint32_t probe = 0;
    bool skip_due = false;
    std::uint8_t before = 0;
    ControlLinkStats after;
    std::uint64_t wake = now + kMaxWaitUs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return now + kMaxWaitUs;
        // Cleared at the start, so a request made later in this pass survives and cuts the next
        // wait short.
        wake_requested_ = false;
        before = state_;

        if (!rtt_seeded_ && rtt > 0.0f) {
            // The media path's round trip seeds the timeout until acknowledgements measure it.
            rtt_seeded_ = true;
            // Milliseconds to microseconds: 25.0 becomes 25000.
            const auto h = static_cast<std::int64_t>(rtt * 1000.0f);
            if (h > 0) srtt_us_ = srtt_us_ == 0 ? h : (h + 7 * srtt_us_) / 8;
        }

        if (alive && state_ == kOff) {
            state_ = kProbing;
            // Due at once, so the first probe goes out in this same pass.
            next_probe_us_ = now;
        } else if (!alive && state_ != kOff) {
            fall_back_locked(fallen);
            state_ = kOff;
        }

        const std::int64_t timeout = timeout_locked();
        if (state_ == kUp) {
            std::vector<Pending*> due;
            bool failed = false;
            for (Pending& p : pending_) {
                // The clock was read before the lock, so another thread may have sent in between
                // with a later time; such a message is not due.
                if (static_cast<std::int64_t>(now - p.last_send_us) < timeout || now < p.last_send_us) continue;
                // With a limit of 3 a message goes out once and is resent twice; the next timeout
                // fails the whole link, not just this message.
                if (p.sends >= config_.max_sends) {
                    failed = true;
                    break;
                }
                due.push_back(&p);
            }
            if (unanswered_since_us_ != 0 && now > unanswered_since_us_ &&
                static_cast<std::int64_t>(now - unanswered_since_us_) > config_.unanswered_limit_us) {
                failed = true;
            }
            if (failed) {
                fall_back_locked(fallen);
                // The media path still looks alive, so the link goes on probing rather than off,
                // with the first probe one timeout away.
                state_ = kProbing;
                next_probe_us_ = now + static_cast<std::uint64_t>(timeout);
                unanswered_since_us_ = 0;
            } else {
                for (Pending* p : due) {
                    p->last_send_us = now;
                    ++p->sends;
                    ++resent_;
                    // Copied, not moved: the text is needed again if this send is lost too.
                    resend.push_back(Retransmit{p->number, retained_[p->number]});
                }
                if (!due.empty() && unanswered_since_us_ == 0) unanswered_since_us_ = now;
            }
        } else if (state_ == kProbing && now >= next_probe_us_) {
            probe = ++last_probe_sent_;
            next_probe_us_ = now + static_cast<std::uint64_t>(config_.probe_interval_us);
        }

        if (!dropped_.empty()) {
            const std::uint64_t after_refusal = last_refusal_us_ + kSkipAfterRefusalUs;
            // Waits a while after a refusal and keeps a distance from the last report, so a relay
            // that is down is not flooded.
            if (now >= after_refusal && now >= last_skip_us_ + kSkipIntervalUs) {
                skip_due = true;
                last_skip_us_ = now;
            }
            // The later of the two limits counts. After a report was decided above, last_skip_us_
            // is now, so the wake time is a full interval away.
            wake = std::min(wake, std::max(after_refusal, last_skip_us_ + kSkipIntervalUs));
        }
        if (state_ == kUp) {
            for (const Pending& p : pending_) wake = std::min(wake, p.last_send_us + static_cast<std::uint64_t>(timeout));
            if (unanswered_since_us_ != 0) {
                // The silence check asks for more than the limit, so waking exactly on it would
                // find nothing to do.
                wake = std::min(wake, unanswered_since_us_ + static_cast<std::uint64_t>(config_.unanswered_limit_us) + 1);
            }
        } else if (state_ == kProbing) {
            wake = std::min(wake, next_probe_us_);
        }
        after = stats_locked();
    }
    log_change(before, after);

    for (const Retransmit& r : resend) {
        seal_and_send(static_cast<std::uint8_t>(ControlType::reliable), r.number, r.text);
    }
    // Probe numbers start at 1, so 0 means none is due.
    if (probe != 0) seal_and_send(static_cast<std::uint8_t>(ControlType::probe), probe, std::string());
    std::sort(fallen.begin(), fallen.end(), [](const Retransmit& a, const Retransmit& b) { return a.number < b.number; });
    for (const Retransmit& m : fallen) relay_reliable(m.number, m.text);
    // Goes out as an ordinary reliable message, and send_reliable() attaches the dropped numbers.
    // It takes mutex_ itself, so it has to run after the unlock.
    if (skip_due) send_message(R"({"type":"ctl_skip"})");
    return wake;
}

void DirectControlLink::run() {
    for (;;) {
        const std::uint64_t wake = turn();
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_) return;
        const std::uint64_t now = now_us();
        // The lower bound keeps a wake time already past from turning the loop into a spin.
        const std::int64_t wait_us =
            std::clamp<std::int64_t>(wake > now ? static_cast<std::int64_t>(wake - now) : 0, kMinWaitUs, kMaxWaitUs);
        // The predicate covers spurious wakeups and also a request or stop that came before the
        // wait began.
        wake_.wait_for(lock, std::chrono::microseconds(wait_us), [this] { return stop_ || wake_requested_; });
        if (stop_) return;
    }
}

void DirectControlLink::start() {
    std::lock_guard<std::mutex> thread_lock(thread_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second start does nothing, and a stopped link cannot be started again. Taking mutex_
        // inside thread_mutex_ is the order to keep.
        if (stop_ || thread_.joinable()) return;
    }
    thread_ = std::thread([this] { run(); });
}

void DirectControlLink::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so the worker cannot miss it between testing the predicate and going
        // to sleep.
        stop_ = true;
    }
    wake_.notify_all();
    // mutex_ is released by now; the worker needs it to see the flag, so joining while holding it
    // would deadlock.
    std::lock_guard<std::mutex> thread_lock(thread_mutex_);
    // A thread cannot join itself, so a stop from inside a callback on the worker just sets the
    // flag. A repeated stop finds nothing to join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tw::ctl
