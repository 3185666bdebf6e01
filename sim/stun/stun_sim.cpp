/*
 * Answers Binding requests on several UDP sockets from one background thread. run reads the
 * requests and either hands them to answer at once or parks them in delayed_ until answer_due
 * finds them due; answer then settles fault, address and port and sends the reply. start and stop
 * change the sockets, ports and options only while the thread is not running, so it reads them
 * without a lock. The faults, address overrides, scripts, log and NAT table are guarded by mutex_,
 * because tests may call in during a run.
 */
#include "sim/stun/stun_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tw::sim {
namespace {
constexpr std::uint32_t kCookie = 0x2112A442;

// Port 0 lets the system choose, and bound_port reads the choice back. On failure the descriptor
// is closed here and the result is -1.
int open_udp(const std::string& address, std::uint16_t port = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void put16(std::vector<std::uint8_t>& m, std::uint16_t v) {
    m.push_back(static_cast<std::uint8_t>(v >> 8));
    m.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& m, std::uint32_t v) {
    put16(m, static_cast<std::uint16_t>(v >> 16));
    put16(m, static_cast<std::uint16_t>(v));
}
}  // namespace

StunSim::~StunSim() { stop(); }

bool StunSim::start(const StunSimOptions& options) {
    // A second start is a restart: the old thread has to be gone before options_ and the sockets
    // change.
    stop();
    options_ = options;
    rng_.seed(options.seed);
    std::vector<StunEndpoint> endpoints = options.endpoints;
    // A negative server count is treated as 0.
    if (endpoints.empty())
        endpoints.assign(static_cast<std::size_t>(std::max(options.servers, 0)), {options.bind_address, 0});
    for (const StunEndpoint& e : endpoints) {
        const int fd = open_udp(e.address, e.port);
        if (fd < 0) {
            // Closes the sockets opened so far, so a failed bind leaves none behind.
            stop();
            return false;
        }
        sockets_.push_back(fd);
        ports_.push_back(bound_port(fd));
    }
    // Takes the first server's address with a port of its own, so a reply sent through it differs
    // from that server's in the port alone.
    side_socket_ = open_udp(endpoints.empty() ? options.bind_address : endpoints.front().address);
    {
        std::lock_guard lock(mutex_);
        // Sized before the thread starts, because answer indexes both vectors by server. Faults
        // and overrides from before start are reset here.
        faults_.assign(sockets_.size(), StunFault::None);
        reported_address_.assign(sockets_.size(), std::string());
    }
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return side_socket_ >= 0;
}

// May be called repeatedly, or without a start. The join comes before the closing, since the
// thread still polls and sends on these descriptors; it notices stop_ after a poll wait of at most
// 20 ms.
void StunSim::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : sockets_) ::close(fd);
    sockets_.clear();
    ports_.clear();
    if (side_socket_ >= 0) ::close(side_socket_);
    side_socket_ = -1;
    delayed_.clear();
}

std::uint16_t StunSim::port(int server) const {
    return server >= 0 && server < static_cast<int>(ports_.size()) ? ports_[server] : 0;
}

void StunSim::set_fault(int server, StunFault fault) {
    std::lock_guard lock(mutex_);
    if (server >= 0 && server < static_cast<int>(faults_.size())) faults_[server] = fault;
}

void StunSim::set_reported_address(int server, const std::string& address) {
    std::lock_guard lock(mutex_);
    if (server >= 0 && server < static_cast<int>(reported_address_.size())) reported_address_[server] = address;
}

void StunSim::push_scripted(int server, StunFault fault, const std::string& address) {
    std::lock_guard lock(mutex_);
    // Has no range check: the map takes any number, and start leaves the queues in place, so
    // scripts can be set up before it.
    scripted_[server].emplace_back(fault, address);
}

std::vector<StunRequestRecord> StunSim::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Counts what answer has logged. A request still waiting out its delay is not in it, while one
// that met a Silent fault is.
std::size_t StunSim::request_count(int server) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : log_) n += r.server == server ? 1 : 0;
    return n;
}

void StunSim::run() {
    using Clock = std::chrono::steady_clock;
    // Built once, as sockets_ does not change while the thread runs. The index is also the server
    // number.
    std::vector<pollfd> fds(sockets_.size());
    for (std::size_t i = 0; i < sockets_.size(); ++i) fds[i] = {sockets_[i], POLLIN, 0};
    std::uint8_t buf[1500];
    static_assert(sizeof(sockaddr_in) <= sizeof(Delayed::from));
    while (!stop_) {
        // Capped at 20 ms so that stop_ is seen soon even without traffic.
        int wait_ms = 20;
        if (!delayed_.empty()) {
            // Rounded up, since rounding down would turn the last fraction of a millisecond into 0
            // and spin. With 7.3 ms left it waits 8, with 60 ms it waits 20, and an overdue entry
            // waits 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(delayed_.front().due - Clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 20));
        }
        if (::poll(fds.data(), fds.size(), wait_ms) > 0) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                // Reads one datagram per socket and round; if more are queued, the next poll
                // returns at once.
                const ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                if (options_.answer_delay.count() <= 0) {
                    answer(static_cast<int>(i), buf, static_cast<std::size_t>(n), &from);
                    continue;
                }
                // buf and from are overwritten by the next read, so a waiting request keeps copies
                // of both.
                Delayed d;
                d.due = Clock::now() + options_.answer_delay;
                d.server = static_cast<int>(i);
                d.request.assign(buf, buf + n);
                std::memcpy(d.from.data(), &from, sizeof from);
                delayed_.push_back(std::move(d));  // one fixed delay keeps them in due order
            }
        }
        answer_due(Clock::now());
    }
}

// Fault, address and script are looked up when the answer is due and not when the request came in,
// so a set_fault made during the delay still takes effect.
void StunSim::answer_due(std::chrono::steady_clock::time_point now) {
    while (!delayed_.empty() && delayed_.front().due <= now) {
        const Delayed d = std::move(delayed_.front());
        delayed_.pop_front();
        sockaddr_in from{};
        std::memcpy(&from, d.from.data(), sizeof from);
        answer(d.server, d.request.data(), d.request.size(), &from);
    }
}

// Called with mutex_ held. A client is its address and port together, so a new local port starts a
// new row, while a repeated request to the same server gets the same public port again.
std::uint16_t StunSim::public_port_for(const std::string& client, int server, std::uint16_t actual_port) {
    auto& per_server = nat_table_[client];
    const auto known = per_server.find(server);
    if (known != per_server.end()) return known->second;
    std::uint16_t port = 0;
    // Read before the new entry goes in, so the first destination sees 0.
    const auto n = static_cast<std::uint32_t>(per_server.size());  // destinations mapped so far
    switch (options_.mapping) {
        case NatMapping::Actual: port = actual_port; break;
        case NatMapping::EndpointIndependent: port = options_.base_port; break;
        case NatMapping::PortDependentSequential:
            // With base_port 40000 and delta 1, the first three servers contacted get 40000, 40001
            // and 40002, by order of contact and not by server number. The cast wraps past 65535.
            port = static_cast<std::uint16_t>(options_.base_port + n * options_.delta);
            break;
        case NatMapping::PortDependentRandom: {
            if (n == 0) {
                port = options_.base_port;
            } else {
                // Far enough from every earlier mapping to read as random.
                std::uniform_int_distribution<int> pick(1025, 65534);
                bool far;
                do {
                    port = static_cast<std::uint16_t>(pick(rng_));
                    far = true;
                    // Compared with all of this client's ports: with 40000 taken, picks from 37952
                    // to 42048 are drawn again.
                    for (const auto& [s, p] : per_server) far = far && std::abs(int(p) - int(port)) > 2048;
                } while (!far);
            }
            break;
        }
    }
    per_server[server] = port;
    return port;
}

void StunSim::answer(int server, const std::uint8_t* data, std::size_t length, const void* from_sockaddr) {
    const auto& from = *static_cast<const sockaddr_in*>(from_sockaddr);
    // A Binding Request: type 0x0001, the magic cookie, a 12-byte transaction id.
    if (length < 20 || data[0] != 0x00 || data[1] != 0x01) return;
    const std::uint32_t cookie = (std::uint32_t(data[4]) << 24) | (std::uint32_t(data[5]) << 16) |
                                 (std::uint32_t(data[6]) << 8) | data[7];
    if (cookie != kCookie) return;

    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    const std::uint16_t from_port = ntohs(from.sin_port);

    StunFault fault;
    std::string address;
    std::uint16_t mapped_port;
    StunRequestRecord rec;
    {
        std::lock_guard lock(mutex_);
        fault = faults_[server];
        // An override comes first, then the sender's own address if there is no NAT, then the
        // public address.
        address = !reported_address_[server].empty() ? reported_address_[server]
                  : options_.mapping == NatMapping::Actual ? std::string(text)
                                                             : options_.public_address;
        auto& queue = scripted_[server];
        // A script replaces the standing fault even when its own is None, and it is used up even
        // if no answer goes out.
        if (!queue.empty()) {
            fault = queue.front().first;
            if (!queue.front().second.empty()) address = queue.front().second;
            queue.erase(queue.begin());
        }
        mapped_port = public_port_for(std::string(text) + ":" + std::to_string(from_port), server, from_port);
        rec.server = server;
        rec.from_address = text;
        rec.from_port = from_port;
        std::memcpy(rec.transaction.data(), data + 8, 12);
        // The port the mapping gave, logged before ZeroPort replaces it.
        rec.reported_port = mapped_port;
        log_.push_back(rec);
    }
    // Comes after the logging, so a test can see that the silent server was reached.
    if (fault == StunFault::Silent) return;
    if (fault == StunFault::ZeroPort) mapped_port = 0;

    std::vector<std::uint8_t> m;
    put16(m, 0x0101);
    put16(m, 0);  // length, filled below
    put32(m, kCookie);
    for (int i = 0; i < 12; ++i) m.push_back(data[8 + i]);
    // Bytes 8 to 19 hold the transaction id; changing the last one is enough to break the match.
    if (fault == StunFault::WrongTransaction) m[19] ^= 0xFF;

    // A SOFTWARE attribute first, so the client has to walk past an unpadded value.
    put16(m, 0x8022);
    put16(m, 7);
    for (char c : std::string("tw-stun")) m.push_back(static_cast<std::uint8_t>(c));
    m.push_back(0);

    in_addr reported{};
    ::inet_pton(AF_INET, address.c_str(), &reported);
    const std::uint32_t a = ntohl(reported.s_addr);
    if (fault == StunFault::MappedAddressOnly) {
        put16(m, 0x0001);
        put16(m, 8);
        m.push_back(0);
        m.push_back(1);
        put16(m, mapped_port);
        put32(m, a);
    } else if (fault == StunFault::IPv6Only) {
        put16(m, 0x0020);
        // 4 bytes of family and port plus a 16-byte address. The address is just the bytes 0 to
        // 15, whatever address was settled on above.
        put16(m, 20);
        m.push_back(0);
        m.push_back(2);
        put16(m, static_cast<std::uint16_t>(mapped_port ^ (kCookie >> 16)));
        for (int i = 0; i < 16; ++i) m.push_back(static_cast<std::uint8_t>(i));
    } else {
        put16(m, 0x0020);
        put16(m, 8);
        m.push_back(0);
        m.push_back(1);
        put16(m, static_cast<std::uint16_t>(mapped_port ^ (kCookie >> 16)));
        put32(m, a ^ kCookie);
    }
    // The length leaves out the 20-byte header: 12 bytes for SOFTWARE and 12 for an IPv4 address
    // give 24.
    const std::size_t body = m.size() - 20;
    m[2] = static_cast<std::uint8_t>(body >> 8);
    m[3] = static_cast<std::uint8_t>(body);

    const int out = fault == StunFault::WrongSourcePort ? side_socket_ : sockets_[server];
    ::sendto(out, m.data(), m.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

}  // namespace tw::sim
