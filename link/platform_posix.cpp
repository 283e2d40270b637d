// Sockets for the instrument link on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"

namespace {

// Monotonic milliseconds. (The C library's clock, not std::chrono's, keeps
// the program free of the C++ runtime library at load time.)
long long now_milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// poll() that a signal does not cut short: an interrupted wait resumes with
// the time that is left. 1 when an event came, 0 at the limit, -1 on failure.
int poll_one(int fd, short events, int timeout_milliseconds) {
    const long long deadline = now_milliseconds() + timeout_milliseconds;
    for (;;) {
        const long long left = deadline - now_milliseconds();
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready >= 0) {
            return ready > 0 ? 1 : 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

}  // namespace

int platform_startup() { return 0; }

int platform_address(const char* text, std::uint32_t* address_network_order) {
    in_addr parsed{};
    // inet_pton takes exactly four decimal parts; the older inet_addr would
    // also take "1.2.3", hex and octal forms, none of which a user means.
    if (inet_pton(AF_INET, text, &parsed) != 1 || parsed.s_addr == INADDR_NONE) {
        return -1;
    }
    *address_network_order = parsed.s_addr;
    return 0;
}

platform_socket platform_socket_open() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? PLATFORM_NO_SOCKET : fd;
}

int platform_set_nodelay(platform_socket socket) {
    const int on = 1;
    return setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0
                                                                                               : -1;
}

void platform_set_nonblocking(platform_socket socket, int on) {
    const int fd = static_cast<int>(socket);
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
    }
}

void platform_connect_start(platform_socket socket, std::uint32_t address_network_order,
                            std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address_network_order;
    connect(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

int platform_wait_connected(platform_socket socket, int timeout_milliseconds) {
    const int fd = static_cast<int>(socket);
    if (poll_one(fd, POLLOUT, timeout_milliseconds) != 1) {
        return 0;
    }
    // A refused connection also wakes the wait, with its error pending:
    // only a socket without one is connected.
    int pending = 0;
    socklen_t size = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0) {
        return 0;
    }
    return 1;
}

int platform_wait_readable(platform_socket socket, int timeout_milliseconds) {
    return poll_one(static_cast<int>(socket), POLLIN, timeout_milliseconds);
}

long platform_send(platform_socket socket, const void* data, std::size_t length) {
    for (;;) {
        // MSG_NOSIGNAL: a reset connection fails the send instead of raising
        // SIGPIPE, which would end the process.
        const ssize_t sent = send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) {
            return sent < 0 ? -1 : static_cast<long>(sent);
        }
    }
}

long platform_receive(platform_socket socket, void* place, std::size_t length,
                      int timeout_milliseconds) {
    const int fd = static_cast<int>(socket);
    for (;;) {
        // Try first: when bytes are already queued this costs one call, not a
        // wait and a call.
        const ssize_t got = recv(fd, place, length, MSG_DONTWAIT);
        if (got > 0) {
            return static_cast<long>(got);
        }
        if (got == 0) {
            return length == 0 ? 0 : PLATFORM_CLOSED;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return PLATFORM_FAILED;
        }
        const int ready = poll_one(fd, POLLIN, timeout_milliseconds);
        if (ready == 0) {
            return PLATFORM_TIMEOUT;
        }
        if (ready < 0) {
            return PLATFORM_FAILED;
        }
    }
}

void platform_close(platform_socket socket) { close(static_cast<int>(socket)); }
