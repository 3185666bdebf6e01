// The request layer shared by every endpoint: host and port split, one-shot
// exchanges, and the tolerant integer reader of answers.
#include "connectivity/saas_api.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/http/http_transport.h"

namespace tw::SaasApi {
namespace {

// Runs one HTTP exchange per call and turns loosely typed JSON members into integers. post_json
// and get both go through one_shot, which splits the host text, then opens session, connection and
// request in that order, since each needs the one before. A step that fails ends the call with an
// empty body and a status of 0. int_field is independent of the exchange and hands text values to
// parse_decimal.
std::uint16_t effective_port(const HostPort& hp, bool tls) {
    if (hp.port != 0) return hp.port;
    return tls ? 443 : 80;
}

// Reads the body while the transport reports data; stops when it reports none or fails.
std::string read_body(http::Request& request) {
    std::string body;
    // A failed read ends the loop without an error of its own, so the caller gets the text so far
    // and has to find out by parsing whether it is complete.
    for (;;) {
        std::size_t available = 0;
        if (request.query_data_available(available) != http::kOk || available == 0) break;
        std::size_t read = 0;
        if (request.read_data(body, available, read) != http::kOk) break;
    }
    return body;
}

std::string one_shot(bool is_post, std::string_view host_text, std::string_view path, std::string_view body,
                     std::string_view account_token, bool tls, std::int32_t& http_status, std::int32_t timeout_ms) {
    // Cleared first so that every early return below reports that no answer came.
    http_status = 0;
    const HostPort hp = split_host_port(host_text);
    http::Code code = http::kOk;
    // A GET always follows the environment's proxy settings; a POST only with TLS.
    const http::ProxyMode proxy = (!is_post || tls) ? http::ProxyMode::Automatic : http::ProxyMode::None;
    auto session = http::Session::open(kUserAgent, proxy, code);
    if (!session) return {};
    // A GET with time-out 0 skips this call, which is what keeps the transport's defaults; a POST
    // passes its value on even when it is 0.
    if (is_post || timeout_ms > 0) session->set_timeouts(timeout_ms);
    auto connection = http::Connection::connect(*session, hp.host, effective_port(hp, tls), code);
    if (!connection) return {};
    auto request = http::Request::open(*connection, is_post ? http::Verb::Post : http::Verb::Get, path, tls, code);
    if (!request) return {};
    if (is_post) request->add_header("Content-Type", "application/json");
    if (!account_token.empty()) request->add_header("Authorization", "Bearer " + std::string(account_token));
    if (request->send(is_post ? body : std::string_view{}) != http::kOk) return {};
    if (request->receive_response() != http::kOk) return {};
    int status = 0;
    // If the status can't be read it stays 0, yet the body is still returned.
    if (request->query_status(status)) http_status = status;
    return read_body(*request);
}

bool parse_decimal(std::string_view text, std::int64_t& value) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // Refuses both empty text and a lone "-".
    if (text.empty()) return false;
    // Accumulate as a negative number so that the minimum fits.
    std::int64_t acc = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        // Tests the next step before taking it. With acc at -922337203685477580, digit 8 gives a
        // bound of the same value and passes, reaching the minimum exactly; digit 9 gives
        // -922337203685477579 and is refused.
        if (acc < (kMin + digit) / 10) return false;
        acc = acc * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so "9223372036854775808" without a sign ends
        // here.
        if (acc == kMin) return false;
        acc = -acc;
    }
    value = acc;
    return true;
}

}  // namespace

HostPort split_host_port(std::string_view host_text) {
    // Starts as the answer for text that does not split, so each refusal below can simply return
    // it.
    HostPort hp{std::string(host_text), 0};
    const auto colon = host_text.rfind(':');
    if (colon == std::string_view::npos) return hp;
    const std::string_view digits = host_text.substr(colon + 1);
    // Five digits are at most 99999, so the sum can't overflow before the range check.
    if (digits.empty() || digits.size() > 5) return hp;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return hp;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port < 1 || port > 65535) return hp;
    hp.host = std::string(host_text.substr(0, colon));
    hp.port = static_cast<std::uint16_t>(port);
    return hp;
}

std::string post_json(std::string_view host_text, std::string_view path, std::string_view body,
                      std::string_view account_token, bool tls, std::int32_t& http_status, std::int32_t timeout_ms) {
    return one_shot(true, host_text, path, body, account_token, tls, http_status, timeout_ms);
}

std::string get(std::string_view host_text, std::string_view path, std::string_view account_token, bool tls,
                std::int32_t& http_status, std::int32_t timeout_ms) {
    return one_shot(false, host_text, path, {}, account_token, tls, http_status, timeout_ms);
}

std::int64_t int_field(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return 0;
    const auto it = value.find(std::string(key));
    if (it == value.end()) return 0;
    // Must come before the signed test, which is also true for unsigned numbers and would let
    // 18446744073709551615 turn into -1.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                        : static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_string()) {
        std::int64_t parsed = 0;
        return parse_decimal(it->get_ref<const std::string&>(), parsed) ? parsed : 0;
    }
    return 0;
}

}  // namespace tw::SaasApi
