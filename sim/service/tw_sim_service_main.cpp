// tw-sim-service: the service simulator as a program, for end-to-end runs.
//
//   tw-sim-service [--bind ADDR] [--port N] [--script FILE] [--answer NAME=JSON]...
//                  [--token TOKEN] [--tls-cert FILE --tls-key FILE] [--control-session ID=IP:PORT]...
//   tw-sim-service --make-test-pki DIR [--pki-ip IP]... [--pki-dns NAME]...
//
// It prints "listening HOST:PORT" once it serves, then one line "request "
// followed by a JSON object for every request (seq, connection, endpoint,
// method, target, headers, body), and runs until SIGINT or SIGTERM.
// --control-session bridges the session's control write and read calls to the
// agent's control port at IP:PORT (an --answer for those rows replaces the bridge).
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/service/control_bridge.h"
#include "sim/service/service_script.h"
#include "sim/service/service_sim.h"
#include "sim/service/test_pki.h"

namespace {

// Returns the exit status 2, so that main can report a bad command line and leave in one
// statement.
int usage(const char* why) {
    std::fprintf(stderr, "tw-sim-service: %s\n", why);
    std::fprintf(stderr,
                 "usage: tw-sim-service [--bind ADDR] [--port N] [--script FILE] [--answer NAME=JSON]...\n"
                 "                      [--token TOKEN] [--tls-cert FILE --tls-key FILE] [--control-session ID=IP:PORT]...\n"
                 "       tw-sim-service --make-test-pki DIR [--pki-ip IP]... [--pki-dns NAME]...\n");
    return 2;
}

// Headers become an array of name and value pairs instead of an object, which keeps their order
// and any repeated names.
std::string request_line(const tw::sim::LoggedRequest& r) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    nlohmann::json j = {{"seq", r.seq},       {"connection", r.connection_id}, {"endpoint", r.endpoint},
                        {"method", r.method}, {"target", r.target},            {"headers", headers},
                        {"body", r.body},     {"tls", r.tls}};
    // An indent of -1 gives compact output and line breaks inside strings are escaped, so a
    // request always takes one line. The replace handler substitutes invalid UTF-8, for example in
    // a binary body, where the default would throw.
    return "request " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Exit status is 0 after a normal stop or a finished PKI run, 1 when the PKI or the listener
// fails, and 2 for bad arguments, scripts or answers.
int main(int argc, char** argv) {
    tw::sim::ServiceSim::Options options;
    std::vector<std::string> scripts, answers, pki_ips, pki_names, control_sessions;
    std::string pki_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves past it. When there is none it
        // returns false, and the chain below falls through to the usage message.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--bind" && value(v)) options.bind_address = v;
        else if (arg == "--port" && value(v)) options.port = static_cast<std::uint16_t>(std::stoi(v));
        else if (arg == "--script" && value(v)) scripts.push_back(v);
        else if (arg == "--answer" && value(v)) answers.push_back(v);
        else if (arg == "--token" && value(v)) options.expected_token = v;
        else if (arg == "--tls-cert" && value(v)) options.tls_cert_file = v;
        else if (arg == "--tls-key" && value(v)) options.tls_key_file = v;
        else if (arg == "--make-test-pki" && value(v)) pki_dir = v;
        else if (arg == "--pki-ip" && value(v)) pki_ips.push_back(v);
        else if (arg == "--pki-dns" && value(v)) pki_names.push_back(v);
        else if (arg == "--control-session" && value(v)) control_sessions.push_back(v);
        else return usage(("unknown or incomplete argument " + arg).c_str());
    }

    // PKI mode writes its files and exits without creating a simulator.
    if (!pki_dir.empty()) {
        // The defaults apply only when no name at all was given: a single --pki-ip yields a
        // certificate without localhost.
        if (pki_ips.empty() && pki_names.empty()) {
            pki_ips.push_back("127.0.0.1");
            pki_names.push_back("localhost");
        }
        tw::sim::TestPki pki;
        std::string error;
        if (!tw::sim::make_test_pki(pki_dir, pki_ips, pki_names, pki, error)) {
            std::fprintf(stderr, "tw-sim-service: %s\n", error.c_str());
            return 1;
        }
        std::printf("ca %s\ncert %s\nkey %s\n", pki.ca_file.c_str(), pki.cert_file.c_str(), pki.key_file.c_str());
        return 0;
    }

    // Stop signals are taken by sigwait below, not by whichever thread they hit.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must happen before the simulator starts its thread, since new threads inherit the mask. A
    // thread with these signals unblocked could receive one, and the default action would end the
    // process.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    tw::sim::ServiceSim sim(options);
    std::unique_ptr<tw::sim::ControlBridge> bridge;
    for (const auto& spec : control_sessions) {
        const auto eq = spec.find('=');
        const auto colon = spec.rfind(':');
        unsigned port = 0;
        const char* port_end = spec.data() + spec.size();
        // Parsing must reach the end of the text, which refuses "70x". An empty or overflowing
        // number leaves port at 0, so the zero check refuses those as well.
        if (eq == std::string::npos || colon == std::string::npos || colon < eq ||
            std::from_chars(spec.data() + colon + 1, port_end, port).ptr != port_end || port == 0 || port > 65535) {
            return usage("--control-session needs ID=IP:PORT");
        }
        // One bridge serves all the sessions and exists only if one was asked for. It is created
        // before scripts and answers are applied, so those can name routes it adds.
        if (!bridge) bridge = std::make_unique<tw::sim::ControlBridge>(sim);
        bridge->add_session(spec.substr(0, eq), spec.substr(eq + 1, colon - eq - 1), static_cast<std::uint16_t>(port));
    }
    // Scripts are applied in command-line order and before the --answer options, so a lasting
    // answer given by --answer replaces one from a script.
    for (const auto& file : scripts) {
        std::ifstream in(file);
        if (!in) return usage(("cannot read " + file).c_str());
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!tw::sim::apply_script(sim, text.str(), error)) return usage((file + ": " + error).c_str());
    }
    for (const auto& spec : answers) {
        // Splits at the first equals sign, so the JSON part may contain more of them.
        const auto eq = spec.find('=');
        if (eq == std::string::npos) return usage("--answer needs NAME=JSON");
        const std::string name = spec.substr(0, eq);
        if (!sim.has_route(name)) return usage(("unknown endpoint " + name).c_str());
        tw::sim::Answer answer;
        std::string error;
        if (!tw::sim::answer_from_json(spec.substr(eq + 1), answer, error)) return usage(error.c_str());
        sim.set_answer(name, std::move(answer));
    }
    // The observer prints from the serving thread while main prints the listening line, and the
    // lock keeps their lines from mixing.
    std::mutex out_mutex;
    // Registered before start, so that the first request is printed too. std::endl flushes, so a
    // reader on a pipe sees the line at once.
    sim.on_request([&](const tw::sim::LoggedRequest& r) {
        std::lock_guard lock(out_mutex);
        std::cout << request_line(r) << std::endl;
    });
    if (!sim.start()) {
        std::fprintf(stderr, "tw-sim-service: cannot listen on %s:%u\n", options.bind_address.c_str(), options.port);
        return 1;
    }
    {
        std::lock_guard lock(out_mutex);
        std::cout << "listening " << sim.host_text() << std::endl;
    }
    int signal_number = 0;
    // Blocks the main thread until SIGINT or SIGTERM is pending. The simulator serves on its own
    // thread meanwhile.
    sigwait(&stop_signals, &signal_number);
    // The observer refers to out_mutex, which is declared after sim and so destroyed before it.
    // Serving therefore has to end here, before main's locals go away.
    sim.stop();
    return 0;
}
