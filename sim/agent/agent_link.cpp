/*
 * Connects the direct control link to the rest of the simulator. The option fills
 * AgentLinkOptions, the grant then edits the control options so that `session_ready` offers the
 * link, and AgentLink joins a ControlLinkPeer to the video endpoint's socket. Datagrams come in
 * through the video peer's control handler and answers leave through that peer's send. The grant
 * must run before the control agent takes its copy of the options.
 */
#include "agent_link.h"

namespace tw::sim {

void add_link_options(OptionTable& t, AgentLinkOptions& o) {
    t.add("--control-link", true,
          "grant the direct control link with this epoch (1..4294967295) and answer it on the video endpoint "
          "(needs --video-picture)",
          [&o](const std::string& v) {
              long long n = 0;
              if (!parse_int(v, 1, 4294967295LL, n)) return false;
              o.enabled = true;
              o.epoch = static_cast<std::uint32_t>(n);
              return true;
          });
}

// A link that was not asked for counts as success and changes nothing.
bool grant_link(const AgentLinkOptions& link, bool video_enabled, AgentControlOptions& control, std::string& error) {
    if (!link.enabled) return true;
    if (!video_enabled) {
        error = "--control-link needs the video endpoint (--video-picture): the link rides the video media path";
        return false;
    }
    if (!control.caps) {
        control.caps = 8;
    } else if (control.caps->is_number_integer() && control.caps->get<std::int64_t>() >= 0) {
        // The OR keeps the bits already given: 4 becomes 12, and 8 stays 8. Negative numbers and
        // other JSON kinds take the error branch.
        control.caps = control.caps->get<std::uint64_t>() | 8u;
    } else {
        error = "--control-link needs --caps to be a number (or left out)";
        return false;
    }
    if (!control.ctl_epoch) control.ctl_epoch = link.epoch;
    return true;
}

AgentLink::AgentLink(const std::vector<std::uint8_t>& input_key, std::uint32_t epoch) : peer_(input_key, epoch) {}

AgentLink::~AgentLink() { peer_.close(); }

// Each side keeps a reference to the other, so both objects must exist while datagrams flow.
void AgentLink::attach(AgentVideo& video) {
    video.peer().set_control_handler([this](const std::uint8_t* d, std::size_t n) { return peer_.on_datagram(d, n); });
    peer_.set_sender([&video](const std::vector<std::uint8_t>& d) {
        std::string address;
        std::uint16_t port = 0;
        // Until the video peer can name its client there is nowhere to send, and the sender
        // returns false.
        return video.peer().client(address, port) && video.peer().send_to(address, port, d);
    });
}

std::string AgentLink::summary() const {
    std::size_t udp = 0;
    // The comparison adds 1 for a message that came over UDP and 0 for the others.
    for (const auto& m : peer_.delivered()) udp += m.path == "udp";
    return "control_link_datagrams=" + std::to_string(peer_.datagrams_seen()) + "\n" +
           "control_link_reliable_over_udp=" + std::to_string(udp) + "\n" +
           "control_link_newest_only=" + std::to_string(peer_.newest_only().size()) + "\n" +
           "control_link_acks=" + std::to_string(peer_.acks_sent()) + "\n" +
           "control_link_refused=" + std::to_string(peer_.refused()) + "\n";
}

}  // namespace tw::sim
