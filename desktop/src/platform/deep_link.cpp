/*
 * Keeps the schemes, the listeners and the last link behind one mutex, held just long enough to
 * copy or change them. A launch's arguments are matched against the schemes, stored, and passed on
 * as JSON; the listeners run from a copy after the lock is released, so one may call back into the
 * same object.
 */
#include "platform/deep_link.h"

#include <nlohmann/json.hpp>

#include "lib/session_link.h"
#include "platform/scheme_registration.h"

namespace tw::shell {

DeepLinks::DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

void DeepLinks::set_schemes(std::vector<std::string> schemes) {
    std::lock_guard lock(mutex_);
    schemes_ = std::move(schemes);
}

std::vector<std::string> DeepLinks::schemes() const {
    std::lock_guard lock(mutex_);
    return schemes_;
}

std::optional<std::string> DeepLinks::register_schemes(const std::filesystem::path& program) const {
    return register_scheme_handler(program, schemes());
}

void DeepLinks::subscribe(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

bool DeepLinks::handle_arguments(const std::vector<std::string>& args) {
    // schemes() takes the mutex itself, and std::mutex is not recursive, so this check must stay
    // outside the locked block.
    if (!link_from_arguments(args, schemes())) return false;
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        current_ = args[1];
        listeners = listeners_;
    }
    // The link goes on as given; bytes that are not UTF-8 are replaced.
    const std::string payload =
        nlohmann::json::array({args[1]}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (const auto& l : listeners) l(payload);
    return true;
}

std::optional<std::string> DeepLinks::current_link() const {
    std::lock_guard lock(mutex_);
    return current_;
}

}  // namespace tw::shell
