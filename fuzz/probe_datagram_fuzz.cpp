// Arbitrary bytes through the readers of what arrives at a media socket
// besides media: probe replies, STUN Binding responses, address texts and the
// port prediction driven by a received NAT profile.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "transport/port_prediction.h"
#include "transport/probe_frames.h"
#include "transport/public_ipv4.h"
#include "transport/stun_binding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kToken[8] = {'t', 'o', 'k', 'e', 'n', '-', '0', '1'};
    (void)tw::classify_probe_reply(data, size, kToken);

    // The transaction id is taken from the input itself, so matching answers occur.
    tw::StunTransactionId id{};
    if (size >= 20) std::memcpy(id.data(), data + 8, id.size());
    tw::StunMapping mapped;
    if (tw::parse_stun_binding_response(data, size, id, mapped)) (void)mapped.address_text();

    (void)tw::is_public_ipv4(std::string_view(reinterpret_cast<const char*>(data), size));

    if (size >= 10) {
        tw::NatProfile p;
        p.kind = data[0];
        p.delta = data[1];
        p.minimum = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
        p.maximum = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
        p.base = static_cast<std::uint16_t>(data[6] | (data[7] << 8));
        const auto port = static_cast<std::uint16_t>(data[8] | (data[9] << 8));
        const auto ports = tw::predict_ports(port, p);
        if (ports.size() > tw::kMaxPredictedPorts || (port != 0 && (ports.empty() || ports[0] != port))) {
            __builtin_trap();
        }
    }
    return 0;
}
