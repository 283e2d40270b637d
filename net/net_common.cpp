// What both platforms' sockets share: addresses as text and as the system's
// structures, and name lookups. The system's headers are chosen by the
// build (NET_SYSTEM_HEADER), as is the file of each platform's own.
#include NET_SYSTEM_HEADER

#include <cstring>
#include <string>
#include <vector>

#include "net/host_port.h"
#include "net/net.h"
#include "net/net_internal.h"

namespace net {

// Copies a system address into an endpoint only when its length is from 1 to the 28 bytes the
// endpoint holds; otherwise the endpoint stays empty (length 0, family 0), which callers read as
// no endpoint.
endpoint endpoint_of(const sockaddr* address, std::size_t length) {
    endpoint made;
    if (length > 0 && length <= sizeof made.bytes) {
        std::memcpy(made.bytes, address, length);
        made.length = static_cast<int>(length);
        made.family = address->sa_family;
    }
    return made;
}

// The endpoint's bytes read as the system structure; the pointer is only good while `target`
// lives.
const sockaddr* as_address(const endpoint& target) {
    return reinterpret_cast<const sockaddr*>(target.bytes);
}

bool parse_ipv4(const char* text, std::uint32_t* address_network_order) {
    in_addr parsed{};
    // inet_pton with AF_INET takes only four dotted decimal parts, so "1.2.3" or hex forms fail
    // here; s_addr is already in network order.
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) {
        return false;
    }
    *address_network_order = parsed.s_addr;
    return true;
}

std::string format_ipv4(std::uint32_t address_network_order) {
    in_addr address{};
    address.s_addr = address_network_order;
    // Zeroed, so a failed inet_ntop gives empty text rather than garbage.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool numeric_endpoint(const std::string& address, std::uint16_t port, endpoint* made) {
    sockaddr_in v4{};
    std::uint32_t parsed = 0;
    if (parse_ipv4(address.c_str(), &parsed)) {
        v4.sin_addr.s_addr = parsed;
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        *made = endpoint_of(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
        return true;
    }
    sockaddr_in6 v6{};
    // A link-local address comes with its zone: "fe80::1%eth0" or "%2".
    const std::size_t percent = address.find('%');
    // With no '%', substr(0, npos) is the whole text.
    if (inet_pton(AF_INET6, address.substr(0, percent).c_str(), &v6.sin6_addr) != 1) {
        return false;
    }
    if (percent != std::string::npos) {
        const std::string zone = address.substr(percent + 1);
        // An empty zone ("fe80::1%") or a zone that zone_index gives 0 for makes the whole text no
        // address.
        const std::uint32_t index = zone.empty() ? 0 : zone_index(zone);
        if (index == 0) {
            return false;
        }
        v6.sin6_scope_id = index;
    }
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    *made = endpoint_of(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    return true;
}

std::string address_text(const endpoint& address) {
    char text[INET6_ADDRSTRLEN] = {};
    // Any other family, an empty endpoint included, gives empty text.
    if (address.family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address.bytes, sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (address.family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address.bytes, sizeof v6);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
}

lookup_result look_up_now(const std::string& host, std::uint16_t port,
                          std::vector<endpoint>* found) {
    std::string error;
    // getaddrinfo needs the sockets environment started, on Windows above all.
    if (!startup(&error)) {
        return lookup_result::failed;
    }
    addrinfo wanted{};
    wanted.ai_family = AF_UNSPEC;
    wanted.ai_socktype = SOCK_STREAM;
    wanted.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    // The port goes in as decimal text so each address found carries it; AF_UNSPEC asks for IPv6
    // and IPv4 alike.
    const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &wanted, &list);
    if (status != 0) {
        return lookup_result_of(status);
    }
    // `found` is cleared only on success; on failure it keeps what it held.
    found->clear();
    for (const addrinfo* each = list; each != nullptr; each = each->ai_next) {
        if (each->ai_family == AF_INET || each->ai_family == AF_INET6) {
            found->push_back(
                endpoint_of(each->ai_addr, static_cast<std::size_t>(each->ai_addrlen)));
        }
    }
    freeaddrinfo(list);
    // A list holding only other families counts as unknown.
    return found->empty() ? lookup_result::unknown : lookup_result::found;
}

}  // namespace net
