#pragma once
// The engine's socket layer: the few system socket operations the transport
// and connectivity code use beside the asio sockets themselves (error texts,
// options, bounded waits, name resolution, datagram sends), on POSIX sockets.
//
// Socket handles are the system's file descriptors; kInvalidSocket marks
// a missing one. Error codes are the system's (errno values).
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::net {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// Once per process: sends on a closed connection must never raise SIGPIPE.
// Cheap after the first call; true when the layer is usable.
bool net_startup();

// The calling thread's last socket error.
int last_socket_error();

// The system's text for the code followed by " (code)"; exactly "no error"
// for 0; "socket error N (N)" when the system has no text.
std::string socket_error_text(int code);

// How the receive paths classify an error code.
bool is_would_block(int code);        // nothing queued on a non-blocking socket
bool is_interrupted(int code);        // a call cut short by a signal: retry
bool is_connection_reset(int code);   // a stale ICMP report surfacing as an error
bool is_operation_aborted(int code);  // the socket was closed under a pending call

// Waits until the socket is readable (what & 1) and/or writable (what & 2).
// 1 ready, 0 not ready in time or interrupted, -1 error (cause in errno).
// Uses poll, so descriptors above FD_SETSIZE work.
int wait_socket(SocketHandle sock, unsigned what, int timeout_ms);

// Asks for a receive buffer of the given size and returns the size the system
// actually granted (it may cap or double the request), or -1 on failure.
int set_receive_buffer(SocketHandle sock, int bytes);

// Reports of ICMP port-unreachable as receive errors off. An unconnected UDP
// socket on Linux never gets them, so there is nothing to switch: true.
bool disable_icmp_reset_reports(SocketHandle sock);

bool set_non_blocking(SocketHandle sock, bool on);

// IPv4 time-to-live of outgoing datagrams.
bool get_ttl(SocketHandle sock, int& ttl);
bool set_ttl(SocketHandle sock, int ttl);

// DSCP/TOS byte of outgoing IPv4 datagrams.
bool set_tos(SocketHandle sock, int tos);

// One datagram, never raising SIGPIPE. Bytes sent, or -1 (cause in errno).
long send_datagram(SocketHandle sock, const void* data, std::size_t length, const sockaddr_in& to);

// One slot of a batch receive: the caller's buffer, filled with one datagram.
struct DatagramSlot {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
    std::size_t length = 0;  // bytes received (a longer datagram is cut to capacity)
    sockaddr_in from{};
};

// Takes up to count datagrams already queued on a non-blocking read, in one
// system call. The number received (0 when nothing was queued), or -1 with
// the cause in errno.
int receive_datagrams(SocketHandle sock, DatagramSlot* slots, int count);

// First IPv4 address of host (a name or a literal) for UDP; false with the
// resolver's message in error otherwise.
bool resolve_ipv4(const std::string& host, std::uint16_t port, sockaddr_in& out, std::string& error);

// Dotted text of an IPv4 address in network order.
std::string ipv4_text(const in_addr& addr);

}  // namespace tw::net
