/*
 * Replaces spdlog's default logger with one that stores message texts in memory, where tests can
 * list, count or clear them. The counting methods search a copy taken under the sink's lock, so
 * other threads may keep logging. Nested LogLines must end in reverse order, because each one
 * restores the logger it found.
 */
#pragma once
// Test helper: keeps what the video components log through spdlog's default
// logger while alive, and restores the previous logger afterwards.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw::videotest {

class LogLines {
public:
    // The previous logger is fetched before the body replaces it. Level trace lets debug lines
    // through too.
    LogLines() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("video-test", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogLines() { spdlog::set_default_logger(previous_); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }
    int count(const std::string& exact) const {
        int n = 0;
        for (const auto& l : lines()) n += l == exact ? 1 : 0;
        return n;
    }
    int count_containing(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    void clear() { sink_->clear(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard<std::mutex> lock(mutex_);
            return lines_;
        }
        void clear() {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.clear();
        }

    protected:
        // base_sink already holds mutex_ here, so locking it again would deadlock. Only the
        // payload is copied, without time or level, which lets count compare exact texts.
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.emplace_back(msg.payload.data(), msg.payload.size());
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tw::videotest
