// Sockets for the instrument link on POSIX systems.
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>

#include "net/net.h"
#include "platform.h"

namespace {

// Monotonic milliseconds, from the C library's clock.
long long now_milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

long long platform_milliseconds() { return now_milliseconds(); }

int platform_wait_connected(platform_socket socket, int timeout_milliseconds, int) {
    net::watch entry{socket, net::WRITABLE, 0};
    const int ready = net::wait(&entry, 1, timeout_milliseconds);
    if (ready != 1) {
        return ready == 0 ? 0 : -1;
    }
    // A refused connection also wakes the wait, with its error pending:
    // only a socket without one is connected.
    const int pending = net::pending_error(socket);
    return pending == 0 ? 1 : (net::is_refusal(pending) ? PLATFORM_REFUSED : -1);
}

int platform_wait_readable(platform_socket socket, int timeout_milliseconds) {
    net::watch entry{socket, net::READABLE, 0};
    const int ready = net::wait(&entry, 1, timeout_milliseconds);
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

namespace {

int set_limit(platform_socket socket, int option, int timeout_milliseconds) {
    timeval limit{};
    limit.tv_sec = timeout_milliseconds / 1000;
    limit.tv_usec = (timeout_milliseconds % 1000) * 1000;
    // 0 would mean no limit at all: the least limit is a microsecond.
    if (limit.tv_sec == 0 && limit.tv_usec == 0) {
        limit.tv_usec = 1;
    }
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, option, &limit, sizeof limit) == 0 ? 0
                                                                                               : -1;
}

}  // namespace

long platform_send(platform_socket socket, const void* data, std::size_t length,
                   int timeout_milliseconds) {
    // A send that finds room, as nearly every one does, is one call; only
    // one that finds none waits for room, within the limit.
    const long long started = now_milliseconds();
    for (;;) {
        const long sent = net::send_ready(socket, data, length);
        if (sent != net::WOULD_BLOCK) {
            return sent < 0 ? PLATFORM_FAILED : sent;
        }
        const long long left = started + timeout_milliseconds - now_milliseconds();
        net::watch entry{socket, net::WRITABLE, 0};
        const int ready = left > 0 ? net::wait(&entry, 1, static_cast<int>(left)) : 0;
        if (ready == 0) {
            return PLATFORM_TIMEOUT;
        }
        if (ready < 0) {
            return PLATFORM_FAILED;
        }
    }
}

int platform_set_receive_limit(platform_socket socket, int timeout_milliseconds) {
    return set_limit(socket, SO_RCVTIMEO, timeout_milliseconds);
}

long platform_receive(platform_socket socket, void* place, std::size_t length,
                      int timeout_milliseconds) {
    // One call, whether the bytes are there or still to come: the socket's
    // receive limit bounds the wait.
    const long long started = now_milliseconds();
    for (;;) {
        const ssize_t got = recv(static_cast<int>(socket), place, length, 0);
        if (got > 0) {
            return static_cast<long>(got);
        }
        if (got == 0) {
            return length == 0 ? 0 : PLATFORM_CLOSED;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return PLATFORM_TIMEOUT;
        }
        if (errno != EINTR) {
            return PLATFORM_FAILED;
        }
        // A signal cut the wait short: wait out what is left of the limit.
        for (;;) {
            const long long left = started + timeout_milliseconds - now_milliseconds();
            if (left <= 0 || platform_wait_readable(socket, static_cast<int>(left)) != 1) {
                return PLATFORM_TIMEOUT;
            }
            const long ready = net::receive_ready(socket, place, length);
            if (ready > 0) {
                return ready;
            }
            if (ready == 0) {
                return length == 0 ? 0 : PLATFORM_CLOSED;
            }
            if (ready == net::FAILED) {
                return PLATFORM_FAILED;
            }
        }
    }
}

// A shutdown ends every wait on the socket at once, wherever it is made.
void platform_shutdown(platform_socket socket) { net::shutdown_both(socket); }

void platform_close(platform_socket socket) { net::close_socket(socket); }
