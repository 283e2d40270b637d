// Descriptor limits on Windows.
#include "descriptors.h"

namespace app_platform {

int socket_budget() {
    // Windows sockets are handles, with no per-process limit worth the name.
    return 1 << 20;
}

}  // namespace app_platform
