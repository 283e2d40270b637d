// Loaded into a program under test with LD_PRELOAD, it makes system calls
// fail on request, so a test can see what the program does when the system
// lets it down:
//   ZELQUIP_FAIL_POLL            every poll() fails as when out of memory
//   ZELQUIP_FAIL_FSYNC           every fsync() fails with an I/O error
//   ZELQUIP_FAIL_THREADS_AFTER=N every thread made after the first N fails
//   ZELQUIP_FAIL_LOOKUP          every getaddrinfo() finds no such name
//   ZELQUIP_HANG_LOOKUP          every getaddrinfo() but of localhost (which the
//                                hosts file answers) waits a minute, then
//                                fails, as with a resolver that does not answer
//   ZELQUIP_FAIL_SOCKET          every socket() fails, as when out of descriptors
//   ZELQUIP_FAIL_CONNECT         every connect() fails at once with no route
//                                to the host, as in a network namespace
//                                without one; nothing is sent
#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int poll(pollfd* entries, nfds_t count, int timeout_milliseconds) {
    static const auto next = real<int (*)(pollfd*, nfds_t, int)>("poll");
    if (std::getenv("ZELQUIP_FAIL_POLL") != nullptr) {
        errno = ENOMEM;
        return -1;
    }
    return next(entries, count, timeout_milliseconds);
}

extern "C" int fsync(int fd) {
    static const auto next = real<int (*)(int)>("fsync");
    if (std::getenv("ZELQUIP_FAIL_FSYNC") != nullptr) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = real<create_function>("pthread_create");
    static std::atomic<long> made{0};
    if (const char* after = std::getenv("ZELQUIP_FAIL_THREADS_AFTER")) {
        if (made.fetch_add(1) >= std::atol(after)) {
            return EAGAIN;
        }
    }
    return next(thread, attributes, start, argument);
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    static const auto next = real<int (*)(int, const sockaddr*, socklen_t)>("connect");
    if (std::getenv("ZELQUIP_FAIL_CONNECT") != nullptr) {
        errno = ENETUNREACH;
        return -1;
    }
    return next(fd, address, length);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    using lookup_function = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto next = real<lookup_function>("getaddrinfo");
    if (std::getenv("ZELQUIP_FAIL_LOOKUP") != nullptr) {
        return EAI_NONAME;
    }
    if (std::getenv("ZELQUIP_HANG_LOOKUP") != nullptr &&
        (node == nullptr || std::strcmp(node, "localhost") != 0)) {
        // And then no lookup at all: no query may leave the machine, even
        // from a process that outlives the minute.
        sleep(60);
        return EAI_AGAIN;
    }
    return next(node, service, hints, result);
}

extern "C" int socket(int domain, int type, int protocol) {
    static const auto next = real<int (*)(int, int, int)>("socket");
    if (std::getenv("ZELQUIP_FAIL_SOCKET") != nullptr) {
        errno = EMFILE;
        return -1;
    }
    return next(domain, type, protocol);
}
