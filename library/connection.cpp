// A connection's own work: opening, sending, the read paths (a reply into
// its own buffer straight from the connection, its next bytes into the
// caller's buffer) and the words of its failures.
#include "connection.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "link/reply_buffer.h"

namespace zq_internal {

int result_of(link_failure failure) { return static_cast<int>(link_facts(failure).result); }

bool good_timeout(double seconds) {
    return std::isfinite(seconds) && seconds > 0 && seconds <= MOST_SECONDS;
}

int called_from_sink(zq_connection* c) {
    return c->fail(ZQ_BAD_ARGUMENT, "called from inside a sink of a read on the same connection");
}

}  // namespace zq_internal

using zq_internal::result_of;

int zq_connection::fail(int result, const char* why) {
    error = why;
    return result;
}

int zq_connection::failed(std::size_t received, bool under_way) {
    char words[LINK_FAILURE_TEXT_BYTES + 128];
    if (link.failure == link_failure::bad_header) {
        std::snprintf(words, sizeof words,
                      "a block header no instrument sends (flags 0x%02x%s, length %lu%s): "
                      "the connection was out of step",
                      link.bad_header_flags,
                      (link.bad_header_flags & BLOCK_DATA) == 0 ? ", no data flag" : "",
                      static_cast<unsigned long>(link.bad_header_length),
                      link.bad_header_length > 0x7fffffffU ? ", past 2 GiB" : "");
    } else if (link.failure == link_failure::read_timeout && received > 0) {
        // Between two of the reply's blocks: it began, then stopped.
        std::snprintf(words, sizeof words, "the reply stopped after %zu bytes for %g s", received,
                      link.timeout_seconds);
    } else if (link.failure == link_failure::read_timeout && under_way) {
        std::snprintf(words, sizeof words, "the reply stopped part way for %g s",
                      link.timeout_seconds);
    } else {
        link_failure_description(&link, words, sizeof words);
        const std::size_t used = std::strlen(words);
        if (received > 0 && used + 1 < sizeof words) {
            std::snprintf(words + used, sizeof words - used, " (after %zu bytes of the reply)",
                          received);
        }
    }
    // A read that timed out before its reply began leaves the
    // connection open: that reply is still owed.
    owed = link.failure == link_failure::read_timeout && link.connected == 1;
    return fail(result_of(link.failure), words);
}

int zq_connection::succeeded() {
    error.clear();
    return ZQ_OK;
}

int zq_connection::ensure_open() {
    if (link.connected == 1) {
        return ZQ_OK;
    }
    return link_connect(&link, link.server_address) == 0 ? ZQ_OK : failed();
}

int zq_connection::write(const void* data, std::size_t length) {
    if ((data == nullptr && length > 0) || length > 0x7fffffff) {
        return fail(ZQ_BAD_ARGUMENT, "no data, or more than 2 GiB of it");
    }
    // The rest of a reply read in part goes first, and replies no
    // command asked for (a stray one, or one that came after its wait
    // was given up), so that none of it is taken for the reply to this
    // message. Where such a reply does not come whole, or the
    // instrument closed the connection, it is closed, and opened again
    // below; a cancel ends here.
    int dropped = 0;
    if (link.connected == 1 && link_drop_unasked(&link, &dropped) != 0 &&
        link.failure == link_failure::cancelled) {
        return failed();
    }
    if (std::exchange(owed, false) && dropped == 0 && link.connected == 1) {
        // The reply to an earlier query (one no read took, or one a read
        // gave up on) has not come: it would come after this message and
        // be taken for its reply.
        link_disconnect(&link);
    }
    if (const int opened = ensure_open(); opened != ZQ_OK) {
        return opened;
    }
    const char* bytes = data != nullptr ? static_cast<const char*>(data) : "";
    if (link_send(&link, bytes, static_cast<int>(length), 1) != 0) {
        // Part of the message may be out: the connection is out of step.
        const int result = failed();
        if (link.connected == 1) {
            link_disconnect(&link);
        }
        return result;
    }
    // A query (a message with a question mark) owes a reply until a read
    // takes some of it.
    owed = std::memchr(bytes, '?', length) != nullptr;
    return succeeded();
}

int zq_connection::read_into(void* buffer, std::size_t capacity, std::size_t* length) {
    const bool under_way = link.reply_under_way != 0;
    const int status = link_read_some(&link, static_cast<char*>(buffer), capacity, length);
    if (status < 0) {
        const std::size_t came = *length;
        *length = 0;
        return failed(came, under_way);
    }
    owed = false;
    succeeded();
    return status == 1 ? ZQ_MORE : ZQ_OK;
}

int zq_connection::send_command(const char* command) {
    std::string message(command);
    if (message.empty() || message.back() != '\n') {
        message += '\n';
    }
    return write(message.data(), message.size());
}

int zq_connection::read(void** reply, size_t* length, size_t max_bytes) {
    reply_buffer read(max_bytes);
    const bool under_way = link.reply_under_way != 0;
    std::size_t received = 0;  // of a reply that failed part way
    // A header that announces more than the limit fails as it comes,
    // not after a wait for data that would be refused.
    link.most_reply_bytes = static_cast<long long>(max_bytes);
    // Straight from the connection into the reply's own buffer, which
    // grows as the block that starts the reply announces it.
    int status = 1;
    while (status == 1) {
        std::size_t room = 0;
        char* const place = read.room(&room);
        if (place == nullptr) {
            break;
        }
        std::size_t got = 0;
        status = link_read_some(&link, place, room, &got);
        if (status < 0) {
            received = read.size() + got;
        } else if (!read.filled(got)) {
            break;
        }
    }
    link.most_reply_bytes = 0;
    if (status == 1) {
        // A cap stopped the reply part way: the rest is not read, so
        // the connection is out of step.
        link_disconnect(&link);
        return read.stopped() == reply_buffer::limit::bytes
                   ? fail(ZQ_TOO_LONG, "the reply is longer than the limit")
                   : fail(ZQ_NO_MEMORY, "no memory for the reply");
    }
    if (status != 0) {
        return failed(received, under_way);
    }
    char* const given = read.release(length);
    if (given == nullptr) {
        return fail(ZQ_NO_MEMORY, "no memory for the reply");
    }
    *reply = given;
    owed = false;
    return succeeded();
}
