// Opening, closing and reopening a connection, and the failures that every
// operation leaves in its record.
#include <cstdio>
#include <cstring>

#include "link.h"
#include "link_internal.h"
#include "notice.h"
#include "platform.h"

namespace {

struct failure_notice {
    const char* text;     // nullptr where the text carries a value
    const char* caption;  // "" where the failure raises no notice
};

failure_notice notice_of(link_failure failure) {
    switch (failure) {
        case link_failure::none:
            return {"", ""};
        case link_failure::not_open:
            return {"no connection is open", ""};
        case link_failure::already_open:
            return {"a connection is open already", ""};
        case link_failure::bad_argument:
            return {"bad argument", ""};
        case link_failure::startup:
            return {"Unable to initialize the Windows socket environment.", "ERROR"};
        case link_failure::bad_address:
            return {"Bad server address", "ERROR"};
        case link_failure::no_socket:
            return {"Unable to create client's socket.", "ERROR"};
        case link_failure::no_nodelay:
            return {"Unable to set socket option to TCP_NODELAY", "ERROR"};
        case link_failure::no_connection:
            return {nullptr, "TIMEOUT"};
        case link_failure::send_header:
            return {"Unable to send header info to the server.", "ERROR"};
        case link_failure::send_data:
            return {"Unable to send data to the server.", "ERROR"};
        case link_failure::read_timeout:
            return {nullptr, "Read timeout"};
        case link_failure::closed:
        case link_failure::receive_header:
        case link_failure::bad_header:
            return {"Unable to receive header info from the server.", "ERROR"};
        case link_failure::receive_data:
            return {"Unable to receive data from the server.", "ERROR"};
        case link_failure::buffer_too_small:
        case link_failure::buffer_needs_room:
            return {nullptr, "ERROR"};
        case link_failure::stopped:
            return {"the reader stopped the reply", ""};
    }
    return {"", ""};
}

// Closes the socket of a failed attempt, so no attempt leaks one.
void close_attempt(link_record* link) {
    if (link->socket_handle != PLATFORM_NO_SOCKET) {
        platform_close(link->socket_handle);
        link->socket_handle = PLATFORM_NO_SOCKET;
    }
}

}  // namespace

link_record link_state_initial() {
    link_record initial;
    initial.show_notices = 1;
    initial.reopen_after_read_failure = 1;
    initial.refusal_ends_wait = 0;
    return initial;
}

link_record link_state = link_state_initial();

int link_timeout_milliseconds(const link_record* link) {
    constexpr double most_seconds = 24 * 60 * 60;
    const double seconds = link->timeout_seconds;
    if (!(seconds > 0)) {
        return 0;
    }
    // Rounded up, so a limit under a millisecond still waits.
    const double milliseconds = (seconds > most_seconds ? most_seconds : seconds) * 1000;
    const int whole = static_cast<int>(milliseconds);
    return whole < milliseconds ? whole + 1 : whole;
}

int link_fail(link_record* link, link_failure failure, const char* text) {
    const failure_notice notice = notice_of(failure);
    const char* shown = text != nullptr ? text : (notice.text != nullptr ? notice.text : "");
    link->failure = failure;
    std::snprintf(link->failure_text, sizeof link->failure_text, "%s", shown);
    if (link->show_notices != 0 && notice.caption[0] != '\0') {
        show_notice(shown, notice.caption);
    }
    return -1;
}

void link_reopen_or_close(link_record* link) {
    if (link->reopen_after_read_failure != 0) {
        link_reopen(link);
    } else {
        link_close(link);
    }
}

int link_fail_read(link_record* link, link_failure failure, const char* text) {
    link_reopen_or_close(link);
    return link_fail(link, failure, text);
}

const char* link_failure_text(const link_record* link) {
    return link != nullptr ? link->failure_text : "";
}

const char* link_failure_caption(link_failure failure) { return notice_of(failure).caption; }

int link_open(link_record* link, const char* address) {
    if (link == nullptr) {
        return -1;  // no record to keep the failure in
    }
    if (link->connected == 1) {
        return link_fail(link, link_failure::already_open);
    }
    link->failure = link_failure::none;
    link->failure_text[0] = '\0';
    if (address == nullptr) {
        address = "";
    }
    // The saved text is cut to fit; a text that does not fit is too long to be
    // an address and is turned away below.
    const std::size_t length = strnlen(address, LINK_ADDRESS_BYTES);
    if (address != link->server_address) {
        const std::size_t kept = length < LINK_ADDRESS_BYTES ? length : LINK_ADDRESS_BYTES - 1;
        std::memcpy(link->server_address, address, kept);
        link->server_address[kept] = '\0';
    }
    if (link->winsock_started == 0) {
        if (platform_startup() != 0) {
            return link_fail(link, link_failure::startup);
        }
        link->winsock_started = 1;
    }
    std::uint32_t converted = 0;
    // 0.0.0.0/8 is "this network", no instrument's address: a connection
    // there may be routed off the machine.
    unsigned char first_byte = 0;
    if (length >= LINK_ADDRESS_BYTES || platform_address(address, &converted) != 0 ||
        (std::memcpy(&first_byte, &converted, 1), first_byte == 0)) {
        return link_fail(link, link_failure::bad_address);
    }
    link->socket_handle = platform_socket_open();
    link->receive_limit_milliseconds = -1;
    if (link->socket_handle == PLATFORM_NO_SOCKET) {
        return link_fail(link, link_failure::no_socket);
    }
    if (platform_set_nodelay(link->socket_handle) != 0) {
        close_attempt(link);
        return link_fail(link, link_failure::no_nodelay);
    }
    platform_set_nonblocking(link->socket_handle, 1);
    // A connection that fails at once (no route, a local rule against it)
    // is no connection; only one under way is waited for.
    const int made =
        platform_connect_start(link->socket_handle, converted, INSTRUMENT_PORT) == 0
            ? platform_wait_connected(link->socket_handle, link_timeout_milliseconds(link),
                                      link->refusal_ends_wait)
            : 0;
    platform_set_nonblocking(link->socket_handle, 0);
    if (made >= 1) {
        link->connected = 1;
        return 0;
    }
    close_attempt(link);
    char text[LINK_FAILURE_TEXT_BYTES];
    std::snprintf(text, sizeof text, "Unable to make connection to IP:%s", address);
    return link_fail(link, link_failure::no_connection, text);
}

int link_close(link_record* link) {
    if (link == nullptr) {
        return -1;
    }
    if (link->connected != 1) {
        return link_fail(link, link_failure::not_open);
    }
    platform_close(link->socket_handle);
    link->socket_handle = PLATFORM_NO_SOCKET;
    link->connected = 0;
    link->failure = link_failure::none;
    return 0;
}

int link_reopen(link_record* link) {
    if (link == nullptr) {
        return -1;
    }
    if (link->connected != 1) {
        return link_fail(link, link_failure::not_open);
    }
    link_close(link);
    link_open(link, link->server_address);
    return 0;
}
