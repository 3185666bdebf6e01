#pragma once
// The result of a service call that hands an answer body back.
#include <cstdint>
#include <string>

namespace tw {

struct HttpResult {
    bool ok = false;             // the endpoint's success rule held (mostly: status 200 to 299)
    std::int32_t http_status = 0;  // 0 when nothing answered
    std::string body;            // the answer as received, kept only on success
    std::string error;           // a readable reason on failure, empty on success
};

}  // namespace tw
