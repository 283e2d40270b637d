/*
 * Wraps a link reply sink with a whole-reply deadline: each piece passes to the wrapped sink only
 * while the time elapsed stays within the first-byte timeout plus the time its bytes so far earn
 * at the floor pace. Once late, take returns -1 and the deadline stays passed for words() to
 * report.
 */
#include "reply_deadline.h"

#include <cstdio>

namespace web {

reply_deadline::reply_deadline(double timeout_seconds, link_reply_sink sink, void* context)
    : started_(std::chrono::steady_clock::now()),
      timeout_seconds_(timeout_seconds),
      sink_(sink),
      context_(context) {}

int reply_deadline::take(void* self, const char* data, int length) {
    auto* const deadline = static_cast<reply_deadline*>(self);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - deadline->started_)
            .count();
    // With a 2 s timeout and 131072 bytes already passed on, allowed is 2 + 131072 / 65536 = 4 s.
    const double allowed =
        deadline->timeout_seconds_ + static_cast<double>(deadline->bytes_) / LEAST_BYTES_PER_SECOND;
    if (elapsed > allowed) {
        deadline->passed_ = true;
        return -1;
    }
    // The piece is counted before the sink sees it, so it also counts if the sink refuses it.
    deadline->bytes_ += static_cast<std::size_t>(length);
    return deadline->sink_(deadline->context_, data, length);
}

std::string reply_deadline::words() const {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the reply stopped after %zu bytes: slower than %.0f KiB/s after its first %g s",
                  bytes_, LEAST_BYTES_PER_SECOND / 1024, timeout_seconds_);
    return text;
}

}  // namespace web
