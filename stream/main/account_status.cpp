/*
 * Polls the active session and the user profile on a background thread and merges the results into
 * a record guarded by a mutex. Each turn of run() makes both calls, hands the results to apply()
 * and then pauses; readers take a copy through snapshot(). The poller holds the record by
 * reference, so the record must outlive it.
 */
#include "main/account_status.h"

#include <chrono>

#include "connectivity/saas_api.h"

namespace tw {

AccountFigures AccountStatus::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
}

void AccountStatus::apply(const ActiveSession& session, const UserProfile& profile) {
    std::lock_guard<std::mutex> lock(mutex_);
    figures_.any_ok = session.ok || profile.ok;
    if (session.ok) {
        figures_.duration_sec = session.duration_sec;
        figures_.cost_cents = session.cost_cents;
        figures_.server_hostname = session.server_hostname;
    }
    if (profile.ok) figures_.balance_cents = profile.balance_cents;
}

AccountSource saas_account_source(const std::string& backend_host, const std::string& account_token, bool tls) {
    AccountSource source;
    // Captures copies of the strings, so the source can outlive the arguments it was made from.
    source.active_session = [=] { return SaasApi::get_active_session(backend_host, account_token, tls); };
    source.me = [=] { return SaasApi::get_me(backend_host, account_token, tls); };
    return source;
}

AccountPoller::AccountPoller(AccountStatus& status, AccountSource source, std::function<bool()> session_running)
    : status_(status), source_(std::move(source)), session_running_(std::move(session_running)) {}

AccountPoller::~AccountPoller() {
    request_stop();
    join();
}

void AccountPoller::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void AccountPoller::request_stop() {
    {
        // The waiting thread checks stop_ under this mutex. Storing it under the same lock keeps
        // the store from falling between that check and the sleep, where the notification would be
        // lost.
        std::lock_guard<std::mutex> lock(wake_mutex_);
        stop_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

void AccountPoller::join() {
    // A thread cannot join itself, so a call from the poller thread does nothing.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool AccountPoller::keep_going() const {
    return !stop_.load(std::memory_order_acquire) && (!session_running_ || session_running_());
}

void AccountPoller::run() {
    while (keep_going()) {
        const ActiveSession session = source_.active_session ? source_.active_session() : ActiveSession{};
        const UserProfile profile = source_.me ? source_.me() : UserProfile{};
        status_.apply(session, profile);
        polls_.fetch_add(1, std::memory_order_acq_rel);
        // Nothing notifies wake_ when session_running_ turns false, so the pause is cut into steps
        // that ask again about every 100 ms.
        for (int step = 0; step < kPauseSteps && keep_going(); ++step) {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(kPauseStepMs),
                           [this] { return stop_.load(std::memory_order_acquire); });
        }
    }
}

}  // namespace tw
