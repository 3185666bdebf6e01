#pragma once
// The plain socket work shared by the TURN client and the relay prober:
// starting the socket layer once per process, the text of a socket error for
// messages, and a bounded wait for one socket. They hold no socket and log
// nothing; the work itself is the platform socket layer's.
#include <string>

#include "platform/net/net.h"

namespace tw {

using SOCKET = net::SocketHandle;
inline constexpr SOCKET INVALID_SOCKET = net::kInvalidSocket;

// True when the socket layer is usable in this process; the first call decides
// for the life of the process and later calls are cheap.
bool winsock_startup();

// The system's text for the code, a blank and the code in brackets; exactly
// "no error" for 0; "socket error N (N)" when the system has no text.
std::string socket_error_text(int code);

// The calling thread's last socket error (what a -1 of wait_socket leaves).
int last_socket_error();

// what: 1 readable, 2 writable, 3 either. 1 ready, 0 not ready in time or
// interrupted, -1 error (cause in the thread's last socket error; not set for
// an invalid socket).
int wait_socket(SOCKET sock, unsigned what, int timeout_ms);

}  // namespace tw
