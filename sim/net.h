// The sockets that the simulated instrument and the test helpers use, on
// POSIX and on Windows alike. One file per platform implements this header;
// the build picks which. (The link has its own, smaller layer: link/platform.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

using handle = std::intptr_t;
constexpr handle NONE = -1;

constexpr short READABLE = 1;  // data, a new connection, or a close is waiting
constexpr short WRITABLE = 2;  // a send would take bytes, or a connection attempt ended

struct watch {
    handle socket;
    short events;  // READABLE and/or WRITABLE
    short ready;   // set by wait(): what happened (errors count as both)
};

/// Starts the sockets environment, once per process. False with the reason.
bool startup(std::string* error);

/// A non-blocking TCP listener on address:port. NONE with the reason.
handle listen_on(const std::string& address, std::uint16_t port, int backlog, std::string* error);

/// Takes a waiting connection, made non-blocking with TCP_NODELAY, and names
/// its peer ("127.0.0.1:40000"). NONE when none is waiting or it failed.
handle accept_from(handle listener, std::string* peer);

/// True when the last accept failed for want of descriptors.
bool out_of_descriptors();

/// A blocking TCP connection to address:port with TCP_NODELAY, the attempt
/// bounded by `timeout_milliseconds`. NONE with the reason.
handle connect_to(const std::string& address, std::uint16_t port, int timeout_milliseconds,
                  std::string* error);

/// Starts a non-blocking connection to address:port and returns at once; the
/// caller waits for WRITABLE. NONE when no socket could be made.
handle start_connect(const std::string& address, std::uint16_t port);

/// Waits until one of the entries is ready or `timeout_milliseconds` pass
/// (-1: no limit). The number ready, 0 at the limit, -1 on failure. A signal
/// does not cut the wait short.
int wait(watch* entries, int count, int timeout_milliseconds);

constexpr long WOULD_BLOCK = -1;
constexpr long FAILED = -2;

/// One send: the bytes taken, WOULD_BLOCK or FAILED. Never raises a signal.
long send_some(handle socket, const void* data, std::size_t length);

/// One receive: the bytes received, 0 when the peer closed, WOULD_BLOCK or
/// FAILED.
long receive_some(handle socket, void* place, std::size_t length);

/// Closes the sending side only (a half-close): the peer reads an end, and
/// this side can still receive.
void shutdown_send(handle socket);

/// Closes in order.
void close_socket(handle socket);

/// Closes with a reset.
void reset_socket(handle socket);

/// The last socket error, as text.
std::string error_text();

/// A socket that becomes readable, for every waiter, once woken, and stays so.
class waker {
public:
    waker();
    ~waker();
    waker(const waker&) = delete;
    waker& operator=(const waker&) = delete;
    handle socket() const { return receiver_; }
    void wake();

private:
    handle receiver_ = NONE;
    handle sender_ = NONE;
};

}  // namespace net
