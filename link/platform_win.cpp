// Sockets for the instrument link on Windows: Windows Sockets, started once
// with version 1.1, and select() with the one socket for every wait (a
// receive or a send that runs past its socket's own limit leaves a Windows
// socket unusable).
#include <winsock2.h>

#include <string>

#include "net/net.h"
#include "platform.h"

namespace {

SOCKET as_socket(platform_socket socket) { return static_cast<SOCKET>(socket); }

timeval as_timeval(int timeout_milliseconds) {
    timeval limit{};
    limit.tv_sec = timeout_milliseconds / 1000;
    limit.tv_usec = (timeout_milliseconds % 1000) * 1000;
    return limit;
}

enum class wait_for { reading, writing, writing_or_error };

// select() with the one socket. Windows has no signals to cut it short and
// no limit on the socket's number. 1 ready, 0 at the limit, -1 on failure or
// (waiting for writing or an error) when the error set fired.
int select_one(platform_socket socket, wait_for what, int timeout_milliseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(as_socket(socket), &set);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(as_socket(socket), &errors);
    timeval limit = as_timeval(timeout_milliseconds);
    const int ready = select(0, what == wait_for::reading ? &set : nullptr,
                             what == wait_for::reading ? nullptr : &set,
                             what == wait_for::writing_or_error ? &errors : nullptr, &limit);
    if (ready < 0) {
        return -1;
    }
    if (ready == 0) {
        return 0;
    }
    return FD_ISSET(as_socket(socket), &set) ? 1 : -1;
}

}  // namespace

long long platform_milliseconds() { return static_cast<long long>(GetTickCount64()); }

int platform_wait_connected(platform_socket socket, int timeout_milliseconds, int watch_errors) {
    // Windows makes a socket writable only once its connection is made; a
    // refusal shows in the error set alone, which only a wait that watches
    // errors sees: the other runs to its limit.
    const int ready =
        select_one(socket, watch_errors != 0 ? wait_for::writing_or_error : wait_for::writing,
                   timeout_milliseconds);
    if (ready >= 0) {
        return ready;
    }
    return net::is_refusal(net::pending_error(socket)) ? PLATFORM_REFUSED : -1;
}

int platform_wait_readable(platform_socket socket, int timeout_milliseconds) {
    return select_one(socket, wait_for::reading, timeout_milliseconds);
}

long platform_send(platform_socket socket, const void* data, std::size_t length,
                   int timeout_milliseconds) {
    // A blocking send on Windows returns only once all its bytes are taken,
    // however long that is: the wait for room is select()'s, and the send
    // itself, made without blocking, takes what there is room for.
    const long long deadline = platform_milliseconds() + timeout_milliseconds;
    for (;;) {
        const long long left = deadline - platform_milliseconds();
        const int ready =
            select_one(socket, wait_for::writing, left > 0 ? static_cast<int>(left) : 0);
        if (ready == 0) {
            return PLATFORM_TIMEOUT;
        }
        if (ready < 0) {
            return PLATFORM_FAILED;
        }
        const long sent = net::send_ready(socket, data, length);
        // Room that went between the wait and the send: wait again.
        if (sent != net::WOULD_BLOCK) {
            return sent < 0 ? PLATFORM_FAILED : sent;
        }
    }
}

int platform_set_receive_limit(platform_socket, int) {
    // Every receive waits with select(): a receive that runs past
    // SO_RCVTIMEO leaves a Windows socket unusable.
    return 0;
}

long platform_receive(platform_socket socket, void* place, std::size_t length,
                      int timeout_milliseconds) {
    const int ready = select_one(socket, wait_for::reading, timeout_milliseconds);
    if (ready == 0) {
        return PLATFORM_TIMEOUT;
    }
    if (ready < 0) {
        return PLATFORM_FAILED;
    }
    const long got = net::receive_some(socket, place, length);
    if (got < 0) {
        return PLATFORM_FAILED;
    }
    return got == 0 ? PLATFORM_CLOSED : got;
}
