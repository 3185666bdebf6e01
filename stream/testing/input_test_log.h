/*
 * Swaps spdlog's default logger for one that writes into an InputLogSink, and puts the old one
 * back when the InputLogCapture ends. Tests query the sink through operator->, and the queries
 * work on a copy of the lines taken under the sink's mutex.
 */
#pragma once
// Test helper of the input tests: captures the default logger's lines.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw::testing {

class InputLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Counts lines, so a line holding the needle twice adds one; has() needs the whole line to
    // match.
    int count(const std::string& needle) {
        auto all = lines();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
    }
    bool has(const std::string& exact) {
        auto all = lines();
        return std::find(all.begin(), all.end(), exact) != all.end();
    }

protected:
    // base_sink already holds mutex_ here, so locking again would deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// A capturing default logger at trace level for the scope's life.
class InputLogCapture {
public:
    InputLogCapture() : sink_(std::make_shared<InputLogSink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        // A new logger starts at info, which would drop debug and trace lines.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~InputLogCapture() { spdlog::set_default_logger(previous_); }
    InputLogSink* operator->() { return sink_.get(); }

private:
    std::shared_ptr<InputLogSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tw::testing
