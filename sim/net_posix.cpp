// Sockets for the simulator and the test helpers on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net.h"

namespace net {

namespace {

// The errno of the most recent accept_from call, 0 after a success; one value for the whole
// process, whichever listener was used, read back by out_of_descriptors.
int last_accept_errno = 0;

// Fills an IPv4 address in network byte order; false when the text is not a dotted IPv4 address,
// since inet_pton then returns 0, so host names and IPv6 literals are refused.
bool make_address(const std::string& text, std::uint16_t port, sockaddr_in* address) {
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    return inet_pton(AF_INET, text.c_str(), &address->sin_addr) == 1;
}

void set_nodelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Monotonic milliseconds, so changes to the wall clock cannot stretch or shorten a wait's
// deadline.
long long now_milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool startup(std::string*) { return true; }

handle listen_on(const std::string& address, std::uint16_t port, int backlog, std::string* error) {
    sockaddr_in local{};
    if (!make_address(address, port, &local)) {
        *error = "not an IPv4 address";
        return NONE;
    }
    // Non-blocking from the start, so an accept with nothing waiting returns at once instead of
    // stalling the accepting thread.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = error_text();
        return NONE;
    }
    const int on = 1;
    // Lets a restarted process bind the port again while connections from its last run still
    // linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(fd, backlog) != 0) {
        *error = error_text();
        // Closed only after error_text has read errno, which close could overwrite.
        close(fd);
        return NONE;
    }
    return fd;
}

handle accept_from(handle listener, std::string* peer) {
    sockaddr_in remote{};
    socklen_t size = sizeof remote;
    // accept4 makes the new socket non-blocking and close-on-exec in the same call, with no moment
    // where it is neither.
    const int fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&remote), &size,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        last_accept_errno = errno;
        return NONE;
    }
    // Cleared on success, so an old failure does not keep out_of_descriptors true after later
    // accepts work.
    last_accept_errno = 0;
    set_nodelay(fd);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text);
    *peer = std::string(text) + ":" + std::to_string(ntohs(remote.sin_port));
    return fd;
}

// EMFILE is the per-process descriptor limit and ENFILE the system-wide one; any other failure,
// such as nothing waiting, gives false.
bool out_of_descriptors() { return last_accept_errno == EMFILE || last_accept_errno == ENFILE; }

handle start_connect(const std::string& address, std::uint16_t port) {
    sockaddr_in target{};
    if (!make_address(address, port, &target)) {
        return NONE;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        // The result is not checked: a non-blocking connect normally reports that it is in
        // progress, and the outcome is read later through SO_ERROR once the socket turns writable.
        connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
    return fd < 0 ? NONE : fd;
}

handle connect_to(const std::string& address, std::uint16_t port, int timeout_milliseconds,
                  std::string* error) {
    const handle socket = start_connect(address, port);
    if (socket == NONE) {
        *error = "cannot connect to " + address;
        return NONE;
    }
    const int fd = static_cast<int>(socket);
    watch entry{socket, WRITABLE, 0};
    int pending = 0;
    socklen_t size = sizeof pending;
    // wait returns 1 only when this one entry is ready; 0 means the timeout passed, and then
    // pending is still 0 so the text says "no answer". SO_ERROR holds the connect's own error,
    // such as a refused port.
    if (wait(&entry, 1, timeout_milliseconds) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0) {
        *error = "cannot connect to " + address + ": " +
                 (pending != 0 ? std::strerror(pending) : "no answer");
        close(fd);
        return NONE;
    }
    // Back to blocking, as the header promises, once the connection is up.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    set_nodelay(fd);
    return socket;
}

int wait(watch* entries, int count, int timeout_milliseconds) {
    pollfd polled[16];
    // Entries are copied into a fixed array of 16; a larger set fails with -1 without waiting.
    if (count > 16) {
        return -1;
    }
    // The deadline is fixed once so that a restart after a signal waits only for what is left:
    // with 500 ms and a signal at 200 ms, the second poll gets about 300 ms. With -1 it is
    // computed but never used.
    const long long deadline = now_milliseconds() + timeout_milliseconds;
    for (;;) {
        for (int i = 0; i < count; ++i) {
            polled[i].fd = static_cast<int>(entries[i].socket);
            polled[i].events = static_cast<short>(((entries[i].events & READABLE) ? POLLIN : 0) |
                                                  ((entries[i].events & WRITABLE) ? POLLOUT : 0));
            // Rebuilt on each pass because poll writes its results into the same array.
            polled[i].revents = 0;
        }
        int limit = -1;
        if (timeout_milliseconds >= 0) {
            const long long left = deadline - now_milliseconds();
            limit = left > 0 ? static_cast<int>(left) : 0;
        }
        const int ready = poll(polled, static_cast<nfds_t>(count), limit);
        // A signal restarts the poll with the remaining time; any other failure falls through and
        // returns -1.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        for (int i = 0; i < count; ++i) {
            const short happened = polled[i].revents;
            // Errors, hang-ups and bad descriptors set both bits, so a waiter on either event
            // wakes and learns the cause from its next send, receive or SO_ERROR.
            const bool broken = (happened & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            entries[i].ready = static_cast<short>(((happened & POLLIN) || broken ? READABLE : 0) |
                                                  ((happened & POLLOUT) || broken ? WRITABLE : 0));
        }
        return ready;
    }
}

long send_some(handle socket, const void* data, std::size_t length) {
    for (;;) {
        // MSG_NOSIGNAL turns a send on a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process; interrupted sends are retried.
        const ssize_t sent = send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
        if (sent >= 0) {
            return static_cast<long>(sent);
        }
        if (errno != EINTR) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
        }
    }
}

long receive_some(handle socket, void* place, std::size_t length) {
    for (;;) {
        const ssize_t got = recv(static_cast<int>(socket), place, length, 0);
        if (got >= 0) {
            return static_cast<long>(got);
        }
        if (errno != EINTR) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
        }
    }
}

void shutdown_send(handle socket) { shutdown(static_cast<int>(socket), SHUT_WR); }

void close_socket(handle socket) { close(static_cast<int>(socket)); }

void reset_socket(handle socket) {
    // Linger on with zero time makes close drop unsent data and send a reset instead of an orderly
    // end.
    const linger abort_now{1, 0};
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    close(static_cast<int>(socket));
}

std::string error_text() { return std::strerror(errno); }

// A pipe would do on POSIX; a loopback datagram socket works the same on
// every platform, so both use it.
waker::waker() {
    // Nothing in this file reads from the receiver, so once a datagram arrives it stays readable
    // for every waiter.
    receiver_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sender_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    make_address("127.0.0.1", 0, &local);
    // Port 0 lets the system pick a free loopback port; getsockname reads the chosen port back
    // into local so the sender can be connected to it.
    bind(static_cast<int>(receiver_), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    socklen_t size = sizeof local;
    getsockname(static_cast<int>(receiver_), reinterpret_cast<sockaddr*>(&local), &size);
    connect(static_cast<int>(sender_), reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

waker::~waker() {
    close(static_cast<int>(receiver_));
    close(static_cast<int>(sender_));
}

void waker::wake() {
    const char byte = 1;
    // Each wake queues one more datagram; waiters only test readability, so a second wake changes
    // nothing for them.
    send(static_cast<int>(sender_), &byte, 1, MSG_NOSIGNAL);
}

}  // namespace net
