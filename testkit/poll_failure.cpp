// Loaded into a program under test with LD_PRELOAD: with ZELQUIP_FAIL_POLL
// set, every poll() fails as it would when the system is out of memory, so a
// test can see what the program does when it can no longer wait.
#include <dlfcn.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>

extern "C" int poll(pollfd* entries, nfds_t count, int timeout_milliseconds) {
    using poll_function = int (*)(pollfd*, nfds_t, int);
    static const auto real = reinterpret_cast<poll_function>(dlsym(RTLD_NEXT, "poll"));
    if (std::getenv("ZELQUIP_FAIL_POLL") != nullptr) {
        errno = ENOMEM;
        return -1;
    }
    return real(entries, count, timeout_milliseconds);
}
