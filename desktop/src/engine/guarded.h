#pragma once
// A value behind a mutex that remembers a holder which failed while holding it
// (an exception left the locked section): from then on the value may be half
// changed, so every later locker is told, and answers "engine state poisoned"
// instead of trusting it.
#include <exception>
#include <mutex>
#include <optional>

namespace tw::shell {

template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& other) noexcept = default;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Lock(Guarded* owner)
            : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // Locks; nothing (and the lock released again) when the value is poisoned.
    std::optional<Lock> lock() {
        Lock l(this);
        if (poisoned_) return std::nullopt;
        return std::optional<Lock>(std::move(l));
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // written and read only under mutex_
    T value_{};
};

}  // namespace tw::shell
