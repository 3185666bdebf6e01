#pragma once
// The session's log kept in memory: the first lines of the process and a long
// tail of the latest ones, read once by the session log upload.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct LogRingSnapshot {
    std::vector<std::string> head;
    std::vector<std::string> tail;
    std::uint64_t omitted = 0;  // lines in neither
};

class LogRing {
public:
    static constexpr std::size_t kHeadLines = 1500;
    static constexpr std::size_t kTailLines = 40000;
    static constexpr std::uint64_t kTailBytes = 6291456;  // 6 MiB
    static constexpr std::size_t kLineBytes = 2048;

    // Appends one line, cut to kLineBytes; never fails for size.
    void push(std::string_view line);
    LogRingSnapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> head_;
    std::deque<std::string> tail_;
    std::uint64_t tail_bytes_ = 0;
    std::uint64_t total_ = 0;
};

// The process-wide ring, created on first use and never destroyed.
LogRing& log_ring();

}  // namespace tw
