/*
 * Formats each message the default spdlog logger hands over and pushes the text into the ring that
 * log_ring() returns. install_ring_sink() attaches one RingSink; from then on log() formats into a
 * shared buffer under a mutex, trims the line end and pushes the rest. The setters swap the
 * formatter under the same mutex.
 */
#include "session/ring_sink.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

#include "session/log_ring.h"

namespace tw::diagwin {
namespace {

class RingSink final : public spdlog::sinks::sink {
public:
    RingSink()
        : formatter_(std::make_unique<spdlog::pattern_formatter>(
              "[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] %v", spdlog::pattern_time_type::local, "\r\n")) {}

    void log(const spdlog::details::log_msg& msg) override {
        try {
            std::lock_guard lock(mutex_);
            buffer_.clear();
            formatter_->format(msg, buffer_);
            std::size_t n = buffer_.size();
            while (n > 0 && (buffer_[n - 1] == '\n' || buffer_[n - 1] == '\r')) --n;
            // The view points into buffer_, which the next log() call overwrites, so the push
            // stays under the lock.
            log_ring().push(std::string_view(buffer_.data(), n));
        } catch (...) {
            // A failing ring never stops logging elsewhere.
        }
    }

    void flush() override {}

    void set_pattern(const std::string& pattern) override {
        // Built before the lock, so a throw here leaves the old formatter in place.
        auto f = std::make_unique<spdlog::pattern_formatter>(
            pattern, spdlog::pattern_time_type::local, "\r\n");
        std::lock_guard lock(mutex_);
        formatter_ = std::move(f);
    }

    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(mutex_);
        formatter_ = std::move(formatter);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<spdlog::formatter> formatter_;
    spdlog::memory_buf_t buffer_;  // 250 bytes inline before it grows
};

}  // namespace
}  // namespace tw::diagwin

namespace tw {

void install_ring_sink() {
    try {
        auto logger = spdlog::default_logger();
        if (!logger) return;
        // A second call finds the sink already there and returns, so lines are not pushed twice.
        for (const auto& sink : logger->sinks())
            if (std::dynamic_pointer_cast<diagwin::RingSink>(sink)) return;
        logger->sinks().push_back(std::make_shared<diagwin::RingSink>());
    } catch (...) {
    }
}

}  // namespace tw
