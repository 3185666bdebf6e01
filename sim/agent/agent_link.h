#pragma once
// The simulator program's direct control link: with --control-link EPOCH the
// agent grants the link in "session_ready" (capability bit 8 and "ctl_epoch")
// and answers the engine's "TWC1" datagrams on its video endpoint (the link
// rides the video media path), taking the reliable messages from both paths
// in order. Needs the video endpoint (--video-picture).
#include <cstdint>
#include <memory>
#include <string>

#include "agent_control.h"
#include "agent_options.h"
#include "agent_video.h"
#include "control_link_peer.h"

namespace tw::sim {

struct AgentLinkOptions {
    bool enabled = false;  // --control-link given
    std::uint32_t epoch = 0;
};

// Registers the link's option; it fills `options` as it is parsed.
void add_link_options(OptionTable& table, AgentLinkOptions& options);

// The grant in "session_ready": capability bit 8 added to the "caps" the
// options have (a number, or none), and "ctl_epoch" unless one was given.
// False (with `error` set) when the link cannot be granted.
bool grant_link(const AgentLinkOptions& link, bool video_enabled, AgentControlOptions& control, std::string& error);

class AgentLink {
public:
    // The link's keys come from the session's input key and the epoch.
    AgentLink(const std::vector<std::uint8_t>& input_key, std::uint32_t epoch);
    ~AgentLink();
    AgentLink(const AgentLink&) = delete;
    AgentLink& operator=(const AgentLink&) = delete;

    // Before the video endpoint starts: its "TWC1" datagrams come here, and
    // answers leave from it towards the engine.
    void attach(AgentVideo& video);
    // Every control line the agent received.
    void on_control_line(const std::string& line) { peer_.on_control_line(line); }
    // Stops answering; before the video endpoint stops.
    void close() { peer_.close(); }
    // "control_link_datagrams=N" and the like, one per line, for the program's output.
    std::string summary() const;

private:
    ControlLinkPeer peer_;
};

}  // namespace tw::sim
