#pragma once
// The agent's side of the input channel: receives 56-byte input datagrams on
// a loopback UDP port, opens them with the session's input key and records
// every event it could open. Written from the wire description, apart from
// the engine's own sender.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::sim {

// One opened input datagram, with its fields decoded by type.
struct ReceivedInput {
    std::array<std::uint8_t, 56> datagram{};  // as it arrived
    std::string from_address;                 // the sender's IP (empty when handed over by accept)
    std::array<std::uint8_t, 28> plain{};     // the opened record
    std::uint16_t nonce_sequence = 0;
    std::uint64_t nonce_time = 0;
    std::uint8_t version = 0;
    std::uint8_t type = 0;
    std::uint16_t sequence = 0;
    std::uint64_t time_us = 0;

    // Pointer types.
    std::int16_t dx = 0, dy = 0;     // MouseMove
    std::uint16_t x = 0, y = 0;      // PointerAbsolute
    std::uint8_t buttons = 0;        // MouseMove, MouseButtons, PointerAbsolute
    std::int16_t wheel = 0;          // MouseWheel
    // Keys.
    std::uint16_t virtual_key = 0;
    std::uint8_t scan = 0;
    std::uint8_t key_flags = 0;
    // LinkStats.
    std::uint16_t loss_x100 = 0, rtt_ms = 0, fps_x10 = 0, jitter_x10 = 0;
    std::uint32_t frames_given_up = 0, awaiting_keyframe = 0;
    // CursorFeedback.
    std::uint8_t drawing = 0;
    std::uint32_t requested_shape = 0;
};

class InputReceiver {
public:
    // key: the 32-byte session input key.
    explicit InputReceiver(const std::array<std::uint8_t, 32>& key);
    ~InputReceiver();
    InputReceiver(const InputReceiver&) = delete;
    InputReceiver& operator=(const InputReceiver&) = delete;

    // Binds 127.0.0.1 on a system-chosen port and starts the receive thread.
    bool start();
    void stop();
    std::uint16_t port() const { return port_; }

    // Opens and records one datagram (also used for datagrams that reached
    // the agent another way, such as through the media socket). False when
    // it is not a valid input datagram; it is then counted as rejected.
    bool accept(const std::uint8_t* data, std::size_t length, const std::string& from_address = {});

    std::vector<ReceivedInput> events() const;
    std::size_t count() const;
    std::uint64_t rejected() const { return rejected_.load(); }
    // Waits until at least n events were recorded; false on time-out.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear();

private:
    void run();

    std::array<std::uint8_t, 32> key_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<ReceivedInput> events_;
    std::atomic<std::uint64_t> rejected_{0};
};

// Decodes a 28-byte record into the fields of ReceivedInput (the datagram and
// nonce fields are left alone).
void decode_input_record(const std::uint8_t* plain, ReceivedInput& out);

}  // namespace tw::sim
