#pragma once
// The relay prober of the engine's "--probe-relays" mode: the service's relay
// list, one STUN Binding request per relay over UDP with its round trip, and
// the ranking. Stateless; every operation may run on any thread. Writes no log.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connectivity/http_result.h"

namespace tw {

// Where the relay list comes from.
class RelayHttp {
public:
    virtual ~RelayHttp() = default;
    virtual HttpResult get_relays(const std::string& account_token) = 0;
};

// The service's relay list over its API (2000 ms time-out); null for an empty host.
std::shared_ptr<RelayHttp> make_saas_relay_http(std::string host, bool tls);

struct RelayInfo {
    std::string id;
    std::string name;
    std::string host;
    std::uint16_t port = 3478;
    std::string location;
    std::int32_t priority = 100;
};

struct RelayListResult {
    bool ok = false;
    std::int32_t http_status = 0;
    std::vector<RelayInfo> relays;
    std::string error;
};

struct RelayProbeResult {
    bool ok = false;
    std::int32_t rtt_ms = -1;
    std::string error;
};

using RelayRtts = std::unordered_map<std::string, std::int32_t>;
using RelayRanking = std::vector<std::pair<std::size_t, std::int64_t>>;

namespace RelayProber {

RelayListResult fetch_list(RelayHttp& source, const std::string& account_token);
RelayRtts probe_all(const std::vector<RelayInfo>& relays);
RelayRanking rank(const std::vector<RelayInfo>& relays, const RelayRtts& rtts);
RelayProbeResult probe_one(const std::string& host, std::uint16_t port, std::int32_t timeout_ms);

}  // namespace RelayProber

// The pieces behind the operations, for tests and the fuzzer.
bool parse_relay_list(const std::string& body, std::vector<RelayInfo>& out);
std::string normalize_relay_host(const std::string& host);
bool is_binding_success_response(const std::uint8_t* data, std::size_t length, const std::uint8_t transaction_id[12]);
void make_probe_transaction_id(std::uint8_t out[12]);
// 4 to 16 workers (4 when the system reports 0 threads), never more than the eligible relays.
unsigned relay_probe_worker_count(unsigned hardware_threads, std::size_t eligible);

}  // namespace tw
