#pragma once
// The channel on which probe threads report to the collector, and the collector.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tw::shell {

// One probe's report: the relay's id and its round trip, or nothing.
struct RelayProbeMessage {
    std::string id;
    std::optional<std::uint32_t> round_trip_ms;
};

namespace detail {
struct RelayChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<RelayProbeMessage> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

// Sending side; copies are further senders. The channel closes when the last
// sender is gone.
class RelaySender {
public:
    explicit RelaySender(std::shared_ptr<detail::RelayChannelState> state);
    RelaySender(const RelaySender& other);
    RelaySender& operator=(const RelaySender&) = delete;
    ~RelaySender();
    // Dropped silently when the receiver is gone.
    void send(RelayProbeMessage message);

private:
    std::shared_ptr<detail::RelayChannelState> state_;
};

// The only receiving side.
class RelayReceiver {
public:
    explicit RelayReceiver(std::shared_ptr<detail::RelayChannelState> state);
    RelayReceiver(RelayReceiver&&) = default;
    RelayReceiver(const RelayReceiver&) = delete;
    ~RelayReceiver();

    enum class Outcome { Message, TimedOut, Closed };
    // Waits until `until` for one message.
    Outcome receive(std::chrono::steady_clock::time_point until, RelayProbeMessage& out);

private:
    std::shared_ptr<detail::RelayChannelState> state_;
};

struct RelayChannel {
    std::unique_ptr<RelaySender> sender;
    RelayReceiver receiver;
};
RelayChannel make_relay_channel();

// Gathers at most `started` messages until the deadline or until every sender is
// gone: id -> round trip for the relays that answered (a later message for the
// same id wins).
std::map<std::string, std::uint32_t> collect_relay_results(RelayReceiver receiver,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::size_t started);

}  // namespace tw::shell
