// zelquip: asks a networked oscilloscope who it is.
#include <cstdio>
#include <cstring>

#include "link/link.h"

namespace {

constexpr int REPLY_BYTES = 512;

// Sends the identification query and prints the reply. 0 after a printed
// reply, 1 when any step failed (its notice has been shown).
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
    // buffer has none, so the print stops at the buffer's end.
    std::printf("Scope's reply: %.*s\n", REPLY_BYTES, reply_buffer);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("\nEXAMPLE: zelquip 192.0.2.10\n");
        return 0;
    }
    return identify(argv[1]);
}
