// Loaded into a program under test with LD_PRELOAD: notes every socket the
// program makes, in the file that ZELQUIP_SOCKET_SPY names, so a test can
// tell that nothing was sent anywhere.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int socket(int domain, int type, int protocol) {
    using socket_function = int (*)(int, int, int);
    static const auto real = reinterpret_cast<socket_function>(dlsym(RTLD_NEXT, "socket"));
    if (const char* path = std::getenv("ZELQUIP_SOCKET_SPY")) {
        const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const char line[] = "socket\n";
            const ssize_t written = write(fd, line, sizeof line - 1);
            (void)written;
            close(fd);
        }
    }
    return real(domain, type, protocol);
}
