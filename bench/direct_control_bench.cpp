// Round trip of one control line on loopback against the agent simulator, over
// the direct control link (a "ping" sealed as a datagram through the engine's
// media socket, the agent's "pong" back the same way) and over the control
// connection (the same line over TCP, the pong line back), median and 95th
// percentile side by side. On loopback the control connection goes straight to
// the agent, so the difference is the link's own cost (sealing, opening, the
// media socket's receive path); in a session the control connection often
// runs through the service's relay, which the link skips.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "sim/agent/agent_control.h"
#include "sim/agent/control_link_peer.h"
#include "sim/agent/media_peer.h"
#include "transport/direct_control_link.h"
#include "transport/udp_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
// The agent's peer and both key derivations in LinkPath::open take this one value, so the two ends
// work from the same epoch.
constexpr std::uint32_t kEpoch = 7;

// Gives 32 bytes that count up from `first`: key_bytes(9) holds 9 to 40. The cast wraps past 255,
// so every start value gives a full key.
std::vector<std::uint8_t> key_bytes(std::uint8_t first) {
    std::vector<std::uint8_t> k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

// Sorts the caller's samples in place and reads the figures by index. With 1000 samples the median
// is us[500], the 95th percentile us[950] and the maximum us[999]. An empty vector has no last
// element, so it returns before setting any counter.
void report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[(us.size() * 95) / 100];
    state.counters["max_us"] = us.back();
}

// The engine's media socket with a running link, the agent's media endpoint and link side.
struct LinkPath {
    // Declared first so that it is destroyed last: the receiver is opened on it and the thread
    // runs it.
    asio::io_context io;
    std::unique_ptr<tw::UdpReceiver> receiver;
    std::thread io_thread;
    tw::sim::MediaPeer media;
    std::unique_ptr<tw::sim::ControlLinkPeer> agent;
    std::shared_ptr<tw::ctl::DirectControlLink> link;
    // Guards last_pong, which the link's deliver callback writes and round_trip reads while
    // waiting on cv.
    std::mutex m;
    std::condition_variable cv;
    std::string last_pong;

    // Brings up the agent's side first, then probes it, then starts the link on top of the probed
    // socket. It returns false at the first step that fails and leaves the cleanup to the
    // destructor, which therefore has to cope with members that were never set.
    bool open() {
        const auto input_key = key_bytes(9);
        agent = std::make_unique<tw::sim::ControlLinkPeer>(input_key, kEpoch);
        tw::sim::MediaPeerOptions mo;
        for (std::size_t i = 0; i < mo.key.size(); ++i) mo.key[i] = static_cast<std::uint8_t>(i + 1);
        tw::sim::ControlLinkPeer* lp = agent.get();
        // The handler is set before media.start, so it is in place for the first datagram. The raw
        // pointer stays valid because the struct owns the agent until after media.stop in the
        // destructor.
        media.set_control_handler([lp](const std::uint8_t* d, std::size_t n) { return lp->on_datagram(d, n); });
        if (!media.start(mo)) return false;
        // The address is looked up for each datagram instead of being stored here. While
        // media.client returns false, nothing is sent and the sender reports failure.
        agent->set_sender([this](const std::vector<std::uint8_t>& d) {
            std::string address;
            std::uint16_t port = 0;
            return media.client(address, port) && media.send_to(address, port, d);
        });

        receiver = tw::UdpReceiver::open(io, 0);
        if (!receiver) return false;
        // The token is the same mo.key the agent's media endpoint was started with, and it has to
        // be set before the probe below.
        receiver->set_probe_token(mo.key.data(), mo.key.size());
        std::int64_t elapsed = 0;
        if (!receiver->direct_probe("127.0.0.1", media.port(), elapsed)) return false;

        // Each direction has its own key, derived from the same input key and epoch with a
        // different label. The order matters when the link is built: the engine-to-agent key is
        // for sending, the agent-to-engine key for receiving.
        tw::ctl::LinkKey send{}, receive{};
        tw::ctl::derive_link_key(input_key.data(), input_key.size(), tw::ctl::kLabelEngineToAgent, kEpoch, send);
        tw::ctl::derive_link_key(input_key.data(), input_key.size(), tw::ctl::kLabelAgentToEngine, kEpoch, receive);
        tw::ctl::ControlLinkCallbacks cb;
        tw::UdpReceiver* r = receiver.get();
        cb.send_datagram = [r](const std::uint8_t* d, std::size_t n) { return r->send_to_peer(d, n); };
        cb.path_alive = [r] { return r->direct_path_recent(); };
        cb.media_rtt = [r] { return r->media_rtt_ms(); };
        // There is no fallback here: a line offered to the relay is refused, so it cannot return
        // by another route and distort the link's figures.
        cb.relay_send = [](const std::string&) { return false; };
        // Keeps only the newest message. That is enough because round_trip has one ping
        // outstanding at a time and looks for its own timestamp.
        cb.deliver = [this](const std::string& json) {
            std::lock_guard<std::mutex> lock(m);
            last_pong = json;
            cv.notify_all();
        };
        link = std::make_shared<tw::ctl::DirectControlLink>(send, receive, cb);
        // Set after `link` is assigned and before the receiver starts, since the handler
        // dereferences `link` for every datagram.
        receiver->set_control_handler([this](const std::uint8_t* d, std::size_t n) { return link->on_datagram(d, n); });
        receiver->start();
        receiver->start_probe_loop("127.0.0.1", media.port(), 50);
        // io.run() returns as soon as a context has no work, so the thread starts only after the
        // receiver and its probe loop have been started.
        io_thread = std::thread([this] { io.run(); });
        link->start();
        const auto end = Clock::now() + std::chrono::seconds(10);
        // Polls once a millisecond, for at most ten seconds, until the link reports the state this
        // benchmark takes as up. All of this happens before the timed loop.
        while (link->stats().state != 2) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // One ping out, its pong back; false after a second without it.
    bool round_trip(std::uint64_t ts) {
        // The trailing comma ends the number: the text for 1 does not match a pong that carries
        // 12. A late pong for an earlier ping does not match either.
        const std::string want = "\"ts\":" + std::to_string(ts) + ",";
        if (!link->send_message("{\"ts\":" + std::to_string(ts) + ",\"type\":\"ping\"}")) return false;
        std::unique_lock<std::mutex> lock(m);
        // The pong may arrive before the lock is taken. wait_for checks the condition before it
        // sleeps, so that early notification is not lost.
        return cv.wait_for(lock, std::chrono::seconds(1),
                           [&] { return last_pong.find(want) != std::string::npos; });
    }

    // The link stops first because its callbacks use the receiver. The context is then stopped and
    // its thread joined before any member is destroyed, as destroying a joinable std::thread ends
    // the program. The checks cover an open() that failed part of the way.
    ~LinkPath() {
        if (link) link->stop();
        if (agent) agent->close();
        if (receiver) receiver->stop();
        io.stop();
        if (io_thread.joinable()) io_thread.join();
        media.stop();
    }
};

// A TCP control connection to the agent simulator after its handshake.
struct TcpPath {
    tw::sim::AgentControl agent{tw::sim::AgentControlOptions{}};
    int fd = -1;
    // Bytes received but not yet returned as a line. TCP keeps no message boundaries, so one recv
    // can bring part of a line or several lines.
    std::string buffer;

    bool open() {
        if (!agent.start()) return false;
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(agent.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        // Turns off Nagle's algorithm, which can hold back a small write until earlier data is
        // acknowledged and would add that wait to the round trip.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string auth = "{\"type\":\"auth\"}\n";
        if (::send(fd, auth.data(), auth.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(auth.size())) return false;
        return next_line().find("session_ready") != std::string::npos;
    }
    // Returns the next line without its newline, calling recv only when the buffer holds no
    // complete line. A closed connection or an error gives an empty string, which fails the text
    // search in both callers.
    std::string next_line() {
        for (;;) {
            const auto lf = buffer.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer.substr(0, lf);
                buffer.erase(0, lf + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Takes the very next line as the answer and does not compare timestamps, so it relies on
    // pings and pongs strictly alternating. MSG_NOSIGNAL turns a closed connection into a failed
    // send instead of a SIGPIPE.
    bool round_trip(std::uint64_t ts) {
        const std::string line = "{\"ts\":" + std::to_string(ts) + ",\"type\":\"ping\"}\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
        return next_line().find("\"pong\"") != std::string::npos;
    }
    ~TcpPath() {
        if (fd >= 0) ::close(fd);
        agent.stop();
    }
};

// Works with any type that has a round_trip(ts) returning bool, so both paths are timed by the
// same code. Timestamps start at 1 and rise by one per ping. One failed round trip ends the run
// without counters.
template <typename Path>
void run(benchmark::State& state, Path& path) {
    std::vector<double> us;
    std::uint64_t ts = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!path.round_trip(++ts)) {
            state.SkipWithError("no pong came back");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, us);
}

// The path is opened before the timed loop and closed after it, so handshakes and probing are not
// in the samples.
void BM_ControlLineOverDirectLink(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    LinkPath path;
    if (!path.open()) {
        state.SkipWithError("the direct link did not come up");
        return;
    }
    run(state, path);
}

void BM_ControlLineOverControlConnection(benchmark::State& state) {
    TcpPath path;
    if (!path.open()) {
        state.SkipWithError("control connection could not be set up");
        return;
    }
    run(state, path);
}

}  // namespace

// The fixed count gives both paths the same number of samples, so their percentiles are read at
// the same index.
BENCHMARK(BM_ControlLineOverDirectLink)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlLineOverControlConnection)->Iterations(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
