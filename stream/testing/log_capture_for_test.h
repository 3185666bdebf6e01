/*
 * Keeps log messages with their levels in memory while a LogCapture lives. Its constructor saves
 * the default logger before installing its own, and its destructor restores the saved one, so
 * nested captures must end in reverse order. Text searches go through a copy from entries(), so
 * logging may continue on other threads meanwhile.
 */
#pragma once
// Test helper: routes the default logger into memory so a test can check the
// exact log lines a component wrote.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tw::test {

class CapturingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Entry {
        spdlog::level::level_enum level;
        std::string text;
    };
    std::vector<Entry> entries() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        return entries_;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        entries_.clear();
    }

protected:
    // Runs with base_sink's mutex held, hence no lock here. The payload is a view without a
    // terminator, so it is copied by length; it is the bare message, without timestamp or level
    // prefix.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        entries_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Entry> entries_;
};

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CapturingSink>()) {
        // Must come before set_default_logger(), or the capture would save itself as the logger to
        // restore.
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    std::vector<CapturingSink::Entry> entries() { return sink_->entries(); }
    // Lines containing `part`.
    std::vector<std::string> matching(const std::string& part) {
        std::vector<std::string> out;
        for (auto& e : sink_->entries()) {
            if (e.text.find(part) != std::string::npos) out.push_back(e.text);
        }
        return out;
    }
    std::size_t count(const std::string& part) { return matching(part).size(); }
    // Forgets what was captured so far.
    void clear() { sink_->clear(); }
    bool has(const std::string& part) { return count(part) > 0; }
    // Index of the first line containing `part`, or -1.
    int index_of(const std::string& part) {
        // One copy for the whole search keeps the index consistent. Two results can be compared to
        // check the order of lines, as long as clear() does not run between them.
        const auto all = sink_->entries();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].text.find(part) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }
    bool has_level(spdlog::level::level_enum level, const std::string& part) {
        for (auto& e : sink_->entries()) {
            // Both conditions must hold for the same entry; the right text at another level does
            // not count.
            if (e.level == level && e.text.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::shared_ptr<CapturingSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tw::test
