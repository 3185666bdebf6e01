// tw-sim-agent: the host agent simulator as a program, for end-to-end runs.
// Prints "control_port=N" and the session keys on standard output once it
// listens, runs until SIGINT or SIGTERM, and can record every control line it
// received into a file (one line each, flushed at once). With the direct
// control link and its own TURN allocation it prints their figures when it stops.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>

#include "agent_audio.h"
#include "agent_control.h"
#include "agent_control_options.h"
#include "agent_link.h"
#include "agent_options.h"
#include "agent_turn.h"
#include "agent_video.h"

// Parses and checks the command line, starts the control port, then audio, video and TURN as
// asked, prints the ports and keys, and waits for a stop signal. It returns 2 when the options are
// refused, 1 when a file or an endpoint cannot be opened, and 0 after a stop signal.
int main(int argc, char** argv) {
    using namespace tw::sim;

    // Stop signals are taken by sigwait below, never by a handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must come before the first thread starts: new threads inherit this mask, and a thread
    // without it could receive the signal and end the process by the default action.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Without this, writing to a connection or pipe whose reader has gone would kill the process;
    // now the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);

    AgentControlOptions control;
    std::string record_path;
    bool help = false;
    OptionTable table;
    // The table keeps references to these option objects, so they are declared in this scope and
    // filled later by the parse.
    add_control_options(table, control);
    AgentAudioOptions audio_options;
    add_audio_options(table, audio_options);
    AgentVideoOptions video_options;
    add_video_options(table, video_options);
    AgentLinkOptions link_options;
    add_link_options(table, link_options);
    AgentTurnOptions turn_options;
    add_turn_options(table, turn_options);
    table.add("--record", true, "append every received control line to this file", [&](const std::string& v) {
        record_path = v;
        return !v.empty();
    });
    table.add("--help", false, "this text", [&](const std::string&) {
        help = true;
        return true;
    });

    std::string error;
    if (!table.parse(argc, argv, error)) {
        std::cerr << "tw-sim-agent: " << error << "\n" << table.usage();
        return 2;
    }
    // Looked at only after a complete parse, so a wrong option beside `--help` still ends with the
    // error and code 2.
    if (help) {
        std::cout << table.usage();
        return 0;
    }

    // Has to precede the agent below, which takes the options by value: a capability added later
    // would not reach `session_ready`.
    if (!grant_link(link_options, video_options.enabled, control, error)) {
        std::cerr << "tw-sim-agent: " << error << "\n";
        return 2;
    }
    if (turn_options.enabled && !video_options.enabled) {
        std::cerr << "tw-sim-agent: --turn needs the video endpoint (--video-picture): relayed datagrams go to it\n";
        return 2;
    }

    AgentControl agent(control);
    std::unique_ptr<AgentLink> link;
    // The key is read from the agent's own options rather than from `control`, because that copy
    // holds the keys the agent sends, including those not given on the command line.
    if (link_options.enabled) link = std::make_unique<AgentLink>(agent.options().input_key, link_options.epoch);
    std::ofstream record;
    std::mutex record_mutex;
    if (!record_path.empty()) {
        // Opened before the port is bound, so a bad path ends the program before an engine can
        // connect. Append mode keeps the lines of earlier runs.
        record.open(record_path, std::ios::app);
        if (!record) {
            std::cerr << "tw-sim-agent: cannot open " << record_path << "\n";
            return 1;
        }
    }
    // Runs on the agent's thread and uses `link`, `record` and the mutex by reference. The link
    // gets the line first, whether or not recording is on.
    agent.set_line_observer([&](const ReceivedLine& line) {
        if (link) link->on_control_line(line.text);
        if (!record.is_open()) return;
        std::lock_guard<std::mutex> lock(record_mutex);
        record << line.text << "\n";
        record.flush();
    });
    if (!agent.start()) {
        std::cerr << "tw-sim-agent: cannot listen on " << control.bind_address << ":" << control.port << "\n";
        return 1;
    }
    AgentAudio audio;
    if (audio_options.enabled && !audio.start(audio_options, agent.options().audio_key)) {
        std::cerr << "tw-sim-agent: cannot start the audio endpoint (a 32-byte audio key and a free port are needed)\n";
        return 1;
    }
    AgentVideo video;
    // Done before the endpoint starts, so the handler is in place when the first datagram arrives.
    if (link) link->attach(video);
    std::string video_error;
    if (video_options.enabled && !video.start(video_options, agent.options().video_key, video_error)) {
        std::cerr << "tw-sim-agent: cannot start the video endpoint: " << video_error << "\n";
        return 1;
    }
    AgentTurn turn;
    if (turn_options.enabled) {
        // Once the engine's allocation speaks, the sound leaves through ours too.
        turn.on_peer([&](const std::string&) {
            if (audio_options.enabled) audio.peer().set_client(turn.forward_address(), turn.forward_port());
        });
        std::string turn_error;
        // Follows the video start because it needs the port that endpoint was really given.
        if (!turn.start(turn_options, video_options.bind_address, video.port(), agent.options().video_key,
                        turn_error)) {
            std::cerr << "tw-sim-agent: TURN allocation failed: " << turn_error << "\n";
            return 1;
        }
        // The forward address and port are read after the allocation has succeeded, and from then
        // on the video peer takes probes from there alone.
        if (turn_options.only) {
            video.peer().accept_probes_only_from(turn.forward_address(), turn.forward_port());
            audio.peer().accept_probes_only_from(turn.forward_address(), turn.forward_port());
        }
    }
    // `control_port` stays the first line: a program that starts this one can read that single
    // line and connect. Nothing is printed until the endpoints asked for are up, so a failed start
    // shows no port.
    std::cout << "control_port=" << agent.port() << "\n"
              << "video_key=" << base64_encode(agent.options().video_key) << "\n"
              << "audio_key=" << base64_encode(agent.options().audio_key) << "\n"
              << "input_key=" << base64_encode(agent.options().input_key) << "\n";
    if (audio_options.enabled) std::cout << "audio_port=" << audio.port() << "\n";
    if (video_options.enabled) std::cout << "video_port=" << video.port() << "\n";
    if (turn_options.enabled) std::cout << "turn_relayed=" << turn.relayed() << "\n";
    // Output to a pipe is held in a buffer, so without the flush a waiting reader would see
    // nothing while the program sits in sigwait.
    std::cout << std::flush;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (link) {
        // The link answers through the video endpoint, so it is closed while that endpoint still
        // runs.
        link->close();
        std::cout << link->summary() << std::flush;
    }
    if (turn_options.enabled) {
        std::cout << "turn_datagrams_to_peer=" << turn.relayed_to_peer() << "\n"
                  << "turn_datagrams_from_peer=" << turn.relayed_from_peer() << "\n"
                  << std::flush;
    }
    // TURN stops first because it relays to the video port and its callback uses the audio peer;
    // the control agent goes last.
    turn.stop();
    video.stop();
    audio.stop();
    agent.stop();
    return 0;
}
