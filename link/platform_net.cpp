// What the two real platforms take alike from the sockets layer: name
// lookups, sockets of either family, and starting a connection.
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/net.h"
#include "platform.h"

namespace {

net::endpoint endpoint_of(const platform_endpoint* target) {
    net::endpoint made;
    std::memcpy(made.bytes, target->bytes, sizeof made.bytes);
    made.length = target->length;
    made.family = target->family;
    return made;
}

}  // namespace

int platform_look_up(const char* host, std::uint16_t port, int numeric_only,
                     int timeout_milliseconds, platform_endpoint* found, int most, int* count,
                     const std::atomic<int>* cancelled) {
    *count = 0;
    std::vector<net::endpoint> addresses;
    if (numeric_only != 0) {
        net::endpoint numeric;
        if (!net::numeric_endpoint(host, port, &numeric)) {
            return PLATFORM_UNKNOWN_HOST;
        }
        addresses.push_back(numeric);
    } else {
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
    for (const net::endpoint& each : addresses) {
        if (*count >= most) {
            break;
        }
        platform_endpoint& made = found[(*count)++];
        std::memcpy(made.bytes, each.bytes, sizeof made.bytes);
        made.length = each.length;
        made.family = each.family;
        std::snprintf(made.text, sizeof made.text, "%s", net::address_text(each).c_str());
    }
    return 0;
}

platform_socket platform_socket_open(const platform_endpoint* target) {
    return net::open_stream(endpoint_of(target));
}

int platform_connect_start(platform_socket socket, const platform_endpoint* target) {
    return net::connect_begin(socket, endpoint_of(target)) ? 0 : -1;
}

void platform_shutdown(platform_socket socket) { net::shutdown_both(socket); }
