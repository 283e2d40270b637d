// Opening, closing and reopening a connection, and the failures that every
// operation leaves in its record.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "link.h"
#include "link_internal.h"
#include "net/host_port.h"
#include "notice.h"
#include "platform.h"

namespace {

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
// that is not a number; "scope.lab." (fully qualified) as "scope.lab". (The system's lookup takes
// "127.1", "0x7f.0.0.1" and the like as IPv4 addresses, which no user means: those are refused.)
bool is_host_name(std::string_view host) {
    // A fully qualified name may end in its root's dot.
    if (host.size() > 1 && host.back() == '.') {
        host.remove_suffix(1);
    }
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
                      : found == PLATFORM_LOOKUP_BUSY
                          ? "No answer looking up host: %s (earlier lookups are still unanswered)"
                          : "Unable to look up host: %s",
                      wanted.host);
        return link_fail(link,
                         found == PLATFORM_UNKNOWN_HOST || found == PLATFORM_LOOKUP_FAILED
                             ? link_failure::unknown_host
                             : link_failure::lookup_timeout,
                         text);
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
    const bool started = platform_connect_start(link->socket_handle, &endpoint) == 0;
    const int made = started
                         ? platform_wait_connected(link->socket_handle, milliseconds_left(deadline),
                                                   link->refusal_ends_wait)
                         : -1;
    link->last_attempt = made == 0                  ? link_attempt::no_answer
                         : made == PLATFORM_REFUSED ? link_attempt::refused
                                                    : link_attempt::unreachable;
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

// Set when the program is loaded, with no code run at its start.
constinit link_record link_state = link_state_initial();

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
    const link_failure_facts& facts = link_facts(failure);
    const char* shown = text != nullptr ? text : (facts.text != nullptr ? facts.text : "");
    link->failure = failure;
    std::snprintf(link->failure_text, sizeof link->failure_text, "%s", shown);
    if (link->show_notices != 0 && facts.caption[0] != '\0') {
        show_notice(shown, facts.caption);
    }
    return -1;
}

void link_reopen_or_close(link_record* link) {
    if (link->reopen_after_read_failure != 0) {
        link_reconnect(link);
    } else {
        link_disconnect(link);
    }
}

int link_fail_read(link_record* link, link_failure failure, const char* text) {
    // A wait that a cancel request ended is no fault of the instrument's:
    // the connection is out of step all the same, and is closed.
    if (link_take_cancel(link)) {
        link_disconnect(link);
        return link_fail(link, link_failure::cancelled);
    }
    link_reopen_or_close(link);
    return link_fail(link, failure, text);
}

bool link_take_cancel(link_record* link) {
    return link->canceller != nullptr && link->canceller->requested.exchange(0) != 0;
}

void link_publish_socket(link_record* link) {
    link_canceller* const canceller = link->canceller;
    if (canceller == nullptr) {
        return;
    }
    // Never held for long, and never by a signal handler: a request that
    // finds it held leaves the shutdown to this side.
    while (canceller->busy.exchange(1) != 0) {
    }
    canceller->socket.store(link->socket_handle);
    canceller->busy.store(0);
    // A request made while the socket changed hands ends the new one's waits.
    if (link->socket_handle != PLATFORM_NO_SOCKET && canceller->requested.load() != 0) {
        platform_shutdown(link->socket_handle);
    }
}

void link_cancel_request(link_canceller* canceller) {
    if (canceller == nullptr) {
        return;
    }
    // A signal handler may call this between a system call and the look at
    // its errno.
    const int saved_errno = errno;
    canceller->requested.store(1);
    // Where the socket is changing hands just now (on this thread, as like
    // as not, under a signal handler), the side that changes it shuts the new
    // one down.
    if (canceller->busy.exchange(1) == 0) {
        const std::intptr_t socket = canceller->socket.load();
        if (socket != PLATFORM_NO_SOCKET) {
            platform_shutdown(socket);
        }
        canceller->busy.store(0);
    }
    errno = saved_errno;
}

const char* link_failure_text(const link_record* link) {
    return link != nullptr ? link->failure_text : "";
}

const char* link_failure_caption(link_failure failure) { return link_facts(failure).caption; }

void link_failure_description(const link_record* link, char* out, std::size_t size) {
    if (size == 0) {
        return;
    }
    const char* const described = link != nullptr ? link_facts(link->failure).description : "";
    if (link != nullptr && link->failure == link_failure::no_connection) {
        // The notice names the address; the words say what became of it.
        const link_attempt how = link->last_attempt;
        char why[64] = "";
        if (how == link_attempt::no_answer) {
            std::snprintf(why, sizeof why, " (no answer within %g s)", link->timeout_seconds);
        } else if (how != link_attempt::none) {
            std::snprintf(why, sizeof why, " (%s)",
                          how == link_attempt::refused ? "refused" : "unreachable");
        }
        std::snprintf(out, size, "%s%s", link->failure_text, why);
    } else if (described == nullptr) {
        std::snprintf(out, size, "%s", link->failure_text);
    } else {
        std::snprintf(out, size, described, link->timeout_seconds);
    }
}

namespace {

// Saves `address` in the record, cut to fit (a text that does not fit is
// too long to be an address, and is turned away), and reads what it names.
// -1 with the failure recorded when it names nothing.
int take_address(link_record* link, const char* address, target* wanted) {
    link->failure = link_failure::none;
    link->failure_text[0] = '\0';
    if (address == nullptr) {
        address = "";
    }
    const std::size_t length = strnlen(address, LINK_ADDRESS_BYTES);
    if (address != link->server_address) {
        const std::size_t kept = length < LINK_ADDRESS_BYTES ? length : LINK_ADDRESS_BYTES - 1;
        std::memcpy(link->server_address, address, kept);
        link->server_address[kept] = '\0';
    }
    if (length >= LINK_ADDRESS_BYTES || !read_target(link, address, wanted)) {
        return link_fail(link, link_failure::bad_address);
    }
    return 0;
}

}  // namespace

int link_set_address(link_record* link, const char* address) {
    if (link == nullptr) {
        return -1;
    }
    if (link->connected == 1) {
        return link_fail(link, link_failure::already_open);
    }
    target wanted;
    if (take_address(link, address, &wanted) != 0) {
        return -1;
    }
    // An address written as numbers is read now (a name is looked up only
    // when the connection is made).
    if (wanted.numeric_only) {
        platform_endpoint endpoint;
        int count = 0;
        if (platform_look_up(wanted.host, wanted.port, 1, 0, &endpoint, 1, &count, nullptr) != 0 ||
            count == 0 || is_no_instruments_address(endpoint.text)) {
            return link_fail(link, link_failure::bad_address);
        }
    }
    return 0;
}

int link_connect(link_record* link, const char* address) {
    if (link == nullptr) {
        return -1;  // no record to keep the failure in
    }
    if (link->connected == 1) {
        return link_fail(link, link_failure::already_open);
    }
    // The sockets environment comes first, so that a failure to start it is
    // told before anything about the address.
    const char* const given = address != nullptr ? address : "";
    if (link->winsock_started == 0) {
        link->failure = link_failure::none;
        if (given != link->server_address) {
            std::snprintf(link->server_address, sizeof link->server_address, "%s", given);
        }
        if (platform_startup() != 0) {
            return link_fail(link, link_failure::startup);
        }
        link->winsock_started = 1;
    }
    target wanted;
    if (take_address(link, given, &wanted) != 0) {
        return -1;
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
    std::snprintf(text, sizeof text, "Unable to make connection to IP:%s", given);
    return link_fail(link, link_failure::no_connection, text);
}

int link_disconnect(link_record* link) {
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
    link->reply_under_way = 0;
    link->failure = link_failure::none;
    return 0;
}

int link_reconnect(link_record* link) {
    if (link == nullptr) {
        return -1;
    }
    if (link->connected != 1) {
        return link_fail(link, link_failure::not_open);
    }
    link_disconnect(link);
    link_connect(link, link->server_address);
    return 0;
}
