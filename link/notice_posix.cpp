// Notices on POSIX systems: one line on standard error per notice.
#include <cstdio>

#include "platform.h"

void platform_show_notice(const char* text, const char* caption) {
    // The text goes out unchanged: one that ends in a line feed leaves an
    // empty line after it.
    std::fprintf(stderr, "zelquip: %s: %s\n", caption, text);
    std::fflush(stderr);
}
