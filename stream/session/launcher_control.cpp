// The sending side of the control connection: one write in flight at a time,
// lines in the order they were posted, a bounded queue that drops its oldest
// waiting line, and the end of the session with its short wait.
#include <chrono>

#include <spdlog/spdlog.h>

#include "session/control_messages.h"
#include "session/launcher.h"

namespace tw {

// The direct link gets the line whenever one is published; otherwise it goes to the TCP queue, and
// is dropped silently if the control connection isn't open. The route is copied under the lock and
// called outside it, so stop_direct_control can clear the member while the copy keeps the route
// alive for this call.
void Launcher::send_control(const std::string& json) {
    std::shared_ptr<const DirectLinkRoute> link;
    {
        std::lock_guard<std::mutex> lock(direct_link_mutex_);
        link = direct_link_;
    }
    if (link && *link) {
        (*link)(json);
        return;
    }
    if (control_closed_.load(std::memory_order_acquire) || !control_open_.load(std::memory_order_acquire)) return;
    queue_control_line(json + "\n");
}

// The relay path for the direct link, which bypasses the route that send_control would take. True
// means the line was handed to the queue, not that it was written: it can still be dropped there
// when the queue overflows or the connection closes.
bool Launcher::relay_control_line(const std::string& json) {
    if (control_closed_.load(std::memory_order_acquire) || !control_open_.load(std::memory_order_acquire)) return false;
    queue_control_line(json + "\n");
    return true;
}

void Launcher::queue_control_line(const std::string& line) {
    post_line(std::make_shared<const std::string>(line));
}

void Launcher::post_line(Line line) {
    if (control_closed_.load(std::memory_order_acquire) || !control_open_.load(std::memory_order_acquire)) return;
    // Callers may be on different threads, so the queue is touched only on the strand, which needs
    // no lock of its own. The captured socket pointer keeps the socket alive until the posted work
    // has run.
    asio::post(control_strand_, [this, socket = control_socket_, line = std::move(line)]() mutable {
        enqueue_on_strand(socket, std::move(line));
    });
}

// Runs on the strand. Removing the front before adding at the back keeps the waiting lines at
// kControlQueueBound at most; a line in flight comes on top of that.
void Launcher::enqueue_on_strand(const std::shared_ptr<Socket>& socket, Line line) {
    if (control_queue_.size() >= kControlQueueBound) {
        // Newer pings and statistics replace older ones; the line being written is not in the queue.
        control_queue_.pop_front();
        const std::uint64_t total = control_dropped_total_.fetch_add(1, std::memory_order_relaxed) + 1;
        // Reports the first drop and then every multiple of the bound, so a stalled connection
        // doesn't flood the log. With a bound of 4, drops 1, 4, 8 and 12 would be logged.
        if (total == 1 || total % kControlQueueBound == 0) {
            spdlog::warn("Launcher: control write queue full — dropped oldest (total={})", total);
        }
    }
    control_queue_.push_back(std::move(line));
    // If a write is running, its completion picks up the new line. Starting another here would let
    // two async_write calls mix their bytes on one socket.
    if (!control_writing_) start_next_write(socket);
}

// Takes the front line and writes it; on_write_done calls back here, so the chain runs until the
// queue is empty. A closed socket discards what is waiting. Both early exits clear
// control_writing_, or a later line would never start a write.
void Launcher::start_next_write(const std::shared_ptr<Socket>& socket) {
    if (!socket || !socket->is_open()) {
        control_queue_.clear();
        control_writing_ = false;
        return;
    }
    if (control_queue_.empty()) {
        control_writing_ = false;
        return;
    }
    control_writing_ = true;
    control_in_flight_ = std::move(control_queue_.front());
    control_queue_.pop_front();
    const Line line = control_in_flight_;
    // The buffer only points at the text, so the handler holds its own reference to the line and
    // keeps it valid until the write has completed.
    asio::async_write(*socket, asio::buffer(*line),
                      asio::bind_executor(control_strand_, [this, socket, line](const std::error_code& ec, std::size_t) {
                          on_write_done(socket, line, ec);
                      }));
}

void Launcher::on_write_done(const std::shared_ptr<Socket>& socket, const Line& line, const std::error_code& error) {
    control_in_flight_.reset();
    // The reader left its reason here instead of closing at once, so that this write could finish.
    // A genuine write error explains the end better and replaces that reason; an aborted operation
    // doesn't, as it merely follows from a close.
    if (control_close_pending_) {
        // The reader saw a plain end while this write was in flight.
        const bool failed = error && error != asio::error::operation_aborted;
        const std::string reason = failed ? error.message() : *control_close_pending_;
        control_close_pending_.reset();
        control_queue_.clear();
        control_writing_ = false;
        finish_control_close(reason);
        return;
    }
    if (!error) {
        {
            std::lock_guard<std::mutex> lock(end_session_mutex_);
            // Compares pointers, not text, so an equal end_session line sent through send_control
            // can't pass for the one end_session waits for.
            if (end_session_pending_ && end_session_pending_ == line) {
                end_session_written_ = true;
                end_session_condition_.notify_all();
            }
        }
        start_next_write(socket);
        return;
    }
    if (!control_write_error_) control_write_error_ = error;
    // The exchange lets only the side that closes the connection first log the error, so a
    // connection already marked closed gets no second warning.
    if (!control_closed_.exchange(true, std::memory_order_acq_rel)) {
        spdlog::warn("Launcher: control message send error: {}", error.message());
    }
    control_queue_.clear();
    control_writing_ = false;
    control_open_.store(false, std::memory_order_release);
    std::error_code ignored;
    socket->close(ignored);
}

// Blocks the caller until the line is written or kEndSessionWaitMs has passed. It must not be
// called on the control strand, since the write it waits for completes there. The pending line is
// recorded before posting, because the write may finish before the wait begins; the predicate then
// sees the flag already set.
void Launcher::end_session() {
    if (control_closed_.load(std::memory_order_acquire) || !control_open_.load(std::memory_order_acquire)) return;
    const Line line = std::make_shared<const std::string>(kEndSessionLine);
    {
        std::lock_guard<std::mutex> lock(end_session_mutex_);
        end_session_pending_ = line;
        end_session_written_ = false;
    }
    // Always over TCP, behind every line already queued.
    post_line(line);
    bool written;
    {
        std::unique_lock<std::mutex> lock(end_session_mutex_);
        written = end_session_condition_.wait_for(lock, std::chrono::milliseconds(kEndSessionWaitMs),
                                                  [this] { return end_session_written_; });
        // A write that completes after the timeout finds no pending line and leaves the flag
        // alone.
        end_session_pending_.reset();
    }
    if (written) {
        spdlog::info("Launcher: end_session sent to the agent");
    } else {
        spdlog::warn("Launcher: end_session not confirmed within {} ms - the agent's presence watchdog ends the session instead",
                     kEndSessionWaitMs);
    }
}

}  // namespace tw
