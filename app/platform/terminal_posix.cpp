// The terminal and the standard streams on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "terminal.h"

namespace app_platform {

void show_notice(const char* text, const char* caption) {
    // The text goes out unchanged: one that ends in a line feed leaves an
    // empty line after it.
    std::fprintf(stderr, "zelquip: %s: %s\n", caption, text);
    std::fflush(stderr);
}

bool is_terminal(int stream) { return stream >= 0 && stream <= 2 && isatty(stream) == 1; }

int terminal_columns(int otherwise) {
    winsize size{};
    if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
        size.ws_col > 0) {
        return size.ws_col;
    }
    return otherwise;
}

void use_utf8_output() {}

void set_binary_output() {}

bool open_standard_streams() {
    // One look at all three: a descriptor that is not open comes back
    // marked invalid.
    pollfd streams[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (poll(streams, 3, 0) < 0) {
        return false;
    }
    for (int stream = 0; stream <= 2; ++stream) {
        if ((streams[stream].revents & POLLNVAL) != 0) {
            // The lowest free descriptor: this stream's own.
            const int null = open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
            if (null != stream) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace app_platform
