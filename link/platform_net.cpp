// The link's real platform: the sockets layer (net/), the one seam to the
// operating system, whose files per platform keep what differs (the clock,
// how each wait is bounded and how a shutdown ends it).
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/net.h"
#include "platform.h"

// Fills `found` from a numeric parse or a system lookup, then copies at most `most` addresses in
// the order given, each with its text form.
int platform_look_up(const char* host, std::uint16_t port, int numeric_only,
                     int timeout_milliseconds, platform_endpoint* found, int most, int* count,
                     const std::atomic<int>* cancelled) {
    *count = 0;
    std::vector<net::endpoint> addresses;
    // Numeric-only mode never waits. Text that is no address reads as an unknown host.
    if (numeric_only != 0) {
        net::endpoint numeric;
        if (!net::numeric_endpoint(host, port, &numeric)) {
            return PLATFORM_UNKNOWN_HOST;
        }
        addresses.push_back(numeric);
    } else {
        // Each lookup outcome maps onto one platform result. The limit and `cancelled` pass
        // straight through.
        switch (net::look_up(host, port, timeout_milliseconds, &addresses, cancelled)) {
            case net::lookup_result::found:
                break;
            case net::lookup_result::unknown:
                return PLATFORM_UNKNOWN_HOST;
            case net::lookup_result::timed_out:
                return PLATFORM_LOOKUP_TIMEOUT;
            case net::lookup_result::failed:
                return PLATFORM_LOOKUP_FAILED;
            case net::lookup_result::busy:
                return PLATFORM_LOOKUP_BUSY;
        }
    }
    // Addresses past `most` are dropped. With most = 0, nothing is copied, yet the result is 0.
    for (const net::endpoint& each : addresses) {
        if (*count >= most) {
            break;
        }
        platform_endpoint& made = found[(*count)++];
        made.address = each;
        // snprintf cuts text longer than the 64-byte field and ends it with a null.
        std::snprintf(made.text, sizeof made.text, "%s", net::address_text(each).c_str());
    }
    return 0;
}

platform_socket platform_socket_open(const platform_endpoint* target) {
    return net::open_stream(target->address);
}

int platform_connect_start(platform_socket socket, const platform_endpoint* target) {
    return net::connect_begin(socket, target->address) ? 0 : -1;
}

// The startup's reason text is discarded, so callers see only 0 or -1.
int platform_startup() {
    std::string ignored;
    return net::startup(&ignored) ? 0 : -1;
}

int platform_address(const char* text, std::uint32_t* address_network_order) {
    std::uint32_t parsed = 0;
    // The all-ones address is refused even where net::parse_ipv4 accepts it.
    if (!net::parse_ipv4(text, &parsed) || parsed == 0xffffffffu) {
        return -1;
    }
    *address_network_order = parsed;
    return 0;
}

int platform_set_nodelay(platform_socket socket) { return net::set_nodelay(socket) ? 0 : -1; }

void platform_set_nonblocking(platform_socket socket, int on) {
    net::set_nonblocking(socket, on != 0);
}

long long platform_milliseconds() { return net::milliseconds(); }

int platform_wait_connected(platform_socket socket, int timeout_milliseconds, int watch_errors) {
    const int made = net::wait_connected(socket, timeout_milliseconds, watch_errors != 0);
    // Only the refusal code is translated. Every other result passes through as
    // net::wait_connected gave it.
    return made == net::REFUSED ? PLATFORM_REFUSED : made;
}

int platform_wait_readable(platform_socket socket, int timeout_milliseconds) {
    return net::wait_readable(socket, timeout_milliseconds);
}

namespace {

// A transfer's result as the link's: bytes, or why there are none.
long transferred(long result) {
    // Counts, and 0 for an orderly close, pass through unchanged, which matches PLATFORM_CLOSED
    // being 0.
    return result == net::TIMED_OUT ? PLATFORM_TIMEOUT
           : result == net::FAILED  ? PLATFORM_FAILED
                                    : result;
}

}  // namespace

long platform_send(platform_socket socket, const void* data, std::size_t length,
                   int timeout_milliseconds) {
    return transferred(net::send_within(socket, data, length, timeout_milliseconds));
}

int platform_set_receive_limit(platform_socket socket, int timeout_milliseconds) {
    return net::set_receive_limit(socket, timeout_milliseconds) ? 0 : -1;
}

long platform_receive(platform_socket socket, void* place, std::size_t length,
                      int timeout_milliseconds) {
    // 0, a close in order, is PLATFORM_CLOSED.
    return transferred(net::receive_within(socket, place, length, timeout_milliseconds));
}

void platform_shutdown(platform_socket socket) { net::end_waits(socket); }

void platform_close(platform_socket socket) { net::close_client(socket); }
