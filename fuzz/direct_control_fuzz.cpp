// Arbitrary bytes into the direct control link's datagram reader and the link
// itself: raw datagrams, datagrams sealed with the agent's key (so the type and
// number handling behind the seal is reached), outgoing control texts, and
// clock steps with timer turns. The link must never crash, never act on a
// datagram that does not open, and keep its numbers continuous.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sodium.h>

#include "platform/clock/clock.h"
#include "transport/direct_control_datagram.h"
#include "transport/direct_control_link.h"

namespace {

using tw::ctl::LinkKey;

struct Rig {
    Rig() : scope(clock) {
        if (sodium_init() < 0) __builtin_trap();
        std::uint8_t ikm[32];
        for (int i = 0; i < 32; ++i) ikm[i] = static_cast<std::uint8_t>(i * 7 + 1);
        tw::ctl::derive_link_key(ikm, 32, tw::ctl::kLabelEngineToAgent, 99, to_agent);
        tw::ctl::derive_link_key(ikm, 32, tw::ctl::kLabelAgentToEngine, 99, to_engine);
    }
    std::unique_ptr<tw::ctl::DirectControlLink> fresh_link() {
        tw::ctl::ControlLinkCallbacks cb;
        cb.send_datagram = [this](const std::uint8_t* d, std::size_t n) {
            // What the engine seals must open with the agent's receive key.
            tw::ctl::OpenedControl o;
            std::vector<std::uint8_t> copy(d, d + n);
            if (n > 1200) __builtin_trap();
            if (n >= tw::ctl::kMinControlDatagram &&
                tw::ctl::open_control_datagram(to_agent, copy.data(), copy.size(), o) != tw::ctl::ControlRefusal::none) {
                __builtin_trap();
            }
            return datagram_ok;
        };
        cb.path_alive = [this] { return alive; };
        cb.relay_send = [this](const std::string&) { return relay_ok; };
        cb.deliver = [](const std::string&) {};
        return std::make_unique<tw::ctl::DirectControlLink>(to_agent, to_engine, cb);
    }

    tw::clock::ManualClock clock{5'000'000};
    tw::clock::ManualClockScope scope;
    LinkKey to_agent{}, to_engine{};
    bool alive = true, relay_ok = true, datagram_ok = true;
};

Rig& rig() {
    static Rig r;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rig& r = rig();
    auto link = r.fresh_link();
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t op = data[at++];
        std::size_t len = at < size ? data[at++] : 0;
        len = std::min(len * 6, size - at);  // pieces up to about 1.5 KB
        const std::uint8_t* piece = data + at;
        at += len;
        switch (op % 6) {
            case 0: {  // raw bytes as a datagram
                tw::ctl::OpenedControl o;
                const auto refusal = tw::ctl::open_control_datagram(r.to_engine, piece, len, o);
                const auto before = link->stats().refused;
                const bool taken = link->on_datagram(len ? piece : nullptr, len);
                if (taken != (refusal == tw::ctl::ControlRefusal::none)) __builtin_trap();
                if (!taken && link->stats().refused != before + 1) __builtin_trap();
                break;
            }
            case 1: {  // sealed by the agent: type and number from the first bytes
                if (len < 5) break;
                std::uint8_t nonce[tw::ctl::kControlNonceSize] = {};
                std::memcpy(nonce, piece, std::min<std::size_t>(len, sizeof nonce));
                const std::uint32_t number = piece[1] | piece[2] << 8 | piece[3] % 4 << 16;
                auto d = tw::ctl::seal_control_datagram(r.to_engine, piece[0] % 7, number, piece + 4, len - 4, nonce);
                if (!d.empty()) link->on_datagram(d.data(), d.size());
                break;
            }
            case 2: {  // an outgoing control text
                link->send_message(std::string(reinterpret_cast<const char*>(piece), len));
                break;
            }
            case 3:
                r.clock.advance_us(len * 10007u);
                link->turn();
                break;
            case 4:
                r.alive = (len & 1) != 0;
                r.relay_ok = (len & 2) == 0;
                r.datagram_ok = (len & 4) == 0;
                break;
            case 5: {
                const std::string kinds[] = {R"({"type":"request_idr"})", R"({"ts":1,"type":"ping"})",
                                             R"({"type":"end_session"})"};
                link->send_message(kinds[len % 3]);
                break;
            }
        }
    }
    link->stop();
    r.alive = true;
    r.relay_ok = true;
    r.datagram_ok = true;
    return 0;
}
