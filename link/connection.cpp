// Opening, closing and reopening a connection, and the failures that every
// operation leaves in its record.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "link.h"
#include "link_internal.h"
#include "net/host_port.h"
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
        case link_failure::unknown_host:
            return {nullptr, "ERROR"};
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
        case link_failure::cancelled:
            return {"the wait was cancelled", ""};
    }
    return {"", ""};
}

// Closes the socket of a failed attempt, so no attempt leaks one.
void close_attempt(link_record* link) {
    if (link->socket_handle != PLATFORM_NO_SOCKET) {
        const platform_socket closing = link->socket_handle;
        link->socket_handle = PLATFORM_NO_SOCKET;
        link_publish_socket(link);
        platform_close(closing);
    }
}

// What an address names: a host (a name, or an IPv4 or IPv6 address) and a
// port.
struct target {
    char host[LINK_ADDRESS_BYTES] = "";
    std::uint16_t port = INSTRUMENT_PORT;
    bool numeric_only = false;  // an address, never a name to look up
};

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Whether `host` is written as a name: name characters, and a last label
// that is not a number. (The system's lookup takes "127.1", "0x7f.0.0.1"
// and the like as IPv4 addresses, which no user means: those are refused.)
bool is_host_name(std::string_view host) {
    for (const char c : host) {
        if (!is_name_character(c)) {
            return false;
        }
    }
    const std::size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    bool digits = !last.empty();
    for (const char c : last) {
        digits = digits && c >= '0' && c <= '9';
    }
    const bool hex = last.size() > 1 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
    return !digits && !hex && !last.empty();
}

// Reads "host", "host:port", "192.0.2.10", "2001:db8::5" or
// "[2001:db8::5]:port"; a record that takes no host names takes a dotted
// IPv4 address alone. False when the text is written as none of these.
bool read_target(const link_record* link, const char* address, target* wanted) {
    std::string_view host = address;
    if (link->host_names == 0) {
        std::uint32_t ignored = 0;
        wanted->numeric_only = true;
        if (platform_address(address, &ignored) != 0) {
            return false;
        }
    } else {
        net::host_port read;
        if (!net::split_host_port(address, INSTRUMENT_PORT, &read)) {
            return false;
        }
        host = read.host;
        wanted->port = read.port;
        wanted->numeric_only = read.must_be_ipv6;
    }
    if (host.empty()) {
        return false;
    }
    std::memcpy(wanted->host, host.data(), host.size());
    wanted->host[host.size()] = '\0';
    std::uint32_t ignored = 0;
    if (!wanted->numeric_only) {
        wanted->numeric_only = platform_address(wanted->host, &ignored) == 0;
        return wanted->numeric_only || is_host_name(host);
    }
    return true;
}

// 0.0.0.0/8 is "this network" and :: no address at all: no instrument's,
// and a connection there may be routed off the machine or back to this one.
bool is_no_instruments_address(const char* text) {
    return std::strncmp(text, "0.", 2) == 0 || std::strcmp(text, "::") == 0 ||
           std::strncmp(text, "::ffff:0.", 9) == 0;
}

int milliseconds_left(long long deadline) {
    const long long left = deadline - platform_milliseconds();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Looks the target up within the limit: its addresses, or -1 with the
// failure recorded.
int look_up_target(link_record* link, const target& wanted, long long deadline,
                   platform_endpoint* endpoints, int* count) {
    const int found =
        platform_look_up(wanted.host, wanted.port, wanted.numeric_only ? 1 : 0,
                         milliseconds_left(deadline), endpoints, PLATFORM_MOST_ENDPOINTS, count,
                         link->canceller != nullptr ? &link->canceller->requested : nullptr);
    if (found != 0 && link_take_cancel(link)) {
        return link_fail(link, link_failure::cancelled);
    }
    if (found != 0) {
        if (wanted.numeric_only) {
            return link_fail(link, link_failure::bad_address);
        }
        char text[LINK_FAILURE_TEXT_BYTES];
        std::snprintf(text, sizeof text,
                      found == PLATFORM_UNKNOWN_HOST     ? "Unknown host: %s"
                      : found == PLATFORM_LOOKUP_TIMEOUT ? "No answer looking up host: %s"
                                                         : "Unable to look up host: %s",
                      wanted.host);
        return link_fail(link, link_failure::unknown_host, text);
    }
    int kept = 0;
    for (int i = 0; i < *count; ++i) {
        if (!is_no_instruments_address(endpoints[i].text)) {
            endpoints[kept++] = endpoints[i];
        }
    }
    *count = kept;
    return kept > 0 || !wanted.numeric_only ? 0 : link_fail(link, link_failure::bad_address);
}

// One attempt, within what is left of the limit: 1 when it is made, 0 when
// not (its socket closed), -1 when no attempt can be made (recorded).
int try_endpoint(link_record* link, const platform_endpoint& endpoint, long long deadline) {
    link->socket_handle = platform_socket_open(&endpoint);
    link->receive_limit_milliseconds = -1;
    if (link->socket_handle == PLATFORM_NO_SOCKET) {
        return link_fail(link, link_failure::no_socket);
    }
    link_publish_socket(link);
    if (platform_set_nodelay(link->socket_handle) != 0) {
        close_attempt(link);
        return link_fail(link, link_failure::no_nodelay);
    }
    platform_set_nonblocking(link->socket_handle, 1);
    // A connection that fails at once (no route, a local rule against it)
    // is no connection; only one under way is waited for.
    const int made = platform_connect_start(link->socket_handle, &endpoint) == 0
                         ? platform_wait_connected(link->socket_handle, milliseconds_left(deadline),
                                                   link->refusal_ends_wait)
                         : 0;
    platform_set_nonblocking(link->socket_handle, 0);
    if (link_take_cancel(link)) {
        close_attempt(link);
        return link_fail(link, link_failure::cancelled);
    }
    if (made >= 1) {
        link->connected = 1;
        return 1;
    }
    close_attempt(link);
    return 0;
}

}  // namespace

link_record link_state_initial() {
    link_record initial;
    initial.show_notices = 1;
    initial.reopen_after_read_failure = 1;
    initial.refusal_ends_wait = 0;
    initial.host_names = 0;
    initial.strict_headers = 0;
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
    // A wait that a cancel request ended is no fault of the instrument's:
    // the connection is out of step all the same, and is closed.
    if (link_take_cancel(link)) {
        link_close(link);
        return link_fail(link, link_failure::cancelled);
    }
    link_reopen_or_close(link);
    return link_fail(link, failure, text);
}

bool link_take_cancel(link_record* link) {
    return link->canceller != nullptr && link->canceller->requested.exchange(0) != 0;
}

void link_publish_socket(link_record* link) {
    if (link->canceller != nullptr) {
        link->canceller->socket.store(link->socket_handle);
    }
}

void link_cancel_request(link_canceller* canceller) {
    if (canceller == nullptr) {
        return;
    }
    canceller->requested.store(1);
    const std::intptr_t socket = canceller->socket.load();
    if (socket != PLATFORM_NO_SOCKET) {
        platform_shutdown(socket);
    }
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
    target wanted;
    if (length >= LINK_ADDRESS_BYTES || !read_target(link, address, &wanted)) {
        return link_fail(link, link_failure::bad_address);
    }
    if (link_take_cancel(link)) {
        return link_fail(link, link_failure::cancelled);
    }
    // One limit for the lookup and every attempt.
    const long long deadline = platform_milliseconds() + link_timeout_milliseconds(link);
    platform_endpoint endpoints[PLATFORM_MOST_ENDPOINTS];
    int count = 0;
    if (look_up_target(link, wanted, deadline, endpoints, &count) != 0) {
        return -1;
    }
    if (link_take_cancel(link)) {
        return link_fail(link, link_failure::cancelled);
    }
    for (int i = 0; i < count; ++i) {
        const int made = try_endpoint(link, endpoints[i], deadline);
        if (made != 0) {
            return made > 0 ? 0 : -1;
        }
    }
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
    const platform_socket closing = link->socket_handle;
    link->socket_handle = PLATFORM_NO_SOCKET;
    link_publish_socket(link);
    platform_close(closing);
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
