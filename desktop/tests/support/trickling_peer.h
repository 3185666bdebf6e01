#pragma once
// A peer of the running shell's single-instance socket that announces a
// hand-over and then sends it one byte at a time, never whole: what a stuck or
// hostile program of the same user does to hold the socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace tw::shell::testing {

class TricklingPeer {
public:
    // Connects to `socket` and sends a byte every `every` until the shell
    // closes the connection or the peer goes.
    TricklingPeer(const std::string& socket, std::chrono::milliseconds every) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (fd_ < 0 || socket.size() >= sizeof a.sun_path) return;
        std::memcpy(a.sun_path, socket.c_str(), socket.size() + 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        connected_ = true;
        thread_ = std::thread([this, every] { run(every); });
    }
    ~TricklingPeer() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    TricklingPeer(const TricklingPeer&) = delete;
    TricklingPeer& operator=(const TricklingPeer&) = delete;

    bool connected() const { return connected_; }
    // Waits, at most `bound`, until at least `bytes` bytes of the hand-over's
    // body went out; false when the shell closed the connection before.
    bool wait_sent(int bytes, std::chrono::milliseconds bound) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, bound, [&] { return sent_ >= bytes || closed_; });
        return sent_ >= bytes;
    }
    // Waits, at most `bound`, until the shell has closed the connection.
    bool wait_closed(std::chrono::milliseconds bound) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, bound, [&] { return closed_; });
    }
    int sent() {
        std::lock_guard lock(m_);
        return sent_;
    }

private:
    void run(std::chrono::milliseconds every) {
        // A length of 64 KiB announced: far more than the peer will ever send.
        const char header[4] = {0, 1, 0, 0};
        bool open = ::send(fd_, header, sizeof header, MSG_NOSIGNAL) == sizeof header;
        std::unique_lock lock(m_);
        while (open && !stop_) {
            lock.unlock();
            open = ::send(fd_, "{", 1, MSG_NOSIGNAL) == 1;
            lock.lock();
            if (open) ++sent_;
            cv_.notify_all();
            if (open) cv_.wait_for(lock, every, [&] { return stop_; });
        }
        closed_ = !open;
        cv_.notify_all();
    }

    int fd_ = -1;
    bool connected_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool closed_ = false;
    int sent_ = 0;
    std::thread thread_;
};

}  // namespace tw::shell::testing
