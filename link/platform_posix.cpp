// Sockets for the instrument link on POSIX systems.
#include "net/net.h"
#include "platform.h"

int platform_startup() { return 0; }

int platform_address(const char* text, std::uint32_t* address_network_order) {
    std::uint32_t parsed = 0;
    if (!net::parse_ipv4(text, &parsed) || parsed == 0xffffffffu) {
        return -1;
    }
    *address_network_order = parsed;
    return 0;
}

platform_socket platform_socket_open() { return net::open_stream(); }

int platform_set_nodelay(platform_socket socket) { return net::set_nodelay(socket) ? 0 : -1; }

void platform_set_nonblocking(platform_socket socket, int on) {
    net::set_nonblocking(socket, on != 0);
}

void platform_connect_start(platform_socket socket, std::uint32_t address_network_order,
                            std::uint16_t port) {
    net::connect_begin(socket, address_network_order, port);
}

int platform_wait_connected(platform_socket socket, int timeout_milliseconds, int) {
    net::watch entry{socket, net::WRITABLE, 0};
    if (net::wait(&entry, 1, timeout_milliseconds) != 1) {
        return 0;
    }
    // A refused connection also wakes the wait, with its error pending:
    // only a socket without one is connected.
    return net::pending_error(socket) == 0 ? 1 : 0;
}

int platform_wait_readable(platform_socket socket, int timeout_milliseconds) {
    net::watch entry{socket, net::READABLE, 0};
    const int ready = net::wait(&entry, 1, timeout_milliseconds);
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

long platform_send(platform_socket socket, const void* data, std::size_t length) {
    const long sent = net::send_some(socket, data, length);
    return sent < 0 ? -1 : sent;
}

long platform_receive(platform_socket socket, void* place, std::size_t length,
                      int timeout_milliseconds) {
    for (;;) {
        // Try first: when bytes are already queued this costs one call, not a
        // wait and a call.
        const long got = net::receive_ready(socket, place, length);
        if (got > 0) {
            return got;
        }
        if (got == 0) {
            return length == 0 ? 0 : PLATFORM_CLOSED;
        }
        if (got == net::FAILED) {
            return PLATFORM_FAILED;
        }
        const int ready = platform_wait_readable(socket, timeout_milliseconds);
        if (ready == 0) {
            return PLATFORM_TIMEOUT;
        }
        if (ready < 0) {
            return PLATFORM_FAILED;
        }
    }
}

void platform_close(platform_socket socket) { net::close_socket(socket); }
