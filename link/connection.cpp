// Opening, closing and reopening the link's one connection.
#include <cstdio>
#include <cstring>

#include "link.h"
#include "link_internal.h"
#include "notice.h"

link_record link_state = {PLATFORM_NO_SOCKET, 0, 0, "", "", 3};

int link_timeout_milliseconds() {
    constexpr double most_seconds = 24 * 60 * 60;
    const double seconds = link_state.timeout_seconds;
    if (!(seconds > 0)) {
        return 0;
    }
    // Rounded up, so a limit under a millisecond still waits.
    const double milliseconds = (seconds > most_seconds ? most_seconds : seconds) * 1000;
    const int whole = static_cast<int>(milliseconds);
    return whole < milliseconds ? whole + 1 : whole;
}

link_trace_hook link_trace = nullptr;

void link_set_trace(link_trace_hook hook) { link_trace = hook; }

namespace {

// Closes the socket of a failed attempt, so no attempt leaks one.
int fail_attempt() {
    if (link_state.socket_handle != PLATFORM_NO_SOCKET) {
        platform_close(link_state.socket_handle);
        link_state.socket_handle = PLATFORM_NO_SOCKET;
    }
    return -1;
}

}  // namespace

int link_connect(const char* address) {
    if (link_state.connected == 1) {
        return -1;
    }
    if (address == nullptr) {
        address = "";
    }
    // The saved text is cut to fit; a text that does not fit is too long to be
    // an address and is turned away below.
    const std::size_t length = strnlen(address, LINK_ADDRESS_BYTES);
    if (address != link_state.server_address) {
        const std::size_t kept = length < LINK_ADDRESS_BYTES ? length : LINK_ADDRESS_BYTES - 1;
        std::memcpy(link_state.server_address, address, kept);
        link_state.server_address[kept] = '\0';
    }
    if (link_state.winsock_started == 0) {
        if (platform_startup() != 0) {
            show_notice("Unable to initialize the Windows socket environment.", "ERROR");
            return -1;
        }
        link_state.winsock_started = 1;
    }
    std::uint32_t converted = 0;
    if (length >= LINK_ADDRESS_BYTES || platform_address(address, &converted) != 0) {
        show_notice("Bad server address", "ERROR");
        return -1;
    }
    link_state.socket_handle = platform_socket_open();
    if (link_state.socket_handle == PLATFORM_NO_SOCKET) {
        show_notice("Unable to create client's socket.", "ERROR");
        return -1;
    }
    if (platform_set_nodelay(link_state.socket_handle) != 0) {
        show_notice("Unable to set socket option to TCP_NODELAY", "ERROR");
        return fail_attempt();
    }
    platform_set_nonblocking(link_state.socket_handle, 1);
    platform_connect_start(link_state.socket_handle, converted, INSTRUMENT_PORT);
    const int made = platform_wait_connected(link_state.socket_handle, link_timeout_milliseconds());
    platform_set_nonblocking(link_state.socket_handle, 0);
    if (made >= 1) {
        link_state.connected = 1;
        return 0;
    }
    char text[NOTICE_TEXT_BYTES];
    std::snprintf(text, sizeof text, "Unable to make connection to IP:%s", address);
    show_notice(text, "TIMEOUT");
    return fail_attempt();
}

int link_disconnect() {
    if (link_state.connected != 1) {
        return -1;
    }
    platform_close(link_state.socket_handle);
    link_state.socket_handle = PLATFORM_NO_SOCKET;
    link_state.connected = 0;
    return 0;
}

int link_reconnect() {
    if (link_state.connected != 1) {
        return -1;
    }
    link_disconnect();
    link_connect(link_state.server_address);
    return 0;
}
