/*
 * Binds the control write and read calls to two kept connections, each guarded by its own mutex. A
 * call takes the lock of its direction and holds it for the whole exchange, which gives the calls
 * the serialized connection they require. The factory also switches the process-wide relay log
 * sink.
 */
#include "connectivity/saas_relay_channel.h"

#include "connectivity/log_to_engine_log.h"
#include "connectivity/relay_log.h"
#include "connectivity/saas_control.h"

namespace tw {

SaasRelayChannel::SaasRelayChannel(const std::string& backend_host, bool tls)
    : write_connection_(backend_host, tls, kRelayChannelTimeoutMs),
      read_connection_(backend_host, tls, kRelayChannelTimeoutMs) {}

// Takes neither lock, so no thread may still be inside write or read when the last owner lets go.
SaasRelayChannel::~SaasRelayChannel() {
    read_connection_.close();
    write_connection_.close();
}

bool SaasRelayChannel::write(const std::string& account_token, const std::string& session_id, std::string_view bytes,
                             std::int32_t& http_status, bool& may_have_arrived) {
    std::lock_guard lock(write_mutex_);
    return SaasApi::control_write(write_connection_, account_token, session_id, bytes, &http_status,
                                  &may_have_arrived);
}

RelayChannel::ReadResult SaasRelayChannel::read(const std::string& account_token, const std::string& session_id,
                                                std::int32_t timeout) {
    std::lock_guard lock(read_mutex_);
    return SaasApi::control_read(read_connection_, account_token, session_id, timeout);
}

std::shared_ptr<RelayChannel> make_saas_relay_channel(const std::string& backend_host, bool tls) {
    // Returns before the sink is touched, so a refused host changes nothing.
    if (backend_host.empty()) return nullptr;
    relay_log_callback.store(&log_to_engine_log, std::memory_order_release);
    return std::make_shared<SaasRelayChannel>(backend_host, tls);
}

}  // namespace tw
