// The few operating-system services the instrument link stands on: a TCP
// client socket. One file per platform implements this header; the build
// picks which. Every call may be made from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/net.h"

// An open socket; the platform decides what the number means.
using platform_socket = std::intptr_t;
constexpr platform_socket PLATFORM_NO_SOCKET = -1;

// Results of platform_receive besides a positive byte count.
constexpr long PLATFORM_CLOSED = 0;    // the peer closed its side in order
constexpr long PLATFORM_FAILED = -1;   // the receive failed (reset, bad socket)
constexpr long PLATFORM_TIMEOUT = -2;  // nothing arrived within the limit

/// Starts the sockets environment. 0 when ready, -1 when it cannot start.
int platform_startup();

/// Converts a dotted-decimal IPv4 text (four decimal parts, 0 to 255) to an
/// address in network byte order. -1 when the text is no such address, or is
/// 255.255.255.255, which the sockets interface reserves as "no address".
int platform_address(const char* text, std::uint32_t* address_network_order);

/// One address to connect to: the system's socket address and its text.
struct platform_endpoint {
    net::endpoint address;
    char text[64];  // "192.0.2.10", "2001:db8::5"
};

/// The most addresses of one name that a connection tries.
constexpr int PLATFORM_MOST_ENDPOINTS = 16;

// Results of platform_look_up besides 0 (found).
constexpr int PLATFORM_UNKNOWN_HOST = -1;    // no such name, or no address of it
constexpr int PLATFORM_LOOKUP_TIMEOUT = -2;  // no answer within the limit
constexpr int PLATFORM_LOOKUP_FAILED = -3;   // the system could not look it up
constexpr int PLATFORM_LOOKUP_BUSY = -4;     // earlier lookups, unanswered, held every place
                                             // for one until the limit

/// Looks up `host` (a name, or a numeric IPv4 or IPv6 address; numeric ones
/// only where `numeric_only`) for TCP on `port`, waiting at most
/// timeout_milliseconds, and puts up to `most` of its addresses in `found`,
/// in the order the system prefers, their number in `count`. 0, or one of
/// the results above.
/// A lookup still going on ends early, as PLATFORM_LOOKUP_TIMEOUT, once
/// `cancelled` (where given) becomes non-zero.
int platform_look_up(const char* host, std::uint16_t port, int numeric_only,
                     int timeout_milliseconds, platform_endpoint* found, int most, int* count,
                     const std::atomic<int>* cancelled);

/// Monotonic milliseconds: the clock that one limit over a lookup and every
/// connection attempt is kept on.
long long platform_milliseconds();

/// Creates a stream socket for the endpoint's family; PLATFORM_NO_SOCKET on
/// failure.
platform_socket platform_socket_open(const platform_endpoint* target);

/// Sets TCP_NODELAY. 0 on success.
int platform_set_nodelay(platform_socket socket);

/// Switches between non-blocking (1) and blocking (0) mode.
void platform_set_nonblocking(platform_socket socket, int on);

/// Starts a connection to `target`; on a non-blocking socket it goes on
/// after the call returns. The result is left to platform_wait_connected.
/// 0 when it is under way (or made); -1 when it failed at once, as where
/// there is no route to the address or a local rule forbids it.
int platform_connect_start(platform_socket socket, const platform_endpoint* target);

/// Waits up to timeout_milliseconds for the started connection. 1 when it has
/// been made, 0 when the limit passed, PLATFORM_REFUSED when it was refused,
/// -1 when it failed otherwise (no route to the host, the wait failed).
/// With `watch_errors` a refusal ends the wait on every platform; without it,
/// a platform that shows a refusal only as an error waits out the limit.
constexpr int PLATFORM_REFUSED = -2;
int platform_wait_connected(platform_socket socket, int timeout_milliseconds, int watch_errors);

/// Waits up to timeout_milliseconds for the socket to become readable (data or
/// a close is pending). 1 when readable, 0 when the limit passed, -1 on failure.
int platform_wait_readable(platform_socket socket, int timeout_milliseconds);

/// One send, waiting at most timeout_milliseconds for the peer to take a
/// first byte. The number of bytes taken, PLATFORM_FAILED or
/// PLATFORM_TIMEOUT. A peer that reset the connection makes it fail; it
/// never ends the process.
long platform_send(platform_socket socket, const void* data, std::size_t length,
                   int timeout_milliseconds);

/// Makes timeout_milliseconds the socket's receive limit, for the receives
/// that follow (a platform may instead wait with each receive). 0 on success.
int platform_set_receive_limit(platform_socket socket, int timeout_milliseconds);

/// Receives up to `length` bytes, waiting at most timeout_milliseconds (the
/// limit last set with platform_set_receive_limit) for the first of them.
/// The byte count, or PLATFORM_CLOSED, PLATFORM_FAILED or PLATFORM_TIMEOUT.
long platform_receive(platform_socket socket, void* place, std::size_t length,
                      int timeout_milliseconds);

/// Shuts the socket down, ending every wait on it; safe in a signal handler
/// and from any thread.
void platform_shutdown(platform_socket socket);

/// Closes the socket; the result is not examined.
void platform_close(platform_socket socket);
