// The sockets that every part of zelquip stands on: the link's platform
// files, the simulated instrument, the test helpers and the benchmarks, on
// POSIX and on Windows alike. One file per platform implements this header;
// the build picks which. No call keeps state between calls apart from the
// one-time start-up, so threads can share them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

/// Starts the sockets environment (Windows Sockets, asking for version 1.1),
/// once per process; a failed start is tried again by the next call. False
/// with the reason.
bool startup(std::string* error);

/// Reads a dotted-decimal IPv4 text: exactly four decimal parts, 0 to 255.
/// The older inet_addr would also take "1.2.3", hex and octal forms, none of
/// which a user means. False when the text is no such address.
bool parse_ipv4(const char* text, std::uint32_t* address_network_order);

/// The dotted-decimal text of an address in network byte order.
std::string format_ipv4(std::uint32_t address_network_order);

/// An IPv4 address in host byte order, from network byte order (the four
/// bytes as they lie on the wire), and back.
inline std::uint32_t host_order(std::uint32_t address_network_order) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address_network_order, sizeof bytes);
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}
inline std::uint32_t network_order(std::uint32_t address_host_order) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(address_host_order >> 24),
                                    static_cast<unsigned char>(address_host_order >> 16),
                                    static_cast<unsigned char>(address_host_order >> 8),
                                    static_cast<unsigned char>(address_host_order)};
    std::uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof bytes);
    return address;
}

/// A socket address of either family, laid out as the system lays out its
/// sockaddr_in or sockaddr_in6.
struct endpoint {
    unsigned char bytes[28] = {};
    int length = 0;  // of the system's structure; 0: no endpoint
    int family = 0;  // the system's AF_INET or AF_INET6
};

/// A numeric IPv4 address (dotted, as parse_ipv4 takes it) or IPv6 address
/// with a port; no name is looked up. False when the text is neither.
bool numeric_endpoint(const std::string& address, std::uint16_t port, endpoint* made);

/// The address of an endpoint as text: "192.0.2.10", "2001:db8::5".
std::string address_text(const endpoint& address);

/// How a name lookup ended.
enum class lookup_result {
    found,      // one address or more
    unknown,    // no such name, or no address of it
    timed_out,  // no answer within the limit
    failed,     // the system could not look it up (out of threads, ...)
    busy,       // MOST_LOOKUPS earlier lookups, unanswered, held every place until the limit
};

/// Lookups that ran past their limit go on by themselves, each on a thread;
/// at most this many at once, so that a dead resolver cannot gather
/// threads without end. A further lookup waits, within its limit, for one
/// of them to end.
constexpr int MOST_LOOKUPS = 32;

/// Looks `host` (a name, or a numeric address) up for TCP on `port`,
/// waiting at most `timeout_milliseconds`: its addresses, IPv6 and IPv4, in
/// the order the system prefers. A lookup that is still going on at the
/// limit is left to end by itself, so a dead resolver holds no caller; so
/// is one still going on when `cancelled` (where given) becomes non-zero,
/// which is looked at every 50 ms. At most MOST_LOOKUPS names are looked
/// up at once; a lookup of a name already under way joins it.
lookup_result look_up(const std::string& host, std::uint16_t port, int timeout_milliseconds,
                      std::vector<endpoint>* found, const std::atomic<int>* cancelled = nullptr);

/// The lookup itself, on the calling thread, as long as it takes.
lookup_result look_up_now(const std::string& host, std::uint16_t port,
                          std::vector<endpoint>* found);

/// A blocking stream socket for `target`'s family, not inherited by child
/// processes. NONE on failure.
handle open_stream(const endpoint& target);

/// Sets TCP_NODELAY: small blocks go out at once. False on failure.
bool set_nodelay(handle socket);

/// Switches between non-blocking and blocking mode.
void set_nonblocking(handle socket, bool on);

/// Starts a connection to `target`; on a non-blocking socket it goes on
/// after the call returns. False when it failed at once (no route to the
/// address, a local rule that forbids it, ...): then nothing is under way.
bool connect_begin(handle socket, const endpoint& target);

/// The error pending on a socket whose connection attempt has ended: 0 when
/// it is connected.
int pending_error(handle socket);

/// True when `error` (from pending_error) is the peer's refusal.
bool is_refusal(int error);

/// True when the last operation failed for want of descriptors or buffers,
/// a state that passes once other sockets close.
bool out_of_descriptors();

/// A non-blocking TCP listener on address:port, the address numeric (IPv4
/// or IPv6). NONE with the reason.
handle listen_on(const std::string& address, std::uint16_t port, int backlog, std::string* error);

/// What a failed accept means for the listener.
enum class accept_failure {
    none,       // a connection was taken
    nothing,    // none is waiting (or it left before it was taken): wait again
    resources,  // out of descriptors or memory: wait a moment and try again
    broken,     // the listener itself is unusable
};

/// Takes a waiting connection, made non-blocking with TCP_NODELAY, and names
/// its peer ("127.0.0.1:40000"). NONE when none was taken, with the reason
/// in `failure`.
handle accept_from(handle listener, std::string* peer, accept_failure* failure);

/// A blocking TCP connection to address:port with TCP_NODELAY, the attempt
/// bounded by `timeout_milliseconds`. NONE with the reason.
handle connect_to(const std::string& address, std::uint16_t port, int timeout_milliseconds,
                  std::string* error);

/// Starts a non-blocking connection to address:port and returns at once; the
/// caller waits for WRITABLE. NONE when no socket could be made.
handle start_connect(const std::string& address, std::uint16_t port);

/// Waits until one of the entries is ready or `timeout_milliseconds` pass
/// (-1: no limit); any number of entries. The number ready, 0 at the limit,
/// -1 on failure. A signal does not cut the wait short: it resumes with the
/// time that is left.
int wait(watch* entries, int count, int timeout_milliseconds);

constexpr long WOULD_BLOCK = -1;
constexpr long FAILED = -2;
constexpr long TIMED_OUT = -3;

/// Monotonic milliseconds, for limits kept across several calls.
long long milliseconds();

// A client socket's bounded steps, as the instrument link takes them: each
// waits at most its limit, and ends at once when end_waits shuts the
// socket down from another thread.

/// Waits for the connection started on `socket`: 1 when it is made, 0 at
/// the limit, REFUSED when the peer refused it, -1 otherwise (no route, the
/// wait failed, the waits were ended). With `watch_errors` a refusal ends
/// the wait on every platform; without it, a platform that shows a refusal
/// only as an error (Windows) waits out the limit.
constexpr int REFUSED = -2;
int wait_connected(handle socket, int timeout_milliseconds, bool watch_errors);

/// Waits for data or a close: 1 when readable, 0 at the limit, -1 on
/// failure.
int wait_readable(handle socket, int timeout_milliseconds);

/// One send, waiting at most the limit for room for a first byte: the bytes
/// taken, FAILED or TIMED_OUT. Never raises a signal.
long send_within(handle socket, const void* data, std::size_t length, int timeout_milliseconds);

/// Makes the limit the socket's own for the receives that follow, on a
/// platform that bounds them so (POSIX); elsewhere each receive waits
/// with its own limit. False on failure.
bool set_receive_limit(handle socket, int timeout_milliseconds);

/// One receive, waiting at most the limit (the one last set, on POSIX) for
/// the first byte: the bytes received, 0 when the peer closed (or `length`
/// is 0), FAILED or TIMED_OUT. A signal does not cut the wait short.
long receive_within(handle socket, void* place, std::size_t length, int timeout_milliseconds);

/// Shuts the socket down and ends every wait on it at once, a connection
/// under way too; from any thread, and in a signal handler on POSIX.
void end_waits(handle socket);

/// Closes a client socket (end_waits may have been called on it).
void close_client(handle socket);

/// One send: the bytes taken, WOULD_BLOCK or FAILED. Never raises a signal,
/// whatever the peer did.
long send_some(handle socket, const void* data, std::size_t length);

/// One send that never waits, whatever the socket's mode: as send_some,
/// WOULD_BLOCK when there is no room for a byte yet.
long send_ready(handle socket, const void* data, std::size_t length);

/// One receive: the bytes received, 0 when the peer closed, WOULD_BLOCK or
/// FAILED. On a blocking socket it waits for the first byte.
long receive_some(handle socket, void* place, std::size_t length);

/// One receive that never waits, whatever the socket's mode: as
/// receive_some, WOULD_BLOCK when nothing is there yet.
long receive_ready(handle socket, void* place, std::size_t length);

/// Closes the sending side only (a half-close): the peer reads an end, and
/// this side can still receive.
void shutdown_send(handle socket);

/// Shuts both sides down, which ends every wait on the socket (a connection
/// under way too, where the system allows). Safe in a signal handler.
void shutdown_both(handle socket);

/// Closes in order.
void close_socket(handle socket);

/// Closes with a reset.
void reset_socket(handle socket);

/// Why the last failed call of this layer on this thread failed, as text.
std::string error_text();

/// A handle that a wait can watch and that becomes readable, for every
/// waiter, once woken, and stays so. Only this process can wake it.
class waker {
public:
    waker();
    ~waker();
    waker(const waker&) = delete;
    waker& operator=(const waker&) = delete;
    /// False when the handles could not be made (the reason: error_text()).
    bool ready() const { return receiver_ != NONE && sender_ != NONE; }
    handle socket() const { return receiver_; }
    void wake();

private:
    handle receiver_ = NONE;
    handle sender_ = NONE;
};

}  // namespace net
