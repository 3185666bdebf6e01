#pragma once
// The service's control write and read calls, which carry the local control
// relay's bytes: POST "/api/control/{session}/write" with the bytes, and the
// long-poll GET "/api/control/{session}/read?timeout=N". Both run on a kept
// connection that their caller owns and serializes.
#include <cstdint>
#include <string>
#include <string_view>

#include "connectivity/kept_connection.h"
#include "connectivity/relay_channel.h"

namespace tw::SaasApi {

// A session id goes into the request path only when it is made of
// URL-unreserved characters (letters, digits, '-', '.', '_', '~') and is not
// "." or ".."; anything else could steer the request to another path.
bool control_session_id_acceptable(std::string_view session_id);

// True exactly when the service answered 200. `http_status` (when given) is 0
// until an answer's status is read. `may_have_arrived` (when given) is set
// when the request went out and no answer came (or a gateway answered 504),
// so the service may hold the bytes.
bool control_write(KeptConnection& connection, std::string_view account_token, std::string_view session_id,
                   std::string_view bytes, std::int32_t* http_status, bool* may_have_arrived = nullptr);

RelayChannel::ReadResult control_read(KeptConnection& connection, std::string_view account_token,
                                      std::string_view session_id, std::int32_t timeout);

// The reading of a read's answer: 204 and an empty 200 are empty, a 200 with
// bytes is data, anything else an error with the service's message and
// session status when its body carries them.
RelayChannel::ReadResult classify_control_read(std::int32_t status, std::string_view body,
                                               std::string_view transport_error);

}  // namespace tw::SaasApi
