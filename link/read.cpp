// Reading the instrument's replies, block by block.
#include <cstdio>
#include <cstring>

#include "link.h"
#include "link_internal.h"
#include "platform.h"

namespace {

constexpr int LEAST_ROOM_BYTES = 64;  // free room needed before each data read
constexpr long MOST_PER_READ_BYTES = 2048;
// Dropping the rest of an oversized reply stops here; past it the connection
// is reopened (or closed) instead, so an instrument that never ends a message
// cannot hold the reader.
constexpr long long MOST_DROPPED_BYTES = 64LL * 1024 * 1024;

// Reads and drops `left` data bytes of the current block and then whole
// blocks until the one that ends the message, so that the next reply starts
// at a header. 0 when the message ended, -1 when a step failed.
int drop_rest_of_message(link_record* link, long long left, bool ended) {
    char scratch[MOST_PER_READ_BYTES];
    long long dropped = 0;
    for (;;) {
        while (left > 0) {
            const long got = block_read_data(
                link, scratch,
                left < MOST_PER_READ_BYTES ? static_cast<long>(left) : MOST_PER_READ_BYTES);
            if (got < 0) {
                return -1;
            }
            left -= got;
            dropped += got;
            // The bound holds for the message, one huge block included.
            if (dropped > MOST_DROPPED_BYTES && left > 0) {
                link_reopen_or_close(link);
                return 0;
            }
        }
        if (ended) {
            return 0;
        }
        if (dropped > MOST_DROPPED_BYTES) {
            link_reopen_or_close(link);
            return 0;
        }
        std::uint8_t flags = 0;
        std::int32_t length = 0;
        if (block_read_header(link, false, &flags, &length) != 0) {
            return -1;
        }
        if (length <= 0) {
            return 0;
        }
        left = length;
        ended = (flags & BLOCK_END) != 0;
    }
}

// Reads a block's `length` data bytes into `place`, where `room` bytes are
// free, in pieces of at most MOST_PER_READ_BYTES. The bytes read, or -1.
int read_block_into(link_record* link, char* place, int length, int room) {
    int got = 0;
    do {
        if (room - got < LEAST_ROOM_BYTES) {
            char text[LINK_FAILURE_TEXT_BYTES];
            std::snprintf(text, sizeof text,
                          "Read buffer needs to be adjusted, must be minimum of %d bytes",
                          LEAST_ROOM_BYTES);
            return link_fail_read(link, link_failure::buffer_needs_room, text);
        }
        const long wanted = length - got;
        const long received = block_read_data(
            link, place + got, wanted < MOST_PER_READ_BYTES ? wanted : MOST_PER_READ_BYTES);
        if (received < 0) {
            return -1;
        }
        got += static_cast<int>(received);
    } while (got < length);
    return got;
}

}  // namespace

long link_receive(link_record* link, void* place, std::size_t length) {
    const int limit = link_timeout_milliseconds(link);
    if (limit != link->receive_limit_milliseconds) {
        platform_set_receive_limit(link->socket_handle, limit);
        link->receive_limit_milliseconds = limit;
    }
    return platform_receive(link->socket_handle, place, length, limit);
}

int block_read_header(link_record* link, bool first, std::uint8_t* flags, std::int32_t* length) {
    std::uint8_t bytes[sizeof(block_header)] = {};
    std::size_t have = 0;
    while (have < sizeof bytes) {
        // The wait for the first byte is the wait for the block to start,
        // with the full limit; after it, a close or a stall in the middle of
        // the header fails the read: the bytes that make it whole will not
        // come.
        const long got = link_receive(link, bytes + have, sizeof bytes - have);
        if (got == PLATFORM_TIMEOUT && have == 0) {
            return link_fail_read(link, link_failure::read_timeout, link->last_command);
        }
        if (got <= 0) {
            const bool gone = got == PLATFORM_CLOSED || got == PLATFORM_FAILED;
            return link_fail_read(link, first && have == 0 && gone ? link_failure::closed
                                                                   : link_failure::receive_header);
        }
        have += static_cast<std::size_t>(got);
    }
    *flags = bytes[0];
    *length = static_cast<std::int32_t>((std::uint32_t{bytes[4]} << 24) |
                                        (std::uint32_t{bytes[5]} << 16) |
                                        (std::uint32_t{bytes[6]} << 8) | std::uint32_t{bytes[7]});
    return 0;
}

long block_read_data(link_record* link, char* place, long wanted) {
    const long got = link_receive(link, place, static_cast<std::size_t>(wanted));
    if (got <= 0) {
        return link_fail_read(link, link_failure::receive_data);
    }
    return got;
}

int link_read_reply(link_record* link, char* buffer, int size, int* count) {
    if (link == nullptr) {
        if (count != nullptr) {
            *count = 0;
        }
        return -1;
    }
    if (link->connected != 1) {
        return link_fail(link, link_failure::not_open);
    }
    if (count == nullptr) {
        return link_fail(link, link_failure::bad_argument);
    }
    *count = 0;
    if (buffer == nullptr || size < 0) {
        return link_fail(link, link_failure::bad_argument);
    }
    link->failure = link_failure::none;
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    int stored = 0;
    int room = size;
    for (bool first = true;; first = false) {
        std::uint8_t flags = 0;
        std::int32_t length = 0;
        if (block_read_header(link, first, &flags, &length) != 0) {
            return -1;
        }
        if (length <= 0) {
            *count = stored;
            return 0;
        }
        long long beyond_room = 0;
        if (length > room) {
            // A warning, not a failure: the buffer is filled and the read goes on.
            char text[LINK_FAILURE_TEXT_BYTES];
            std::snprintf(text, sizeof text, "Read buffer size (%d bytes) is too small", size);
            link_fail(link, link_failure::buffer_too_small, text);
            beyond_room = length - room;
            length = room;
        }
        const int got = read_block_into(link, buffer + stored, length, room);
        if (got < 0) {
            return -1;
        }
        stored += got;
        room -= got;
        const bool ended = (flags & BLOCK_END) != 0;
        if (beyond_room > 0) {
            if (drop_rest_of_message(link, beyond_room, ended) != 0) {
                return -1;
            }
            *count = stored;
            return 0;
        }
        if (ended || room <= 0) {
            *count = stored;
            return 0;
        }
    }
}
