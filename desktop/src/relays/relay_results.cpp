/*
 * A queue guarded by one mutex and one condition variable, shared by any number of senders and a
 * single receiver. Senders count themselves in and out, and the last one to go wakes the receiver,
 * so collecting ends early once no more reports can come. The receiver marks itself gone when
 * destroyed, after which late reports are dropped instead of piling up.
 */
#include "relays/relay_results.h"

namespace tw::shell {

RelaySender::RelaySender(std::shared_ptr<detail::RelayChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// Delegates so that a copy is counted too; otherwise the channel would close while a copy could
// still send.
RelaySender::RelaySender(const RelaySender& other) : RelaySender(other.state_) {}

RelaySender::~RelaySender() {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->changed.notify_all();
}

void RelaySender::send(RelayProbeMessage message) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return;
    state_->queue.push_back(std::move(message));
    state_->changed.notify_all();
}

RelayReceiver::RelayReceiver(std::shared_ptr<detail::RelayChannelState> state) : state_(std::move(state)) {}

RelayReceiver::~RelayReceiver() {
    // A moved-from receiver has no state and must not close the channel its successor now reads.
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
}

RelayReceiver::Outcome RelayReceiver::receive(std::chrono::steady_clock::time_point until, RelayProbeMessage& out) {
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->changed.wait_until(lock, until, [&] { return !state_->queue.empty() || state_->senders == 0; });
    // The queue is looked at before the outcome of the wait, so messages left by senders already
    // gone are still delivered before Closed.
    if (!state_->queue.empty()) {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        return Outcome::Message;
    }
    return ready ? Outcome::Closed : Outcome::TimedOut;
}

RelayChannel make_relay_channel() {
    auto state = std::make_shared<detail::RelayChannelState>();
    return RelayChannel{std::make_unique<RelaySender>(state), RelayReceiver(state)};
}

std::map<std::string, std::uint32_t> collect_relay_results(RelayReceiver receiver,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::size_t started) {
    std::map<std::string, std::uint32_t> results;
    for (std::size_t i = 0; i < started; ++i) {
        // receive hands out queued messages even after the deadline, so this check is what stops
        // the draining.
        if (std::chrono::steady_clock::now() >= deadline) break;
        RelayProbeMessage message;
        if (receiver.receive(deadline, message) != RelayReceiver::Outcome::Message) break;
        if (message.round_trip_ms) results[message.id] = *message.round_trip_ms;
    }
    return results;
}

}  // namespace tw::shell
