// Many connections at once: the descriptors they may hold.
#pragma once

namespace app_platform {

/// Raises the limit on open descriptors as far as it goes, and gives how
/// many sockets may be open at once beside what is open now (at least 1).
int socket_budget();

}  // namespace app_platform
