// What each platform's sockets file shares with net_common.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net.h"

struct sockaddr;

namespace net {

/// An endpoint made from a system address of either family.
endpoint endpoint_of(const sockaddr* address, std::size_t length);

/// The system's address of an endpoint.
const sockaddr* as_address(const endpoint& target);

/// The index of the interface an IPv6 zone names ("eth0", or a number);
/// 0 for none.
std::uint32_t zone_index(const std::string& zone);

/// How the system's name lookup ended, from its status.
lookup_result lookup_result_of(int status);

}  // namespace net
