// Sockets for the instrument link on Windows: Windows Sockets, started once
// with version 1.1, and select() with the one socket for every wait (a
// receive or a send that runs past its socket's own limit leaves a Windows
// socket unusable).
#include <winsock2.h>

#include <mutex>
#include <set>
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

// A shutdown does not end a select() on a socket whose connection is still
// being made: every wait looks, at least this often, at whether its socket
// has been shut down.
constexpr int LOOK_MILLISECONDS = 50;

// The sockets shut down and not yet closed, for the waits on them to see.
struct shut_sockets {
    std::mutex guard;
    std::set<platform_socket> sockets;
};

shut_sockets& shut() {
    // Never destroyed: a wait on another thread may look at it at exit.
    static auto* made = new shut_sockets;
    return *made;
}

bool is_shut(platform_socket socket) {
    shut_sockets& all = shut();
    const std::lock_guard<std::mutex> hold(all.guard);
    return all.sockets.count(socket) != 0;
}

// select() with the one socket, once. Windows has no signals to cut it
// short and no limit on the socket's number. 1 ready, 0 at the limit, -1 on
// failure or (waiting for writing or an error) when the error set fired.
int select_once(platform_socket socket, wait_for what, int timeout_milliseconds) {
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

// select() with the one socket, in slices, so that a shutdown from another
// thread ends the wait within a slice (-1, as a failed wait).
int select_one(platform_socket socket, wait_for what, int timeout_milliseconds) {
    const long long deadline = static_cast<long long>(GetTickCount64()) + timeout_milliseconds;
    for (;;) {
        if (is_shut(socket)) {
            return -1;
        }
        const long long left = deadline - static_cast<long long>(GetTickCount64());
        const int slice =
            left < LOOK_MILLISECONDS ? static_cast<int>(left > 0 ? left : 0) : LOOK_MILLISECONDS;
        const int ready = select_once(socket, what, slice);
        if (ready != 0 || left <= LOOK_MILLISECONDS) {
            return ready != 0 && is_shut(socket) ? -1 : ready;
        }
    }
}

}  // namespace

void platform_shutdown(platform_socket socket) {
    {
        shut_sockets& all = shut();
        const std::lock_guard<std::mutex> hold(all.guard);
        all.sockets.insert(socket);
    }
    net::shutdown_both(socket);
}

void platform_close(platform_socket socket) {
    {
        // The number may be given to a new socket once this one is closed.
        shut_sockets& all = shut();
        const std::lock_guard<std::mutex> hold(all.guard);
        all.sockets.erase(socket);
    }
    net::close_socket(socket);
}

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
