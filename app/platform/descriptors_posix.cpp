// Descriptor limits on POSIX systems.
#include <dirent.h>
#include <sys/resource.h>

#include "descriptors.h"

namespace app_platform {

int socket_budget() {
    // Descriptors this process keeps for itself beside its sockets.
    constexpr long reserve = 16;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit cannot be the soft one: try a large value.
        if (raised.rlim_cur == RLIM_INFINITY) {
            raised.rlim_cur = 1 << 20;
        }
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    long open_now = 0;
    if (DIR* listing = opendir("/dev/fd")) {
        while (const dirent* entry = readdir(listing)) {
            open_now += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(listing);
    }
    const long most =
        limit.rlim_cur == RLIM_INFINITY ? (1L << 20) : static_cast<long>(limit.rlim_cur);
    const long budget = most - open_now - reserve;
    return budget < 1 ? 1 : (budget > (1L << 20) ? (1 << 20) : static_cast<int>(budget));
}

}  // namespace app_platform
