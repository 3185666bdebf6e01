// The session's direct control link: built once the agent granted it, bound to
// the video socket (datagrams out, "TWC1" datagrams in, the path's liveness and
// round trip) and to the control connection as its relay path; stopped first
// at shutdown.
#include <cmath>

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "platform/clock/clock.h"
#include "session/launcher.h"
#include "session/launcher_video.h"
#include "session/stats_reporter.h"
#include "transport/direct_control_link.h"

namespace tw {

namespace {

// A pong older than this is no round-trip sample.
constexpr float kMaxPongRttMs = 5000.0f;

}  // namespace

// Only sets the hooks; the link is built later, when the session runs the start stage and the
// epoch is known.
void Launcher::install_direct_control() {
    stages.start_direct_control = [this] { start_direct_control(); };
    stages.stop_direct_control = [this] { stop_direct_control(); };
}

// Returns a counted copy, so a caller's link outlives a concurrent stop. It is null before the
// start, after the stop and when no link was granted.
std::shared_ptr<ctl::DirectControlLink> Launcher::direct_control_link() const {
    std::lock_guard<std::mutex> lock(direct_link_mutex_);
    return direct_control_;
}

// Needs a non-zero epoch from the handshake and a video receiver; without either, control quietly
// stays on TCP. The link is wired up and started first and published last, so send_control never
// finds a route to a link that isn't running.
void Launcher::start_direct_control() {
    UdpReceiver* receiver = video_ ? video_->receiver.get() : nullptr;
    if (link_epoch_ == 0 || receiver == nullptr) return;

    ctl::LinkKey send_key{};
    ctl::LinkKey receive_key{};
    // The length is tested first, so derivation doesn't run on a key of the wrong size.
    // sodium_init returns 1 when it was already initialised, hence the test for >= 0. Each
    // direction has its own label and so its own key.
    const bool keys = input_key_.size() == ctl::kLinkKeySize && sodium_init() >= 0 &&
                      ctl::derive_link_key(input_key_.data(), input_key_.size(), ctl::kLabelEngineToAgent,
                                           link_epoch_, send_key) &&
                      ctl::derive_link_key(input_key_.data(), input_key_.size(), ctl::kLabelAgentToEngine,
                                           link_epoch_, receive_key);
    if (!keys) {
        // The first derivation may have succeeded before the second failed, so both buffers are
        // wiped.
        sodium_memzero(send_key.data(), send_key.size());
        sodium_memzero(receive_key.data(), receive_key.size());
        spdlog::warn("Launcher: direct control granted but no usable input key - control stays on TCP");
        return;
    }

    ctl::ControlLinkCallbacks callbacks;
    // The callbacks hold the receiver as a plain pointer, so the link has to be stopped before the
    // receiver is destroyed.
    callbacks.send_datagram = [receiver](const std::uint8_t* data, std::size_t length) {
        return receiver->send_to_peer(data, length);
    };
    callbacks.path_alive = [receiver] { return receiver->direct_path_recent(); };
    callbacks.media_rtt = [receiver] { return receiver->media_rtt_ms(); };
    // This must be relay_control_line: send_control would pass the line straight back to the link
    // through the published route.
    callbacks.relay_send = [this](const std::string& json) { return relay_control_line(json); };
    callbacks.deliver = [this](const std::string& json) { on_direct_message(json); };
    callbacks.log = [](bool warn, const std::string& line) {
        if (warn) {
            spdlog::warn("{}", line);
        } else {
            spdlog::info("{}", line);
        }
    };
    auto link = std::make_shared<ctl::DirectControlLink>(send_key, receive_key, std::move(callbacks),
                                                         ctl::ControlLinkConfig{});
    sodium_memzero(send_key.data(), send_key.size());
    sodium_memzero(receive_key.data(), receive_key.size());

    // The receiver's handler holds the link weakly, so it doesn't keep it alive. Once the link is
    // gone the handler returns false, as for a datagram the link did not take.
    std::weak_ptr<ctl::DirectControlLink> weak = link;
    receiver->set_control_handler([weak](const std::uint8_t* data, std::size_t length) {
        const auto l = weak.lock();
        return l && l->on_datagram(data, length);
    });
    link->start();
    {
        std::lock_guard<std::mutex> lock(direct_link_mutex_);
        direct_control_ = link;
        // The route owns the link, so a sender that copied the route just before a stop still
        // calls a live object.
        direct_link_ = std::make_shared<const DirectLinkRoute>([link](const std::string& json) {
            link->send_message(json);
        });
    }
    spdlog::info("Launcher: direct control link started - control messages take the media path once the agent "
                 "answers there");
}

// Unpublishes the link before stopping it, so new lines go to TCP at once. A second call finds no
// link and returns. The statistics are read after the stop, so they are the final counts.
void Launcher::stop_direct_control() {
    std::shared_ptr<ctl::DirectControlLink> link;
    {
        std::lock_guard<std::mutex> lock(direct_link_mutex_);
        link = std::move(direct_control_);
        direct_control_.reset();
        direct_link_.reset();
    }
    if (!link) return;
    link->stop();
    if (video_ && video_->receiver) video_->receiver->set_control_handler(nullptr);
    const ctl::ControlLinkStats s = link->stats();
    spdlog::info("Launcher: direct control link stopped ({}; udp {} reliable + {} unreliable, relay {}, resent {}, "
                 "fell back {}, acked {}, srtt {} ms)",
                 ctl::link_state_name(s.state), s.sent_reliable, s.sent_unreliable, s.sent_relay, s.resent,
                 s.fell_back, s.acked, s.srtt_us / 1000);
}

// Takes in pongs and ignores every other message. Parsing is told not to throw, so malformed text
// comes back as a discarded value, which fails the object test.
void Launcher::on_direct_message(const std::string& json) {
    const nlohmann::json message = nlohmann::json::parse(json, nullptr, false);
    if (!message.is_object()) return;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() || type->get<std::string>() != "pong") return;
    const std::shared_ptr<StatsReporter> reporter = stats_reporter_;
    const auto ts = message.find("ts");
    if (!reporter || ts == message.end() || !ts->is_number_integer()) return;
    std::uint64_t sent = 0;
    // A zero or negative time leaves sent at 0 and is dropped just below.
    if (ts->is_number_unsigned()) {
        sent = ts->get<std::uint64_t>();
    } else if (ts->get<std::int64_t>() > 0) {
        sent = static_cast<std::uint64_t>(ts->get<std::int64_t>());
    }
    if (sent == 0) return;
    const std::uint64_t now = now_us();
    if (now < sent) return;  // a time from the future is no sample
    // The check above keeps this unsigned subtraction from wrapping round to a huge value. Sent at
    // 1,000,000 us and received at 1,042,500 us gives 42.5 ms; a pong 6 s old gives 6000 ms and is
    // over the limit.
    const float rtt_ms = static_cast<float>(now - sent) / 1000.0f;
    if (rtt_ms >= 0.0f && rtt_ms < kMaxPongRttMs) reporter->smooth_rtt(rtt_ms);
}

}  // namespace tw
