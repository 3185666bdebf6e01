#pragma once
// A STUN Binding responder for the prober's tests, on loopback, written from
// RFC 5389 apart from the prober's own code. Each responder answers every
// request with a scripted list of replies after a delay.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::shell::testing {

enum class StunReply {
    Success,           // Binding success with XOR-MAPPED-ADDRESS
    Error,             // Binding error response (0x0111) with ERROR-CODE 400
    WrongTransaction,  // success response for another transaction id
    BadLength,         // success whose length field claims more than follows
    AttributeOverrun,  // success whose attribute runs past the message's end
    Short,             // the first 19 bytes of a success response
    FromOtherPort,     // success sent from another port of the same address
    FromOtherAddress,  // success sent from another loopback address
};

struct StunResponderOptions {
    std::string bind_address = "127.0.0.1";
    std::string other_address = "127.0.0.2";  // source of FromOtherAddress
    std::chrono::milliseconds delay{0};       // before the first reply
    std::vector<StunReply> replies{StunReply::Success};  // empty: silent
};

class StunResponderFake {
public:
    StunResponderFake() = default;
    ~StunResponderFake();
    StunResponderFake(const StunResponderFake&) = delete;
    StunResponderFake& operator=(const StunResponderFake&) = delete;

    // Binds a system-chosen port; false with `error` when it cannot.
    bool start(const StunResponderOptions& options, std::string& error);
    std::uint16_t port() const { return port_; }

    // Every datagram received, as sent.
    std::vector<std::vector<std::uint8_t>> requests() const;
    // Waits (bounded) until `count` datagrams have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const;

private:
    void run();
    void answer(const std::vector<std::uint8_t>& request, const void* from, unsigned from_len);

    StunResponderOptions options_;
    int fd_ = -1;
    int other_port_fd_ = -1;
    int other_address_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::vector<std::uint8_t>> requests_;
};

}  // namespace tw::shell::testing
