// How an address with a port is written, read alike by the link, the
// simulator and the tests: "host", "host:port", "192.0.2.10:18610",
// "2001:db8::5" (an IPv6 address has no port unless it is in brackets),
// "[2001:db8::5]:18610" and "[fe80::1%eth0]:18610" (a link-local address
// with its zone). No system header: nothing here touches a socket.
#pragma once

#include <cstdint>
#include <string_view>

namespace net {

/// What an address text names.
struct host_port {
    std::string_view host;      // a name, or an IPv4 or IPv6 address
    std::uint16_t port = 0;     // as given; the default where none is
    bool must_be_ipv6 = false;  // in brackets, or with colons in it
};

/// Reads a port: decimal digits, 1 to 65535, leading zeros or not.
inline bool read_port(std::string_view text, std::uint16_t* port) {
    if (text.empty()) {
        return false;
    }
    unsigned long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) {
            return false;
        }
    }
    if (value == 0 || value > 65535) {
        return false;
    }
    *port = static_cast<std::uint16_t>(value);
    return true;
}

/// Reads an IPv6 zone written as a number ("12" of "fe80::1%12"): an
/// interface's index, 1 to 4294967295.
inline bool read_zone_number(std::string_view zone, std::uint32_t* index) {
    if (zone.empty()) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : zone) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffu) {
            return false;
        }
    }
    *index = static_cast<std::uint32_t>(value);
    return value != 0;
}

/// Splits `text` into its host and port (`default_port` where it gives
/// none). False when it is written as no such address: "[::1", "[x]y",
/// "host:", "host:0", "host:65536", an empty host.
inline bool split_host_port(std::string_view text, std::uint16_t default_port, host_port* read) {
    read->host = text;
    read->port = default_port;
    read->must_be_ipv6 = false;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        read->host = text.substr(1, close - 1);
        read->must_be_ipv6 = true;
        const std::string_view rest = text.substr(close + 1);
        if (read->host.find(':') == std::string_view::npos ||
            (!rest.empty() && (rest[0] != ':' || !read_port(rest.substr(1), &read->port)))) {
            return false;
        }
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        if (text.find(':', colon + 1) != std::string_view::npos) {
            read->must_be_ipv6 = true;
        } else {
            read->host = text.substr(0, colon);
            if (!read_port(text.substr(colon + 1), &read->port)) {
                return false;
            }
        }
    }
    return !read->host.empty();
}

}  // namespace net
