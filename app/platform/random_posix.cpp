// Random bytes on POSIX systems: getrandom() where there is one, else
// /dev/urandom.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/random.h>
#endif

#include "random.h"

namespace app_platform {

bool random_bytes(void* place, std::size_t count) {
    auto* at = static_cast<std::uint8_t*>(place);
#if defined(__linux__)
    while (count > 0) {
        const ssize_t got = getrandom(at, count, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // no getrandom(): the device below
        }
        at += got;
        count -= static_cast<std::size_t>(got);
    }
    if (count == 0) {
        return true;
    }
#endif
    const int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (device < 0) {
        return false;
    }
    while (count > 0) {
        const ssize_t got = read(device, at, count);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            close(device);
            return false;
        }
        at += got;
        count -= static_cast<std::size_t>(got);
    }
    close(device);
    return true;
}

}  // namespace app_platform
