// Sockets on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/host_port.h"
#include "net/net.h"
#include "net/net_internal.h"

namespace net {

namespace {

// Monotonic milliseconds. (The C library's clock, not std::chrono's, keeps
// the programs free of the C++ runtime library at load time.)
long long now_milliseconds() {
    // Whole seconds become milliseconds and the nanoseconds are truncated, so tv_sec 5 with
    // tv_nsec 250999999 gives 5250.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// These four codes are the ones out_of_descriptors and accept_from treat as the process or system
// running short of descriptors or memory, not as a fault of one socket.
bool is_resource_errno(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Per thread, so error_text and out_of_descriptors describe the last failure recorded on the
// calling thread and never one from another thread.
thread_local int last_errno = 0;

// Records the code and yields -1, so a function returning int can note and report a failure in one
// statement, as wait does.
int fail_with(int code) {
    last_errno = code;
    return -1;
}

}  // namespace

// POSIX sockets need no setup: the error text is left untouched and the answer is always true.
bool startup(std::string*) { return true; }

std::uint32_t zone_index(const std::string& zone) {
    std::uint32_t index = 0;
    // When read_zone_number accepts the zone, its number is the index as it stands; otherwise the
    // zone is taken as an interface name, and if_nametoindex gives 0 for a name it does not know.
    return read_zone_number(zone, &index) ? index : if_nametoindex(zone.c_str());
}

lookup_result lookup_result_of(int status) {
    if (status == 0) {
        return lookup_result::found;
    }
    // EAI_NONAME, EAI_NODATA and EAI_FAMILY mean the name has no address to give; every other
    // nonzero status, such as EAI_AGAIN, is a failed lookup.
    return status == EAI_NONAME || status == EAI_NODATA || status == EAI_FAMILY
               ? lookup_result::unknown
               : lookup_result::failed;
}

handle open_stream(const endpoint& target) {
    // Made blocking, unlike the other sockets here; the caller chooses the mode with
    // set_nonblocking.
    const int fd = socket(target.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_with(errno);
        return NONE;
    }
    return fd;
}

bool set_nodelay(handle socket) {
    const int on = 1;
    return setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void set_nonblocking(handle socket, bool on) {
    // One call, where reading the flags and writing them back is two.
    int value = on ? 1 : 0;
    ioctl(static_cast<int>(socket), FIONBIO, &value);
}

// True when the connect finished at once or is still under way; false leaves the reason in errno
// only, without recording it for error_text.
bool connect_begin(handle socket, const endpoint& target) {
    if (connect(static_cast<int>(socket), as_address(target),
                static_cast<socklen_t>(target.length)) == 0) {
        return true;
    }
    // Under way: the wait for it tells how it ends. An interrupted connect
    // goes on by itself.
    return errno == EINPROGRESS || errno == EINTR;
}

bool is_refusal(int error) { return error == ECONNREFUSED; }

int pending_error(handle socket) {
    int pending = 0;
    socklen_t size = sizeof pending;
    // Reading SO_ERROR also clears it. A getsockopt that fails returns its own errno, so any
    // nonzero result is treated as the connection's failure.
    if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
        return errno;
    }
    return pending;
}

// Reads the calling thread's last recorded error, so it must follow the failing call on the same
// thread.
bool out_of_descriptors() { return is_resource_errno(last_errno); }

handle listen_on(const std::string& address, std::uint16_t port, int backlog, std::string* error) {
    endpoint local;
    // Only numeric addresses are taken; a rejected one sets the message without recording any
    // error code.
    if (!numeric_endpoint(address, port, &local)) {
        *error = "not an IPv4 or IPv6 address";
        return NONE;
    }
    // Non-blocking from the start, so accept_from on it returns at once when no connection waits.
    const int fd = socket(local.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail_with(errno);
        *error = error_text();
        return NONE;
    }
    const int on = 1;
    // Lets bind take a port whose earlier connections are still closing; a failure here is
    // ignored.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, as_address(local), static_cast<socklen_t>(local.length)) != 0 ||
        listen(fd, backlog) != 0) {
        // Recorded before close, so a failing close cannot change the error that error_text
        // reports.
        fail_with(errno);
        *error = error_text();
        close(fd);
        return NONE;
    }
    return fd;
}

handle accept_from(handle listener, std::string* peer, accept_failure* failure) {
    sockaddr_storage remote{};
    socklen_t size = sizeof remote;
    // The new socket gets close-on-exec and non-blocking mode in the same call that makes it.
    const int fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&remote), &size,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        last_errno = code;
        if (is_resource_errno(code)) {
            *failure = accept_failure::resources;
        } else if (code == EBADF || code == EINVAL || code == ENOTSOCK || code == EOPNOTSUPP ||
                   code == EFAULT) {
            *failure = accept_failure::broken;
        } else {
            // EAGAIN, EINTR, and a connection that ended before it was taken
            // (ECONNABORTED, EPROTO and the network errors Linux passes on).
            *failure = accept_failure::nothing;
        }
        return NONE;
    }
    *failure = accept_failure::none;
    // Every accepted socket sends small writes at once; a failure to set this is ignored.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const endpoint from =
        endpoint_of(reinterpret_cast<const sockaddr*>(&remote), static_cast<std::size_t>(size));
    const std::string text = address_text(from);
    const std::uint16_t port =
        from.family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&remote)->sin6_port)
                                : ntohs(reinterpret_cast<const sockaddr_in*>(&remote)->sin_port);
    *peer = (from.family == AF_INET6 ? "[" + text + "]" : text) + ":" + std::to_string(port);
    return fd;
}

// The connect's result is ignored: callers learn the outcome by waiting for the socket to become
// writable and reading pending_error. Only a socket() failure records an error; a rejected address
// returns NONE with none.
handle start_connect(const std::string& address, std::uint16_t port) {
    endpoint target;
    if (!numeric_endpoint(address, port, &target)) {
        return NONE;
    }
    const int fd = socket(target.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail_with(errno);
        return NONE;
    }
    connect(fd, as_address(target), static_cast<socklen_t>(target.length));
    return fd;
}

handle connect_to(const std::string& address, std::uint16_t port, int timeout_milliseconds,
                  std::string* error) {
    const handle socket = start_connect(address, port);
    if (socket == NONE) {
        *error = "cannot connect to " + address;
        return NONE;
    }
    watch entry{socket, WRITABLE, 0};
    const int ready = wait(&entry, 1, timeout_milliseconds);
    // The pending error is read only when the wait fired; at the limit, or on a failed wait, it
    // stays 0 and the message says "no answer".
    const int pending = ready == 1 ? pending_error(socket) : 0;
    if (ready != 1 || pending != 0) {
        *error = "cannot connect to " + address + ": " +
                 (pending != 0 ? std::strerror(pending) : "no answer");
        close(static_cast<int>(socket));
        return NONE;
    }
    // The socket returned is blocking, with small writes sent at once.
    set_nonblocking(socket, false);
    set_nodelay(socket);
    return socket;
}

int wait(watch* entries, int count, int timeout_milliseconds) {
    // Small waits, by far the most common, need no allocation.
    pollfd on_stack[16];
    std::vector<pollfd> on_heap;
    pollfd* polled = on_stack;
    // More than 16 entries go into a heap buffer sized to the count.
    if (count > 16) {
        on_heap.resize(static_cast<std::size_t>(count));
        polled = on_heap.data();
    }
    // The deadline is fixed once, so a retry after EINTR waits only for what is left: with a 1000
    // ms limit and a signal at 300 ms, the next poll gets 700. A negative limit waits without end.
    const long long deadline = now_milliseconds() + timeout_milliseconds;
    for (;;) {
        for (int i = 0; i < count; ++i) {
            // Rebuilt on every pass, so no revents from an interrupted poll survive into the next.
            polled[i].fd = static_cast<int>(entries[i].socket);
            polled[i].events = static_cast<short>(((entries[i].events & READABLE) ? POLLIN : 0) |
                                                  ((entries[i].events & WRITABLE) ? POLLOUT : 0));
            polled[i].revents = 0;
        }
        int limit = -1;
        if (timeout_milliseconds >= 0) {
            const long long left = deadline - now_milliseconds();
            // A deadline already past polls once without waiting instead of passing a negative
            // limit.
            limit = left > 0 ? static_cast<int>(left) : 0;
        }
        const int ready = poll(polled, static_cast<nfds_t>(count), limit);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail_with(errno);
        }
        for (int i = 0; i < count; ++i) {
            const short happened = polled[i].revents;
            // An error, hangup or invalid descriptor marks the entry both readable and writable,
            // so whoever waits wakes and meets the failure on its next call.
            const bool broken = (happened & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            entries[i].ready = static_cast<short>(((happened & POLLIN) || broken ? READABLE : 0) |
                                                  ((happened & POLLOUT) || broken ? WRITABLE : 0));
        }
        // The number of entries with any event, 0 at the limit; entries not reported get a ready
        // of 0.
        return ready;
    }
}

namespace {

// Retries after EINTR. The count may be less than length; WOULD_BLOCK and FAILED both record errno
// for error_text.
long send_with(handle socket, const void* data, std::size_t length, int flags) {
    for (;;) {
        // MSG_NOSIGNAL: a reset connection fails the send instead of raising
        // SIGPIPE, which would end the process.
        const ssize_t sent = send(static_cast<int>(socket), data, length, flags | MSG_NOSIGNAL);
        if (sent >= 0) {
            return static_cast<long>(sent);
        }
        if (errno != EINTR) {
            last_errno = errno;
            return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
        }
    }
}

}  // namespace

long send_some(handle socket, const void* data, std::size_t length) {
    return send_with(socket, data, length, 0);
}

// MSG_DONTWAIT makes this one call non-blocking even on a blocking socket, without changing the
// socket's mode.
long send_ready(handle socket, const void* data, std::size_t length) {
    return send_with(socket, data, length, MSG_DONTWAIT);
}

namespace {

// 0 is returned both for the peer's orderly close and for a zero length.
long receive_with(handle socket, void* place, std::size_t length, int flags) {
    for (;;) {
        const ssize_t got = recv(static_cast<int>(socket), place, length, flags);
        if (got >= 0) {
            return static_cast<long>(got);
        }
        if (errno != EINTR) {
            last_errno = errno;
            return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
        }
    }
}

}  // namespace

long receive_some(handle socket, void* place, std::size_t length) {
    return receive_with(socket, place, length, 0);
}

long receive_ready(handle socket, void* place, std::size_t length) {
    return receive_with(socket, place, length, MSG_DONTWAIT);
}

void shutdown_send(handle socket) { shutdown(static_cast<int>(socket), SHUT_WR); }

void shutdown_both(handle socket) { shutdown(static_cast<int>(socket), SHUT_RDWR); }

void close_socket(handle socket) { close(static_cast<int>(socket)); }

// Linger on with a zero time makes close drop unsent data and reset the connection instead of
// closing it in order.
void reset_socket(handle socket) {
    const linger abort_now{1, 0};
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    close(static_cast<int>(socket));
}

std::string error_text() { return std::strerror(last_errno); }

// A pipe: no other process can write to it, so nothing but wake() makes it
// readable.
waker::waker() {
    int ends[2] = {-1, -1};
    // Non-blocking, so wake never stalls on a full pipe; ends[0] reads and ends[1] writes. On
    // failure the ends are left unset and the error is recorded.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        last_errno = errno;
        return;
    }
    receiver_ = ends[0];
    sender_ = ends[1];
}

waker::~waker() {
    if (receiver_ != NONE) {
        close(static_cast<int>(receiver_));
    }
    if (sender_ != NONE) {
        close(static_cast<int>(sender_));
    }
}

void waker::wake() {
    const char byte = 1;
    // A full pipe is already readable: a failed write changes nothing.
    const ssize_t written = write(static_cast<int>(sender_), &byte, 1);
    (void)written;
}

// The same clock and arithmetic as now_milliseconds.
long long milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// 1 connected, 0 at the limit, REFUSED, or -1; the flag goes unused, since poll here reports a
// refused connection like any other ending.
int wait_connected(handle socket, int timeout_milliseconds, bool) {
    watch entry{socket, WRITABLE, 0};
    const int ready = wait(&entry, 1, timeout_milliseconds);
    if (ready != 1) {
        return ready == 0 ? 0 : -1;
    }
    // A refused connection also wakes the wait, with its error pending:
    // only a socket without one is connected.
    const int pending = pending_error(socket);
    return pending == 0 ? 1 : (is_refusal(pending) ? REFUSED : -1);
}

int wait_readable(handle socket, int timeout_milliseconds) {
    watch entry{socket, READABLE, 0};
    const int ready = wait(&entry, 1, timeout_milliseconds);
    // 1 also covers an error or hangup, which wait reports as readable.
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

long send_within(handle socket, const void* data, std::size_t length, int timeout_milliseconds) {
    // A send that finds room, as nearly every one does, is one call; only
    // one that finds none waits for room, within the limit.
    const long long started = milliseconds();
    for (;;) {
        const long sent = send_ready(socket, data, length);
        if (sent != WOULD_BLOCK) {
            // Any failure but WOULD_BLOCK becomes FAILED; a partial count goes back as it stands.
            return sent < 0 ? FAILED : sent;
        }
        // Measured from the first attempt: with a 500 ms limit, a second lack of room found at 200
        // ms leaves 300 ms to wait.
        const long long left = started + timeout_milliseconds - milliseconds();
        watch entry{socket, WRITABLE, 0};
        // With no time left the wait is skipped and counted as reaching the limit.
        const int ready = left > 0 ? wait(&entry, 1, static_cast<int>(left)) : 0;
        if (ready == 0) {
            return TIMED_OUT;
        }
        if (ready < 0) {
            return FAILED;
        }
    }
}

bool set_receive_limit(handle socket, int timeout_milliseconds) {
    timeval limit{};
    // 1500 ms becomes 1 s and 500000 µs.
    limit.tv_sec = timeout_milliseconds / 1000;
    limit.tv_usec = (timeout_milliseconds % 1000) * 1000;
    // 0 would mean no limit at all: the least limit is a microsecond.
    if (limit.tv_sec == 0 && limit.tv_usec == 0) {
        limit.tv_usec = 1;
    }
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

long receive_within(handle socket, void* place, std::size_t length, int timeout_milliseconds) {
    // One call, whether the bytes are there or still to come: the socket's
    // receive limit bounds the wait.
    const long long started = milliseconds();
    for (;;) {
        // Needs a blocking socket whose limit was set by set_receive_limit: at that limit recv
        // fails with EAGAIN, reported as TIMED_OUT.
        const ssize_t got = recv(static_cast<int>(socket), place, length, 0);
        if (got >= 0) {
            return static_cast<long>(got);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return TIMED_OUT;
        }
        if (errno != EINTR) {
            return FAILED;
        }
        // A signal cut the wait short: wait out what is left of the limit.
        for (;;) {
            // Measured from the start: a signal at 400 ms into a 1000 ms limit leaves 600 ms for
            // wait_readable.
            const long long left = started + timeout_milliseconds - milliseconds();
            if (left <= 0 || wait_readable(socket, static_cast<int>(left)) != 1) {
                return TIMED_OUT;
            }
            const long ready = receive_ready(socket, place, length);
            if (ready >= 0) {
                return ready;
            }
            // WOULD_BLOCK after the socket looked readable goes back to waiting with what time
            // remains.
            if (ready == FAILED) {
                return FAILED;
            }
        }
    }
}

// A shutdown ends every wait on the socket at once, wherever it is made.
void end_waits(handle socket) { shutdown_both(socket); }

// Nothing to forget on POSIX: the shutdown in end_waits already ended every wait.
void close_client(handle socket) { close_socket(socket); }

}  // namespace net
