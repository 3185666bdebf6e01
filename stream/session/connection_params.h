#pragma once
// One session's parameters, carried from the entry (command line, session link,
// environment, service lookup) into the Launcher and its pipelines.
#include <cstdint>
#include <string>

#include "transport/nat_profile.h"

namespace tw {

// Value of ConnectionParams::flags that turns the client-drawn cursor on.
inline constexpr std::uint32_t kFlagClientCursor = 4;

// Default control port of the agent; a zero media port means control port - 3, - 2 or - 1.
inline constexpr std::uint16_t kDefaultControlPort = 48001;

struct ConnectionParams {
    std::string host;                              // the agent's host name or address
    std::uint16_t control_port = kDefaultControlPort;
    std::uint16_t video_port = 0;                  // 0 = control port - 3
    std::uint16_t audio_port = 0;                  // 0 = control port - 2
    std::uint16_t input_port = 0;                  // 0 = control port - 1
    std::string token;                             // session token: never logged
    std::uint8_t codec = 0;                        // 0 H.264, 1 HEVC, 2 AV1
    std::uint32_t fps = 60;
    std::uint32_t bitrate_kbps = 30000;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::string candidate_ip;                      // the agent's direct candidate from the service
    std::uint16_t candidate_port = 0;
    std::uint8_t candidate_is_direct = 0;          // 1: labelled direct, so candidate_nat is meaningful
    NatProfile candidate_nat{};                    // kind 0, delta 1, rest 0 when not given
    std::string backend_host;                      // service API host with optional ":port"
    std::string account_token;                     // account token: never logged
    std::string session_id;
    bool tls = true;                               // service API over HTTPS
    std::string control_host;                      // control host override ("127.0.0.1" with the local relay)
    std::uint16_t relay_port = 0;                  // local control relay port, 0 when none
    bool audio_parity = false;
    bool no_audio = false;
    std::uint32_t flags = 0;                       // kFlagClientCursor
    std::string lang;                              // "ru" or "en" from a session link, else empty
};

}  // namespace tw
