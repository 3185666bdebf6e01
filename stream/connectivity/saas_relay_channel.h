#pragma once
// The control relay's channel over the service's API: writes and long-poll
// reads on two kept connections of their own, so a read that waits on the
// service does not hold up the writes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "connectivity/kept_connection.h"
#include "connectivity/relay_channel.h"

namespace tw {

// Transport time-out of every request of the channel.
inline constexpr std::int32_t kRelayChannelTimeoutMs = 4000;

class SaasRelayChannel : public RelayChannel {
public:
    SaasRelayChannel(const std::string& backend_host, bool tls);
    ~SaasRelayChannel() override;

    std::unique_ptr<PipelinedWriter> open_pipelined_writer() override { return nullptr; }
    bool write(const std::string& account_token, const std::string& session_id, std::string_view bytes,
               std::int32_t& http_status, bool& may_have_arrived) override;
    ReadResult read(const std::string& account_token, const std::string& session_id, std::int32_t timeout) override;

private:
    std::mutex write_mutex_;
    KeptConnection write_connection_;
    std::mutex read_mutex_;
    KeptConnection read_connection_;
};

// The channel the engine's entry hands to RelayProxy::start; empty for an
// empty host. Also routes the relay module's log lines into the engine's log.
std::shared_ptr<RelayChannel> make_saas_relay_channel(const std::string& backend_host, bool tls);

}  // namespace tw
