/*
 * Collects log text in a private Sink that the default logger writes to for as long as a
 * CapturedLog exists. The count functions differ in how they match, by whole line, start or part,
 * and each works on its own copy from lines(). The sink's mutex guards the stored lines against
 * threads that are still logging.
 */
#pragma once
// Test helper: captures what the media components log through spdlog's
// default logger while alive, and restores the previous logger afterwards.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw::testing {

class CapturedLog {
public:
    // previous_ is read in the initialiser list, before the body replaces the default logger.
    CapturedLog() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("media-test", sink_);
        // Lets debug and trace lines through, which the default level of a new logger would filter
        // out.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    // A copy would restore the previous logger when it dies, ending the capture while the original
    // is still in use.
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }
    // Lines equal to `text`.
    int count(const std::string& text) const {
        const auto all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), text));
    }
    // Lines that start with `prefix`.
    int count_prefix(const std::string& prefix) const {
        const auto all = lines();
        // rfind() from position 0 can match just at the start, so "ab" counts "abc" but not "cab",
        // and the rest of the line is not searched.
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Lines that contain `part`.
    int count_containing(const std::string& part) const {
        const auto all = lines();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    // Needs the full line; for a fragment use count_containing().
    bool has(const std::string& text) const { return count(text) > 0; }
    void clear() { sink_->clear(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard lock(this->mutex_);
            return lines_;
        }
        void clear() {
            std::lock_guard lock(this->mutex_);
            lines_.clear();
        }

    protected:
        // Called by base_sink under the mutex that lines() and clear() take, so it must call
        // neither of them.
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

}  // namespace tw::testing
