#pragma once
// The account figures the overlay shows during a session (time and cost of
// the active session, balance, the rented machine's name), polled from the
// service every 2 s while the session runs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "connectivity/account_records.h"

namespace tw {

struct AccountFigures {
    std::int32_t duration_sec = 0;
    std::int64_t balance_cents = 0;
    std::int64_t cost_cents = 0;
    std::string server_hostname;
    bool any_ok = false;  // the last poll had at least one successful call
};

class AccountStatus {
public:
    AccountFigures snapshot() const;
    // Takes the figures of the calls that worked; a failed call keeps the
    // previous ones; any_ok drops only when both failed.
    void apply(const ActiveSession& session, const UserProfile& profile);

private:
    mutable std::mutex mutex_;
    AccountFigures figures_;
};

// The service calls of one poll; by default SaasApi's.
struct AccountSource {
    std::function<ActiveSession()> active_session;
    std::function<UserProfile()> me;
};

AccountSource saas_account_source(const std::string& backend_host, const std::string& account_token, bool tls);

// The poller thread: polls, then sleeps 20 x 100 ms, while no stop is asked
// and `session_running` holds. Stopped and joined by its owner.
class AccountPoller {
public:
    static constexpr int kPauseSteps = 20;
    static constexpr int kPauseStepMs = 100;

    AccountPoller(AccountStatus& status, AccountSource source, std::function<bool()> session_running);
    ~AccountPoller();
    AccountPoller(const AccountPoller&) = delete;
    AccountPoller& operator=(const AccountPoller&) = delete;

    void start();
    void request_stop();
    void join();
    std::uint64_t polls() const { return polls_.load(std::memory_order_acquire); }

private:
    void run();
    bool keep_going() const;

    AccountStatus& status_;
    AccountSource source_;
    std::function<bool()> session_running_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> polls_{0};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace tw
