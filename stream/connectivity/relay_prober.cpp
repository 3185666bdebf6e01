/*
 * Finds out which relay servers answer and in what order to prefer them. fetch_list gets the list
 * through a RelayHttp and parses it, probe_all measures round trips with probe_one on several
 * threads, and rank turns list and measurements into an order of list indices. The caller carries
 * the results from one step to the next. A probe is a STUN binding request over UDP; a relay that
 * gives no valid answer is simply absent from the measurements, and rank then falls back on its
 * priority.
 */
#include "connectivity/relay_prober.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "connectivity/saas_api.h"
#include "connectivity/socket_helpers.h"

namespace tw {
namespace {

using json = nlohmann::json;

class SaasRelayHttp : public RelayHttp {
public:
    SaasRelayHttp(std::string host, bool tls, std::int32_t timeout_ms)
        : host_(std::move(host)), tls_(tls), timeout_ms_(timeout_ms) {}
    HttpResult get_relays(const std::string& account_token) override {
        return SaasApi::get_relays(host_, account_token, tls_, timeout_ms_);
    }

private:
    std::string host_;
    bool tls_;
    std::int32_t timeout_ms_;
};

// A missing key and a value of another type both read as an empty string, so callers need to test
// only for empty.
std::string text_value(const json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON integer as it is, a string holding exactly one signed decimal number,
// else the default.
std::int64_t integer_value(const json& o, const char* key, std::int64_t fallback) {
    const auto it = o.find(key);
    if (it == o.end()) return fallback;
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (!it->is_string()) return fallback;
    const std::string s = it->get<std::string>();
    // Leading white space and one sign are accepted. A bare sign or anything behind the digits
    // gives the fallback: " -7" reads as -7, but "7 " does not read as 7.
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size()) return fallback;
    std::uint64_t value = 0;
    // The negative range reaches one further than the positive one, so the limit depends on the
    // sign.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return fallback;
        const std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
        // Tested before multiplying, so value cannot pass the limit. For a positive number ending
        // in ...5807, value 922337203685477580 with digit 7 just fits; with digit 8 the bound
        // drops to ...579 and the fallback is returned.
        if (value > (limit - digit) / 10) return fallback;
        value = value * 10 + digit;
    }
    // The smallest int64 has no positive counterpart, so it is returned directly instead of being
    // negated.
    if (negative) return value == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::shared_ptr<RelayHttp> make_saas_relay_http(std::string host, bool tls) {
    // An empty host gives a null pointer. Check for it before calling fetch_list, which takes a
    // reference.
    if (host.empty()) return nullptr;
    return std::make_shared<SaasRelayHttp>(std::move(host), tls, 2000);
}

bool parse_relay_list(const std::string& body, std::vector<RelayInfo>& out) {
    out.clear();
    json root;
    try {
        root = json::parse(body);
    } catch (const std::exception&) {
        return false;
    }
    // The list may be the root array itself or the "relays" array of a root object. An empty array
    // counts as success with no relays.
    const json* list = nullptr;
    if (root.is_array()) {
        list = &root;
    } else if (root.is_object()) {
        const auto it = root.find("relays");
        if (it != root.end() && it->is_array()) list = &*it;
    }
    if (list == nullptr) return false;
    for (const json& e : *list) {
        // An unusable entry is skipped and the rest of the list is kept.
        if (!e.is_object()) continue;
        RelayInfo r;
        r.id = text_value(e, "id");
        r.host = text_value(e, "host");
        if (r.id.empty() || r.host.empty()) continue;
        const std::int64_t port = integer_value(e, "port", 3478);
        // Checked in 64 bits before narrowing, since 65536 would otherwise turn into port 0.
        if (port < 1 || port > 65535) continue;
        r.port = static_cast<std::uint16_t>(port);
        r.name = text_value(e, "name");
        r.location = text_value(e, "location");
        const std::int64_t priority = integer_value(e, "priority", 100);
        // An out-of-range priority is pulled to the nearest int32 limit, so the entry stays in the
        // list.
        r.priority = static_cast<std::int32_t>(std::clamp<std::int64_t>(priority, std::numeric_limits<std::int32_t>::min(),
                                                                        std::numeric_limits<std::int32_t>::max()));
        out.push_back(std::move(r));
    }
    return true;
}

std::string normalize_relay_host(const std::string& host) {
    const char* blanks = " \t\r\n";
    const std::size_t first = host.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const std::string trimmed = host.substr(first, host.find_last_not_of(blanks) - first + 1);
    // The resolver needs an IPv6 address without brackets. "[::1]:3478" becomes "::1", dropping
    // what follows the bracket; without a closing bracket the text stays whole.
    if (trimmed[0] == '[') {
        const std::size_t close = trimmed.find(']');
        if (close != std::string::npos) return trimmed.substr(1, close - 1);
    }
    return trimmed;
}

bool is_binding_success_response(const std::uint8_t* data, std::size_t length, const std::uint8_t transaction_id[12]) {
    if (data == nullptr || length < 20) return false;
    if (be16(data) != 0x0101) return false;
    const std::size_t declared = be16(data + 2);
    // The declared length excludes the 20-byte header. Bytes in the datagram beyond it are
    // tolerated, but a message cut short is not.
    if (declared % 4 != 0 || 20 + declared > length) return false;
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    // The transaction id ties the answer to this request, so a late reply to another probe is
    // rejected.
    if (std::memcmp(data + 4, cookie, 4) != 0 || std::memcmp(data + 8, transaction_id, 12) != 0) return false;
    const std::size_t end = 20 + declared;
    std::size_t offset = 20;
    while (offset < end) {
        if (offset + 4 > end) return false;
        const std::size_t value_length = be16(data + offset + 2);
        // Steps over the 4-byte attribute header and the value padded to a multiple of 4: a value
        // of 5 bytes moves the offset by 4 + 8 = 12.
        offset += 4 + ((value_length + 3) & ~std::size_t{3});
    }
    // An attribute that overruns the message leaves offset beyond end. With 12 declared bytes, end
    // is 32: a value of 8 lands on 32 and passes, a value of 9 lands on 36 and fails.
    return offset == end;
}

void make_probe_transaction_id(std::uint8_t out[12]) {
    std::memset(out, 0, 12);
    try {
        std::random_device device;
        // Six draws supply two bytes each for the 12-byte id.
        for (int i = 0; i < 6; ++i) {
            const std::uint32_t draw = device();
            out[i * 2] = static_cast<std::uint8_t>(draw);
            out[i * 2 + 1] = static_cast<std::uint8_t>(draw >> 8);
        }
    } catch (...) {
        // The bytes not drawn stay 0.
    }
    bool all_zero = true;
    for (int i = 0; i < 12; ++i) all_zero = all_zero && out[i] == 0;
    // Reached when the device failed before giving any nonzero byte. Clock and counter are mixed
    // so that calls with the same clock reading still get different ids.
    if (all_zero) {
        static std::atomic<std::uint64_t> counter{0};
        const std::uint64_t now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
        const std::uint64_t mixed = now ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
        // mixed holds 8 bytes, so the last four of the id repeat its first four; k % 8 keeps the
        // shift below 64.
        for (int k = 0; k < 12; ++k) out[k] = static_cast<std::uint8_t>(mixed >> (8 * (k % 8)));
    }
}

// Probes mostly wait on the network, so at least 4 workers are allowed even on a small machine,
// but never more than there are relays. 2 threads and 3 relays give 3 workers; 32 threads and 40
// relays give 16; no relays give 0.
unsigned relay_probe_worker_count(unsigned hardware_threads, std::size_t eligible) {
    unsigned n = hardware_threads == 0 ? 4 : hardware_threads;
    n = std::clamp(n, 4u, 16u);
    if (eligible < n) n = static_cast<unsigned>(eligible);
    return n;
}

namespace RelayProber {

// The status code is kept on success and failure alike. The error text prefers the transport's own
// message, then the HTTP status, then a fixed text.
RelayListResult fetch_list(RelayHttp& source, const std::string& account_token) {
    RelayListResult result;
    if (account_token.empty()) {
        result.error = "missing access token";
        return result;
    }
    const HttpResult answer = source.get_relays(account_token);
    result.http_status = answer.http_status;
    if (answer.ok) {
        if (parse_relay_list(answer.body, result.relays)) {
            result.ok = true;
        } else {
            result.relays.clear();
            result.error = "invalid relay list response";
        }
        return result;
    }
    if (!answer.error.empty()) {
        result.error = answer.error;
    } else if (answer.http_status != 0) {
        result.error = "HTTP " + std::to_string(answer.http_status);
    } else {
        result.error = "no response from backend";
    }
    return result;
}

RelayProbeResult probe_one(const std::string& host_text, std::uint16_t port, std::int32_t timeout_ms) {
    RelayProbeResult result;
    const std::string host = normalize_relay_host(host_text);
    if (host.empty()) {
        result.error = "empty host";
        return result;
    }
    if (port == 0) {
        result.error = "invalid port";
        return result;
    }
    if (timeout_ms <= 0) {
        result.error = "invalid timeout";
        return result;
    }
    timeout_ms = std::min(timeout_ms, 10000);
    if (!winsock_startup()) {
        result.error = "socket layer init failed";
        return result;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
    // A zero return with no addresses also counts as failure and is reported as "getaddrinfo error
    // 0".
    if (rc != 0 || addresses == nullptr) {
        const char* text = rc != 0 ? gai_strerror(rc) : "";
        result.error = std::string("resolve: ") +
                       (text != nullptr && *text != '\0' ? std::string(text) : "getaddrinfo error " + std::to_string(rc));
        if (addresses != nullptr) ::freeaddrinfo(addresses);
        return result;
    }
    std::uint8_t id[12];
    make_probe_transaction_id(id);
    std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(request + 8, id, 12);
    using Clock = std::chrono::steady_clock;
    // One deadline covers all addresses of the host together. It starts after name resolution,
    // whose time is not part of timeout_ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Remains if no address is IPv4 or IPv6. Otherwise each failed address overwrites the error,
    // so the caller sees the last one.
    result.error = "no usable address";
    for (addrinfo* a = addresses; a != nullptr && !result.ok; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        const SOCKET s = ::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (s < 0) {
            result.error = "socket: " + socket_error_text(errno);
            continue;
        }
        if (!net::set_non_blocking(s, true)) {
            result.error = "non-blocking: " + socket_error_text(errno);
            ::close(s);
            continue;
        }
        // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel delivers only
        // datagrams from that address and can report its errors on this socket.
        if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            result.error = "connect: " + socket_error_text(errno);
            ::close(s);
            continue;
        }
        // Taken before the send, so the measured time includes the send call.
        const auto sent_at = Clock::now();
        if (::send(s, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
            result.error = "send: " + socket_error_text(errno);
            ::close(s);
            continue;
        }
        std::uint8_t reply[512];
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) {
                result.error = "timeout";
                break;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
            // Less than a millisecond truncates to 0; it is raised to 1 so that the wait still has
            // a length.
            if (left < 1) left = 1;
            const int ready = wait_socket(s, 1, left);
            if (ready < 0) {
                result.error = "poll: " + socket_error_text(last_socket_error());
                break;
            }
            if (ready == 0) {
                result.error = "timeout";
                break;
            }
            const ssize_t n = ::recv(s, reply, sizeof reply, 0);
            if (n < 0) {
                const int code = errno;
                // Not final: the loop goes round again and checks the deadline first.
                if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT) continue;
                result.error = "recv: " + socket_error_text(code);
                break;
            }
            // A stray or malformed datagram is ignored and waiting goes on, so it cannot end the
            // probe early.
            if (!is_binding_success_response(reply, static_cast<std::size_t>(n), id)) continue;
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent_at).count();
            result.ok = true;
            // Rounds to the nearest millisecond: 12499 microseconds give 12, 12500 give 13, and
            // 400 give 0, which is a valid result.
            result.rtt_ms = static_cast<std::int32_t>(std::max<std::int64_t>(0, (micros + 500) / 1000));
            result.error.clear();
            break;
        }
        ::close(s);
    }
    ::freeaddrinfo(addresses);
    return result;
}

RelayRtts probe_all(const std::vector<RelayInfo>& relays) {
    RelayRtts rtts;
    // Pointers into the caller's list. They stay valid because every worker is joined before this
    // function returns.
    std::vector<const RelayInfo*> eligible;
    for (const RelayInfo& r : relays) {
        if (!r.id.empty() && !normalize_relay_host(r.host).empty() && r.port != 0) eligible.push_back(&r);
    }
    if (eligible.empty()) return rtts;
    const unsigned workers = relay_probe_worker_count(std::thread::hardware_concurrency(), eligible.size());
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    auto work = [&] {
        for (;;) {
            // The atomic counter hands each index to exactly one worker, so the mutex is needed
            // only for the map.
            const std::size_t i = next.fetch_add(1);
            if (i >= eligible.size()) return;
            // An exception leaving a thread function would terminate the process. Here it ends
            // this worker, and the others go on with the remaining indices.
            try {
                const RelayProbeResult r = probe_one(eligible[i]->host, eligible[i]->port, 350);
                if (r.ok && r.rtt_ms >= 0) {
                    std::lock_guard lock(mutex);
                    rtts.emplace(eligible[i]->id, r.rtt_ms);  // the first answer stored for an id stays
                }
            } catch (...) {
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
        // If a thread cannot be started, those already running share the whole queue; if there are
        // none, the calling thread does the work below.
        try {
            threads.emplace_back(work);
        } catch (...) {
            break;
        }
    }
    if (threads.empty()) work();
    for (std::thread& t : threads) t.join();
    return rtts;
}

RelayRanking rank(const std::vector<RelayInfo>& relays, const RelayRtts& rtts) {
    RelayRanking ranking;
    ranking.reserve(relays.size());
    for (std::size_t i = 0; i < relays.size(); ++i) {
        const auto it = rtts.find(relays[i].id);
        const std::int64_t key = it != rtts.end() && it->second >= 0 ? it->second : std::int64_t{relays[i].priority} + 300;
        ranking.emplace_back(i, key);
    }
    // Smaller keys come first. Ties go to the lower priority number and then to the id, so the
    // order does not depend on how std::sort places equal keys.
    std::sort(ranking.begin(), ranking.end(), [&relays](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second < b.second;
        if (relays[a.first].priority != relays[b.first].priority)
            return relays[a.first].priority < relays[b.first].priority;
        return relays[a.first].id < relays[b.first].id;
    });
    return ranking;
}

}  // namespace RelayProber
}  // namespace tw
