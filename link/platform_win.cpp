// Sockets for the instrument link on Windows: Windows Sockets, started with
// version 1.1 as the link has always asked for.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform.h"

namespace {

SOCKET as_socket(platform_socket socket) { return static_cast<SOCKET>(socket); }

timeval as_timeval(int timeout_milliseconds) {
    timeval limit{};
    limit.tv_sec = timeout_milliseconds / 1000;
    limit.tv_usec = (timeout_milliseconds % 1000) * 1000;
    return limit;
}

// select() with the one socket in the read or the write set. Windows has no
// signals to cut it short and no limit on the socket's number.
int select_one(platform_socket socket, bool for_writing, int timeout_milliseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(as_socket(socket), &set);
    timeval limit = as_timeval(timeout_milliseconds);
    const int ready =
        select(0, for_writing ? nullptr : &set, for_writing ? &set : nullptr, nullptr, &limit);
    return ready > 0 ? 1 : (ready == 0 ? 0 : -1);
}

}  // namespace

int platform_startup() {
    WSADATA reply;
    return WSAStartup(0x0101, &reply) == 0 ? 0 : -1;
}

int platform_address(const char* text, std::uint32_t* address_network_order) {
    in_addr parsed{};
    // inet_pton takes exactly four decimal parts, as on every platform; the
    // older inet_addr would also take "1.2.3", hex and octal forms.
    if (inet_pton(AF_INET, text, &parsed) != 1 || parsed.s_addr == INADDR_NONE) {
        return -1;
    }
    *address_network_order = parsed.s_addr;
    return 0;
}

platform_socket platform_socket_open() {
    const SOCKET made = socket(AF_INET, SOCK_STREAM, 0);
    return made == INVALID_SOCKET ? PLATFORM_NO_SOCKET : static_cast<platform_socket>(made);
}

int platform_set_nodelay(platform_socket socket) {
    const int on = 1;
    return setsockopt(as_socket(socket), IPPROTO_TCP, TCP_NODELAY,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0
               ? 0
               : -1;
}

void platform_set_nonblocking(platform_socket socket, int on) {
    u_long mode = on ? 1 : 0;
    ioctlsocket(as_socket(socket), FIONBIO, &mode);
}

void platform_connect_start(platform_socket socket, std::uint32_t address_network_order,
                            std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address_network_order;
    connect(as_socket(socket), reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

int platform_wait_connected(platform_socket socket, int timeout_milliseconds) {
    // Windows makes a socket writable only once its connection is made; a
    // refusal shows in the error set, which this wait does not watch, so it
    // runs to its limit.
    return select_one(socket, true, timeout_milliseconds) == 1 ? 1 : 0;
}

int platform_wait_readable(platform_socket socket, int timeout_milliseconds) {
    return select_one(socket, false, timeout_milliseconds);
}

long platform_send(platform_socket socket, const void* data, std::size_t length) {
    const int sent =
        send(as_socket(socket), static_cast<const char*>(data), static_cast<int>(length), 0);
    return sent == SOCKET_ERROR ? -1 : sent;
}

long platform_receive(platform_socket socket, void* place, std::size_t length,
                      int timeout_milliseconds) {
    const int ready = select_one(socket, false, timeout_milliseconds);
    if (ready == 0) {
        return PLATFORM_TIMEOUT;
    }
    if (ready < 0) {
        return PLATFORM_FAILED;
    }
    const int got = recv(as_socket(socket), static_cast<char*>(place),
                         static_cast<int>(length > 0x7fffffff ? 0x7fffffff : length), 0);
    if (got == SOCKET_ERROR) {
        return PLATFORM_FAILED;
    }
    return got == 0 ? PLATFORM_CLOSED : got;
}

void platform_close(platform_socket socket) { closesocket(as_socket(socket)); }
