/*
 * Forwards to the platform socket layer; only the wait adds a check, turning an invalid socket
 * away before the platform call.
 */
#include "connectivity/socket_helpers.h"

namespace tw {

bool winsock_startup() { return net::net_startup(); }

std::string socket_error_text(int code) { return net::socket_error_text(code); }

int last_socket_error() { return net::last_socket_error(); }

int wait_socket(SOCKET sock, unsigned what, int timeout_ms) {
    if (sock == INVALID_SOCKET) return -1;
    return net::wait_socket(sock, what, timeout_ms);
}

}  // namespace tw
