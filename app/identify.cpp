#include "identify.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/link.h"

namespace {
constexpr int REPLY_BYTES = 512;
}

int identify(const char* address) {
    if (link_connect(address) != 0) {
        return 1;
    }
    if (link_send("*idn?\n", 6, 1) != 0) {
        link_disconnect();
        return 1;
    }
    char reply_buffer[REPLY_BYTES];
    int reply_length = 0;
    if (link_read(reply_buffer, REPLY_BYTES, &reply_length) != 0) {
        link_disconnect();
        return 1;
    }
    if (link_disconnect() != 0) {
        return 1;
    }
    // The reply is text up to its first zero byte; one that fills the whole
    // buffer has none, so the print stops at the buffer's end. A buffer of
    // the program's own spares the stream's look at what standard output is.
    static char line[1024];
    std::setvbuf(stdout, line, _IOFBF, sizeof line);
    if (std::printf("Scope's reply: %.*s\n", REPLY_BYTES, reply_buffer) < 0 ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "zelquip: cannot write standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
