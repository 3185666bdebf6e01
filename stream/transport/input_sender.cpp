/*
 * Encrypts input records and sends them as UDP datagrams, repeating those whose loss would leave a
 * key or button stuck. Nothing goes out until connect and set_key have both succeeded. An event is
 * sealed once, sent once or twice through the relay path, the mux path or the own socket, and a
 * release is also kept in a slot for a later timed resend. send_mutex_ covers the peer, the paths
 * and the counters, cache_mutex_ the slots, the button state and the timer; the mutex in life_
 * keeps timer handlers from running on a destroyed sender.
 */
#include "transport/input_sender.h"

#include <asio/ip/address_v4.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/clock/clock.h"

namespace tw {
namespace {

// A released button or key goes out a third time this long after the event.
constexpr std::int64_t kResendDelayUs = 15'000;
// The resend timer never waits less than this.
constexpr std::int64_t kMinTimerWaitUs = 1'000;
// The path report is written once this much time has passed.
constexpr std::uint64_t kReportPeriodUs = 10'000'000;
// DSCP class selector 7 in the IP TOS byte.
constexpr int kTosCs7 = 224;

// Key slots are told apart by key identity. Button slots use id 0, since one buttons byte
// describes all buttons.
constexpr std::uint8_t kSlotKey = 0;
constexpr std::uint8_t kSlotButton = 1;

constexpr std::uint8_t type_byte(InputEventType t) { return static_cast<std::uint8_t>(t); }

// A float statistic as a u16 on the wire: 0 when not above 0 (NaN too),
// 65535 at or above the top, else rounded half up.
std::uint16_t stat_u16(float value) {
    // Written as a negation because comparisons with NaN are false; value <= 0 would let NaN
    // through to the cast.
    if (!(value > 0.0f)) return 0;
    // Must precede the cast: converting a float beyond the integer's range is undefined.
    if (value >= 65535.0f) return 65535;
    return static_cast<std::uint16_t>(value + 0.5f);
}

// Packs virtual key, scan code and the E0 bit: key 0xA3, scan 0x1D, flags 2 give 0x00A31D02. The
// other flag bits are left out, so a press and release differing in them still match.
std::uint32_t key_identity(const InputEvent& e) {
    return (static_cast<std::uint32_t>(e.u16(12)) << 16) | (static_cast<std::uint32_t>(e.bytes[14]) << 8) |
           static_cast<std::uint32_t>(e.bytes[15] & 2);
}

// Signed, so that the time left until a due time can go negative when it has passed.
std::int64_t now_signed() { return static_cast<std::int64_t>(now_us()); }

}  // namespace

// Fractions travel as scaled integers: 2.5 % loss becomes 250, and 59.94 fps becomes 599.
InputEvent make_link_stats(const LinkStatsSample& s, std::uint64_t time_us) {
    auto e = make_input_event(InputEventType::LinkStats, time_us);
    // Caps the loss field at 10000. A NaN passes through std::min and becomes 0 in stat_u16.
    const float loss = std::min(s.packet_loss_pct, 100.0f);
    e.put_u16(12, stat_u16(loss * 100.0f));
    e.put_u16(14, stat_u16(s.media_rtt_ms));
    e.put_u16(16, stat_u16(s.decoded_fps * 10.0f));
    e.put_u16(18, stat_u16(s.jitter_ms * 10.0f));
    e.put_u32(20, s.frames_given_up);
    e.put_u32(24, s.awaiting_keyframe ? 1u : 0u);
    return e;
}

InputSender::InputSender(asio::io_context& io)
    : io_(io), socket_(io), timer_(io), life_(std::make_shared<Life>()) {
    // A second initialization returns 1, which is no failure, hence the test for negative values.
    if (sodium_init() < 0) spdlog::critical("InputSender: libsodium initialization failed");
    asio::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    // Port 0 lets the system choose a free port; local_endpoint reports it.
    if (!ec) socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) spdlog::error("InputSender: socket setup failed: {}", ec.message());
}

InputSender::~InputSender() {
    // Stopping first clears running_, so a handler still at work does not arm the timer again.
    stop();
    {
        // After this no timer handler runs any more, and none still runs.
        std::lock_guard<std::mutex> life(life_->mutex);
        // A handler that fires later holds its own reference to life_, sees this flag and returns
        // without touching the sender.
        life_->alive = false;
    }
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        relay_path_ = nullptr;
        mux_path_ = nullptr;
        asio::error_code ec;
        socket_.close(ec);
    }
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        timer_.cancel();
    }
    // Unlike a plain memset, this is not dropped by the optimizer as a dead store.
    sodium_memzero(key_.data(), key_.size());
}

// Blocks during the lookup, so callers run it before taking send_mutex_. Takes the first IPv4
// result and leaves out untouched on failure.
bool InputSender::resolve(const std::string& host, std::uint16_t port, asio::ip::udp::endpoint& out,
                          std::string& error) {
    // The resolver takes an empty host as this machine; input must never go there by accident.
    if (host.empty()) {
        error = "empty host";
        return false;
    }
    asio::ip::udp::resolver resolver(io_);
    asio::error_code ec;
    auto results = resolver.resolve(asio::ip::udp::v4(), host, std::to_string(port), ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    if (results.empty()) {
        error = "no endpoints";
        return false;
    }
    out = results.begin()->endpoint();
    return true;
}

// The UDP socket itself is not connected; the peer is stored and named on each send. After stop
// has closed the socket, a later call fails here with bad_descriptor.
bool InputSender::connect(const std::string& host, std::uint16_t port) {
    asio::ip::udp::endpoint endpoint;
    std::string error;
    if (!resolve(host, port, endpoint, error)) {
        spdlog::error("InputSender: resolve {}:{} failed: {}", host, port, error);
        return false;
    }
    asio::error_code ec;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        peer_ = endpoint;
        if (!socket_.is_open()) ec = asio::error::bad_descriptor;
        if (!ec) socket_.set_option(asio::detail::socket_option::integer<IPPROTO_IP, IP_TOS>(kTosCs7), ec);
        // With a full send buffer the datagram is dropped at once, instead of blocking the caller
        // while it holds send_mutex_.
        if (!ec) socket_.non_blocking(true, ec);
    }
    if (ec) {
        spdlog::error("InputSender: connect failed: {}", ec.message());
        return false;
    }
    // Set last: the send functions return early until then, so no datagram leaves before the peer
    // and socket options are in place.
    running_.store(true, std::memory_order_release);
    spdlog::info("InputSender: connected to {}:{} (DSCP=CS7)", host, port);
    return true;
}

// A null key or wrong length leaves the earlier key in use. The bytes are copied before the
// release store, so the flag is not published ahead of them.
void InputSender::set_key(const std::uint8_t* key, std::size_t length) {
    if (key == nullptr || length != kInputKeySize) {
        spdlog::error("InputSender: invalid key length {}", key == nullptr ? 0 : length);
        return;
    }
    std::copy(key, key + length, key_.begin());
    keyed_.store(true, std::memory_order_release);
    spdlog::info("InputSender: encryption key set");
}

// The path is called with send_mutex_ held, so it must not call back into functions here that take
// that mutex. Returning false passes the datagram on to the next path.
void InputSender::set_mux_path(SendPath path) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    mux_path_ = std::move(path);
}

void InputSender::set_relay_path(SendPath path) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    relay_path_ = std::move(path);
}

// On failure the old peer stays in use. The new one matters to datagrams that neither the relay
// nor the mux path accepts.
bool InputSender::retarget(const std::string& host, std::uint16_t port) {
    asio::ip::udp::endpoint endpoint;
    std::string error;
    if (!resolve(host, port, endpoint, error)) {
        spdlog::warn("InputSender: retarget to {}:{} failed: {}", host, port, error);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        peer_ = endpoint;
    }
    spdlog::info("InputSender: retargeted to {}:{}", host, port);
    return true;
}

// Writes the 12-byte nonce, then the 28 encrypted bytes and a 16-byte tag, so out needs room for
// 56 bytes. A nonce must not repeat under one key; the 16-bit sequence alone comes round after
// 65536 records, so the event's time is part of it.
void InputSender::seal_with_sequence(const InputEvent& event, std::uint16_t sequence, std::uint8_t* out) const {
    InputEvent copy = event;
    copy.set_sequence(sequence);
    // Nonce: sequence (2), the event's time (8), two zero bytes.
    std::uint8_t* nonce = out;
    nonce[0] = copy.bytes[2];
    nonce[1] = copy.bytes[3];
    std::copy(copy.bytes.begin() + 4, copy.bytes.begin() + 12, nonce + 2);
    nonce[10] = 0;
    nonce[11] = 0;
    unsigned long long sealed = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out + kInputNonceSize, &sealed, copy.bytes.data(), copy.bytes.size(),
                                              nullptr, 0, nullptr, nonce, key_.data());
}

// For callers that send the datagram themselves. It draws from the same sequence counter as the
// other sends, but makes no second copy and keeps no slot for a resend.
bool InputSender::seal(const InputEvent& event, std::uint8_t* out) {
    if (!running() || !keyed()) return false;
    const auto sequence = sequence_.fetch_add(1, std::memory_order_relaxed);
    seal_with_sequence(event, sequence, out);
    return true;
}

void InputSender::send_events(std::span<const InputEvent> events) {
    for (const auto& e : events) send_one(e);
}

void InputSender::send_event(const InputEvent& event) { send_one(event); }

void InputSender::send_one(const InputEvent& event) {
    if (!running()) return;
    if (!keyed()) {
        // The exchange lets one thread log this once, however many events are dropped.
        if (!warned_no_key_.exchange(true, std::memory_order_acq_rel))
            spdlog::error("InputSender: encryption key not set — dropping input events");
        return;
    }
    std::uint8_t datagram[kInputDatagramSize];
    // Sealed once for all copies: the repeats are byte for byte the same datagram with the same
    // sequence, and no nonce is spent on different content.
    seal_with_sequence(event, sequence_.fetch_add(1, std::memory_order_relaxed), datagram);
    send_datagram(datagram, sizeof datagram);

    bool twice = false;
    switch (event.type()) {
        case type_byte(InputEventType::PointerAbsolute): {
            std::lock_guard<std::mutex> lock(cache_mutex_);
            // A pointer record is repeated when its buttons changed; pure movement goes out once.
            twice = event.buttons() != last_buttons_;
            break;
        }
        case type_byte(InputEventType::MouseButtons):
        case type_byte(InputEventType::MouseWheel):
        case type_byte(InputEventType::KeyDown):
        case type_byte(InputEventType::KeyUp):
            twice = true;
            break;
        default:
            break;
    }
    if (twice) send_datagram(datagram, sizeof datagram);
    // Must follow the comparison above, because it overwrites last_buttons_.
    update_cache(event, datagram, sizeof datagram);
}

void InputSender::update_cache(const InputEvent& event, const std::uint8_t* datagram, std::size_t length) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    const auto now = now_signed();
    // Drops stored releases that a newer event has outdated. Otherwise a resent key-up could
    // arrive after the key was pressed again and release it.
    auto clear = [this](std::uint8_t kind, bool match_key, std::uint32_t key_id) {
        for (auto& s : slots_) {
            if (s.in_use && s.kind == kind && (!match_key || s.key_id == key_id)) s.in_use = false;
        }
    };
    switch (event.type()) {
        case type_byte(InputEventType::MouseMove):
            // A move also carries the complete button state, so it outdates a stored button
            // release.
            clear(kSlotButton, false, 0);
            last_buttons_ = event.buttons();
            break;
        case type_byte(InputEventType::MouseButtons):
        case type_byte(InputEventType::PointerAbsolute): {
            clear(kSlotButton, false, 0);
            const std::uint8_t now_buttons = event.buttons();
            // Finds bits that were set and no longer are: from 3 to 1 gives 3 & ~1 = 2, a release
            // to store; from 1 to 3 gives 0.
            if ((last_buttons_ & static_cast<std::uint8_t>(~now_buttons)) != 0)
                store_slot_locked(kSlotButton, 0, datagram, length, now);
            last_buttons_ = now_buttons;
            break;
        }
        case type_byte(InputEventType::KeyDown):
            clear(kSlotKey, true, key_identity(event));
            break;
        case type_byte(InputEventType::KeyUp): {
            const auto id = key_identity(event);
            // Clearing first keeps repeated key-ups of one key from filling several slots.
            clear(kSlotKey, true, id);
            store_slot_locked(kSlotKey, id, datagram, length, now);
            break;
        }
        default:
            return;
    }
    const bool any = std::any_of(slots_.begin(), slots_.end(), [](const ResendSlot& s) { return s.in_use; });
    // One wait is enough: slots share the same delay, so one stored later is due later, and
    // on_timer arms the next wait.
    if (any && !timer_armed_) {
        timer_armed_ = true;
        arm_timer_locked(now);
    }
}

// The caller holds cache_mutex_.
void InputSender::store_slot_locked(std::uint8_t kind, std::uint32_t key_id, const std::uint8_t* datagram,
                                    std::size_t length, std::int64_t now) {
    if (length < 1 || length > 64) return;
    ResendSlot* target = nullptr;
    for (auto& s : slots_) {
        if (!s.in_use) {
            target = &s;
            break;
        }
    }
    if (target == nullptr) {
        // With all slots taken, the one due soonest, which is the oldest release, gives way to the
        // new one.
        target = &*std::min_element(slots_.begin(), slots_.end(),
                                    [](const ResendSlot& a, const ResendSlot& b) { return a.due_us < b.due_us; });
    }
    target->in_use = true;
    target->kind = kind;
    target->key_id = key_id;
    target->due_us = now + kResendDelayUs;
    target->length = length;
    std::copy(datagram, datagram + length, target->data.begin());
}

// The caller holds cache_mutex_. A slot due in 4000 us gives a wait of 4000; one due in 300 us, or
// overdue, gives 1000.
void InputSender::arm_timer_locked(std::int64_t now) {
    std::int64_t wait = kResendDelayUs;
    bool found = false;
    std::int64_t earliest = 0;
    for (const auto& s : slots_) {
        if (s.in_use && (!found || s.due_us < earliest)) {
            earliest = s.due_us;
            found = true;
        }
    }
    if (found) wait = std::max(earliest - now, kMinTimerWaitUs);
    timer_.expires_after(std::chrono::microseconds(wait));
    // The handler owns a share of life_, so the mutex it locks outlives the sender. It holds that
    // mutex throughout on_timer, which makes the destructor wait for it.
    timer_.async_wait([this, life = life_](const asio::error_code& ec) {
        if (ec) return;
        std::lock_guard<std::mutex> guard(life->mutex);
        if (!life->alive) return;
        on_timer();
    });
}

void InputSender::on_timer() {
    // At most every slot is due at once; copied out so the sends happen without the cache mutex.
    std::array<ResendSlot, kResendSlots> due;
    std::size_t due_count = 0;
    bool armed = false;
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        const auto now = now_signed();
        for (auto& s : slots_) {
            if (s.in_use && now >= s.due_us) {
                due[due_count++] = s;
                // Freed under the same lock as the copy, so each stored release is resent once.
                s.in_use = false;
            }
        }
        const bool any = std::any_of(slots_.begin(), slots_.end(), [](const ResendSlot& s) { return s.in_use; });
        // Decided together with the scan, so update_cache cannot start a second wait during the
        // sends below.
        timer_armed_ = running() && any;
        armed = timer_armed_;
    }
    // Checked again because stop may have run since the slots were copied.
    if (running()) {
        for (std::size_t i = 0; i < due_count; ++i) send_datagram(due[i].data.data(), due[i].length);
    }
    if (armed) {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        // If the slots were cleared meanwhile, this waits the full delay and the next run resets
        // timer_armed_.
        arm_timer_locked(now_signed());
    }
}

// Sends the same datagram twice straight away, with no timed resend. Without a key it returns
// silently, unlike send_one.
void InputSender::send_keyframe_request() {
    if (!running() || !keyed()) return;
    const auto event = make_input_event(InputEventType::KeyframeRequest, now_us());
    std::uint8_t datagram[kInputDatagramSize];
    seal_with_sequence(event, sequence_.fetch_add(1, std::memory_order_relaxed), datagram);
    send_datagram(datagram, sizeof datagram);
    send_datagram(datagram, sizeof datagram);
}

// Sent once; a lost sample is not repeated.
void InputSender::send_stats(const LinkStatsSample& sample) {
    if (!running() || !keyed()) return;
    const auto event = make_link_stats(sample, now_us());
    std::uint8_t datagram[kInputDatagramSize];
    seal_with_sequence(event, sequence_.fetch_add(1, std::memory_order_relaxed), datagram);
    send_datagram(datagram, sizeof datagram);
}

void InputSender::send_datagram(const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    bool failed = false;
    // The order is relay, mux, own socket. A path that returns false has not taken the datagram,
    // and the next one gets it.
    if (relay_path_ && relay_path_(data, length)) {
        ++counters_.relay;
    } else if (mux_path_ && mux_path_(data, length)) {
        ++counters_.mux;
    } else {
        asio::error_code ec;
        socket_.send_to(asio::buffer(data, length), peer_, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            spdlog::trace("InputSender: send buffer full — dropping packet");
            failed = true;
        } else if (ec) {
            spdlog::trace("InputSender: send error: {}", ec.message());
            failed = true;
        }
        if (failed) {
            ++counters_.failed;
        } else {
            ++counters_.dedicated;
        }
    }
    // Counts datagrams, not events: a key press sent twice adds 2.
    if (!failed) ++counters_.sent;

    const auto now = now_us();
    // The first datagram just starts the period. Reports are written from within a send, so none
    // appear while nothing is sent.
    if (!report_started_) {
        report_started_ = true;
        report_time_us_ = now;
    } else if (now - report_time_us_ >= kReportPeriodUs) {
        // Stops at 0 so that the unsigned difference cannot wrap.
        auto growth = [](std::uint64_t total, std::uint64_t before) { return total > before ? total - before : 0; };
        Counters delta;
        delta.mux = growth(counters_.mux, snapshot_.mux);
        delta.dedicated = growth(counters_.dedicated, snapshot_.dedicated);
        delta.relay = growth(counters_.relay, snapshot_.relay);
        delta.failed = growth(counters_.failed, snapshot_.failed);
        spdlog::info("InputSender: paths last 10 s {} (total {})", path_text_locked(delta),
                     path_text_locked(counters_));
        snapshot_ = counters_;
        report_time_us_ = now;
    }
}

// The exchange lets one caller do the work; repeated calls, including the destructor's, return at
// once.
void InputSender::stop() {
    if (!running_.exchange(false, std::memory_order_acq_rel)) return;
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        // Emptied slots leave a pending timer with nothing to resend.
        for (auto& s : slots_) s.in_use = false;
    }
    std::uint64_t sent = 0;
    std::string totals;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        asio::error_code ec;
        socket_.close(ec);
        sent = counters_.sent;
        totals = path_text_locked(counters_);
    }
    spdlog::info("InputSender: stopped ({} packets sent: {})", sent, totals);
}

InputSender::Counters InputSender::counters() const {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return counters_;
}

std::string InputSender::path_totals() const {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return path_text_locked(counters_);
}

// Takes no lock itself; callers passing counters_ must hold send_mutex_.
std::string InputSender::path_text_locked(const Counters& c) const {
    return fmt::format("mux={} dedicated={} relay={} failed={}", c.mux, c.dedicated, c.relay, c.failed);
}

// Gives an empty endpoint once the socket is closed.
asio::ip::udp::endpoint InputSender::local_endpoint() const {
    std::lock_guard<std::mutex> lock(send_mutex_);
    asio::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    return ec ? asio::ip::udp::endpoint() : ep;
}

}  // namespace tw
