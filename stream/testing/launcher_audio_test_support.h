#pragma once
// Shared pieces of the audio pipeline tests: a connected Launcher with only
// its audio pipeline installed, against the agent simulator's control port,
// a STUN simulator and the agent's audio media endpoint.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/launcher.h"
#include "session/launcher_audio.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/media_peer.h"
#include "sim/stun/stun_sim.h"
#include "testing/launcher_test_support.h"
#include "tests/support/free_port.h"

namespace tw::test {

inline std::array<std::uint8_t, 32> audio_test_key() {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i * 7);
    return k;
}

using tw::test::free_udp_port;

struct AudioRigOptions {
    bool parity = false;
    bool no_audio = false;
    sim::LinkImpairment impairment;
    std::shared_ptr<audio::DeviceEnumerator> output;  // null: SDL's driver from the environment
    std::vector<sim::ConnectionScript> scripts;        // the agent's answers (empty: ready)
};

class AudioRig {
public:
    // Starts the simulators and connects a Launcher whose audio socket probes
    // the agent's media endpoint and asks the STUN simulator for its mapping.
    void connect(const AudioRigOptions& o) {
        const auto key = audio_test_key();
        sim::AgentControlOptions ao;
        ao.audio_key.assign(key.begin(), key.end());
        ao.scripts = o.scripts;
        agent = std::make_unique<sim::AgentControl>(ao);
        ASSERT_TRUE(agent->start());

        sim::StunSimOptions so;
        so.mapping = sim::NatMapping::EndpointIndependent;
        ASSERT_TRUE(stun.start(so));

        sim::MediaPeerOptions mo;
        mo.key = key;
        mo.impairment = o.impairment;
        ASSERT_TRUE(peer.start(mo));
        ASSERT_GT(peer.port(), 5);

        params = agent_params(agent->port());
        // An explicit video port puts the agent's audio port at video + 5.
        params.video_port = static_cast<std::uint16_t>(peer.port() - 5);
        params.audio_port = free_udp_port();
        ASSERT_NE(params.audio_port, 0);
        params.audio_parity = o.parity;
        params.no_audio = o.no_audio;

        launcher = std::make_unique<Launcher>();
        launcher->set_handshake_settings(scaled_settings(0.1));
        launcher->stun_servers.clear();
        for (int i = 0; i < stun.servers(); ++i) launcher->stun_servers.push_back({"127.0.0.1", stun.port(i)});
        launcher->install_audio_pipeline(o.output);
        ASSERT_TRUE(launcher->connect(params, nullptr));
    }

    // One sealed audio datagram as the agent sends it.
    static std::vector<std::uint8_t> datagram(std::uint32_t sequence, const std::vector<std::uint8_t>& payload,
                                              std::uint16_t index = 0, std::uint16_t count = 1,
                                              std::uint8_t flags = 0,
                                              const std::array<std::uint8_t, 32>& key = audio_test_key()) {
        sim::MediaFields f;
        f.kind = 2;
        f.frame_id = sequence;
        f.packet_index = index;
        f.packet_count = count;
        f.flags = flags;
        return sim::seal_media_datagram(key, f, payload);
    }

    void receive(const std::vector<std::uint8_t>& d, bool relayed = false) {
        launcher->receive_audio(d.data(), d.size(), relayed);
    }

    WasapiPlayer& player() { return *launcher->audio()->player; }

    std::unique_ptr<sim::AgentControl> agent;
    sim::StunSim stun;
    sim::MediaPeer peer;
    ConnectionParams params;
    std::unique_ptr<Launcher> launcher;
};

}  // namespace tw::test
