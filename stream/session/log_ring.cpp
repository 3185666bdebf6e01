#include "session/log_ring.h"

namespace tw {

void LogRing::push(std::string_view text) {
    std::string line;
    if (text.size() > kLineBytes) {
        // A byte cut; the upload repairs a split UTF-8 sequence.
        line.reserve(kLineBytes);
        line.assign(text.substr(0, kLineBytes - 4));
        line += " ...";
    } else {
        line.assign(text);
    }

    std::lock_guard lock(mutex_);
    if (head_.size() < kHeadLines) head_.push_back(line);
    tail_bytes_ += line.size();
    tail_.push_back(std::move(line));
    ++total_;
    // The latest line always stays, whatever its size.
    while (tail_.size() > kTailLines || (tail_bytes_ > kTailBytes && tail_.size() > 1)) {
        tail_bytes_ -= tail_.front().size();
        tail_.pop_front();
    }
}

LogRingSnapshot LogRing::snapshot() const {
    std::lock_guard lock(mutex_);
    LogRingSnapshot out;
    const std::uint64_t before = total_ - tail_.size();  // lines that have left the tail
    if (head_.size() < before) {
        out.head = head_;
        out.tail.assign(tail_.begin(), tail_.end());
        out.omitted = before - head_.size();
    } else {
        // Every line that left the tail is still in the head: the log is complete.
        out.tail.reserve(before + tail_.size());
        out.tail.assign(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(before));
        out.tail.insert(out.tail.end(), tail_.begin(), tail_.end());
    }
    return out;
}

LogRing& log_ring() {
    static auto* ring = new LogRing();  // never destroyed: threads may log during exit
    return *ring;
}

}  // namespace tw
