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

// An empty block without the end flag brings no data: the limit runs on
// from the first of a run of them, so that an instrument that sends nothing
// else cannot hold a read past it.
void note_empty_block(link_record* link) {
    if (link->quiet_deadline == 0) {
        link->quiet_deadline = platform_milliseconds() + link_timeout_milliseconds(link);
    }
}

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
        ended = (flags & BLOCK_END) != 0;
        if (length < 0 || (length == 0 && (ended || link->strict_headers == 0))) {
            return 0;
        }
        if (length == 0) {
            note_empty_block(link);
        } else {
            link->quiet_deadline = 0;
        }
        left = length;
    }
}

}  // namespace

long link_receive(link_record* link, void* place, std::size_t length) {
    int limit = link_timeout_milliseconds(link);
    if (link->quiet_deadline != 0) {
        const long long left = link->quiet_deadline - platform_milliseconds();
        if (left <= 0) {
            return PLATFORM_TIMEOUT;
        }
        limit = left < limit ? static_cast<int>(left) : limit;
    }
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
            if (first && link->silence_keeps_connection != 0) {
                if (link_take_cancel(link)) {
                    link_disconnect(link);
                    return link_fail(link, link_failure::cancelled);
                }
                // Nothing of the reply has come: the connection is still in
                // step, and the reply may yet come.
                return link_fail(link, link_failure::read_timeout, link->last_command);
            }
            return link_fail_read(link, link_failure::read_timeout, link->last_command);
        }
        if (got == PLATFORM_TIMEOUT) {
            // The connection is up, but the header stopped part way.
            return link_fail_read(link, link_failure::reply_stalled,
                                  link_facts(link_failure::receive_header).text);
        }
        if (got <= 0) {
            return link_fail_read(
                link, first && have == 0 ? link_failure::closed : link_failure::receive_header);
        }
        have += static_cast<std::size_t>(got);
    }
    *flags = bytes[0];
    *length = static_cast<std::int32_t>(wire::length_of(bytes));
    return 0;
}

long block_read_data(link_record* link, char* place, long wanted) {
    const long got = link_receive(link, place, static_cast<std::size_t>(wanted));
    if (got == PLATFORM_TIMEOUT) {
        // The connection is up, but the data stopped part way: a timeout,
        // not a close.
        return link_fail_read(link, link_failure::reply_stalled,
                              link_facts(link_failure::receive_data).text);
    }
    if (got <= 0) {
        return link_fail_read(link, link_failure::receive_data);
    }
    return got;
}

namespace {

// What taking a block's data ended in: the caller goes on with the next
// block, or returns `status` (0 ended, 1 paused, -1 failed).
struct block_outcome {
    bool go_on = false;
    int status = 0;
};

// Leaves the reply under way: `left` data bytes of the current block (the
// one that ends the message when `last`) for the next read to go on with.
block_outcome pause(link_record* link, long long left, bool last) {
    link->reply_under_way = 1;
    link->reply_block_left = left;
    link->reply_last_block = last ? 1 : 0;
    return {false, 1};
}

// Hands `length` data bytes of a block (all of it, or what a paused read
// left of it) to the reader, and drops what the reader does not take.
block_outcome take_block(link_record* link, block_reader& reader, std::uint8_t flags,
                         long long length, bool ended, bool traced) {
    if (reader.full()) {
        return pause(link, length, ended);
    }
    const long long take = reader.begin_block(static_cast<std::int32_t>(length));
    if (take < 0) {
        return {false, -1};
    }
    for (long long left = take; left > 0;) {
        long most = 0;
        char* const at = reader.place(left, &most);
        if (at == nullptr) {
            return {false, -1};
        }
        const long got = block_read_data(link, at, most);
        if (got < 0) {
            return {false, -1};
        }
        if (left == take && !traced && link->trace != nullptr) {
            link->trace(link->trace_context, 0, flags, static_cast<std::int32_t>(length), at,
                        got < TRACE_BYTES ? static_cast<int>(got) : TRACE_BYTES);
        }
        left -= got;
        if (!reader.took(got)) {
            // The rest of the reply is left unread: the stream is out of
            // step, so the connection ends here.
            link_disconnect(link);
            return {false, link_fail(link, link_failure::stopped)};
        }
        if (left > 0 && reader.full()) {
            return pause(link, length - (take - left), ended);
        }
    }
    if (take < length) {
        return {false, drop_rest_of_message(link, length - take, ended)};
    }
    if (ended || reader.done()) {
        return {false, 0};
    }
    return {true, 0};
}

}  // namespace

namespace {

// Reads a block's header and checks it as the record's strict_headers says.
// 0, or -1 when it did not come or is no header (recorded).
int read_checked_header(link_record* link, bool first, std::uint8_t* flags, std::int32_t* length) {
    if (block_read_header(link, first, flags, length) != 0) {
        return -1;
    }
    if (link->strict_headers != 0 && (*length < 0 || (*flags & BLOCK_DATA) == 0)) {
        // No block is longer than 2 GiB, and every block carries the data
        // flag: this is no header, and the stream is out of step.
        link->bad_header_flags = *flags;
        link->bad_header_length = static_cast<std::uint32_t>(*length);
        return link_fail_read(link, link_failure::bad_header);
    }
    return 0;
}

// Whether a reply whose headers have announced `announced` data bytes passes
// the record's limit; recorded as too_long (the connection ended) when it does.
bool too_long(link_record* link, long long announced) {
    if (link->most_reply_bytes <= 0 || announced <= link->most_reply_bytes) {
        return false;
    }
    link_fail_read(link, link_failure::too_long);
    return true;
}

int read_blocks_from(link_record* link, block_reader& reader) {
    bool first = true;
    long long announced = 0;
    if (link->reply_under_way != 0) {
        // A read left this reply part way: go on where it stopped.
        link->reply_under_way = 0;
        first = false;
        const bool ended = link->reply_last_block != 0;
        announced = link->reply_block_left;
        if (too_long(link, announced)) {
            return -1;
        }
        if (link->reply_block_left > 0) {
            const block_outcome taken =
                take_block(link, reader, BLOCK_DATA, link->reply_block_left, ended, true);
            if (!taken.go_on) {
                return taken.status;
            }
        } else if (ended) {
            return 0;
        }
    }
    for (;; first = false) {
        std::uint8_t flags = 0;
        std::int32_t length = 0;
        if (read_checked_header(link, first, &flags, &length) != 0) {
            return -1;
        }
        const bool ended = (flags & BLOCK_END) != 0;
        if (length <= 0) {
            if (length == 0 && link->trace != nullptr) {
                link->trace(link->trace_context, 0, flags, length, "", 0);
            }
            // An empty block is a piece like any other: with strict headers
            // the reply ends only at the end flag, so the rest of it is never
            // taken for the next reply.
            if (length == 0 && !ended && link->strict_headers != 0) {
                note_empty_block(link);
                continue;
            }
            return 0;
        }
        link->quiet_deadline = 0;
        announced += length;
        if (too_long(link, announced)) {
            return -1;
        }
        const block_outcome taken = take_block(link, reader, flags, length, ended, false);
        if (!taken.go_on) {
            return taken.status;
        }
    }
}

}  // namespace

int read_blocks(link_record* link, block_reader& reader) {
    link->quiet_deadline = 0;
    const int status = read_blocks_from(link, reader);
    link->quiet_deadline = 0;
    return status;
}

namespace {

// The whole reply into the caller's buffer, by the identification query's
// rules: a block larger than the room left is cut to it with a warning, and
// at least 64 bytes of room must be left before each data read.
class buffer_reader final : public block_reader {
public:
    buffer_reader(link_record* link, char* buffer, int size)
        : link_(link), buffer_(buffer), size_(size) {}

    long long begin_block(std::int32_t length) override {
        const int room = size_ - stored_;
        if (length > room) {
            // A warning, not a failure: the buffer is filled and the read goes on.
            char text[LINK_FAILURE_TEXT_BYTES];
            std::snprintf(text, sizeof text, "Read buffer size (%d bytes) is too small", size_);
            link_fail(link_, link_failure::buffer_too_small, text);
            return room < LEAST_ROOM_BYTES ? needs_room() : room;
        }
        return length;
    }

    char* place(long long left, long* most) override {
        if (size_ - stored_ < LEAST_ROOM_BYTES) {
            needs_room();
            return nullptr;
        }
        *most = left < MOST_PER_READ_BYTES ? static_cast<long>(left) : MOST_PER_READ_BYTES;
        return buffer_ + stored_;
    }

    bool took(long count) override {
        stored_ += static_cast<int>(count);
        return true;
    }

    bool done() const override { return stored_ >= size_; }

    int stored() const { return stored_; }

private:
    long long needs_room() {
        char text[LINK_FAILURE_TEXT_BYTES];
        std::snprintf(text, sizeof text,
                      "Read buffer needs to be adjusted, must be minimum of %d bytes",
                      LEAST_ROOM_BYTES);
        return link_fail_read(link_, link_failure::buffer_needs_room, text);
    }

    link_record* link_;
    char* buffer_;
    int size_;
    int stored_ = 0;
};

}  // namespace

int link_read(link_record* link, char* buffer, int size, int* count) {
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
    buffer_reader reader(link, buffer, size);
    if (read_blocks(link, reader) != 0) {
        return -1;
    }
    *count = reader.stored();
    return 0;
}

namespace {

// The reply's next bytes into the caller's buffer, pausing when it is full.
class some_reader final : public block_reader {
public:
    some_reader(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    long long begin_block(std::int32_t length) override { return length; }

    char* place(long long left, long* most) override {
        const std::size_t room = capacity_ - stored_;
        const long long fits =
            left < static_cast<long long>(room) ? left : static_cast<long long>(room);
        *most = fits < MOST_PER_READ_BYTES * 1024 ? static_cast<long>(fits)
                                                  : MOST_PER_READ_BYTES * 1024;
        return buffer_ + stored_;
    }

    bool took(long count) override {
        stored_ += static_cast<std::size_t>(count);
        return true;
    }

    bool full() const override { return stored_ >= capacity_; }

    std::size_t stored() const { return stored_; }

private:
    char* buffer_;
    std::size_t capacity_;
    std::size_t stored_ = 0;
};

}  // namespace

int link_read_some(link_record* link, char* buffer, std::size_t capacity, std::size_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (link == nullptr) {
        return -1;
    }
    if (link->connected != 1) {
        return link_fail(link, link_failure::not_open);
    }
    if (length == nullptr || (buffer == nullptr && capacity > 0)) {
        return link_fail(link, link_failure::bad_argument);
    }
    if (link_take_cancel(link)) {
        link_disconnect(link);
        return link_fail(link, link_failure::cancelled);
    }
    link->failure = link_failure::none;
    some_reader reader(buffer, capacity);
    const int status = read_blocks(link, reader);
    // On failure too: what came before it (for the words that say so).
    *length = reader.stored();
    return status;
}

int link_drop_reply(link_record* link) {
    if (link == nullptr) {
        return -1;
    }
    if (link->reply_under_way == 0 || link->connected != 1) {
        link->reply_under_way = 0;
        return 0;
    }
    link->reply_under_way = 0;
    link->quiet_deadline = 0;
    const int status =
        drop_rest_of_message(link, link->reply_block_left, link->reply_last_block != 0);
    link->quiet_deadline = 0;
    return status;
}

namespace {

// Drops one whole message whose first bytes are waiting. 0, or -1 when a
// step failed.
int drop_one_message(link_record* link) {
    std::uint8_t flags = 0;
    std::int32_t length = 0;
    if (read_checked_header(link, true, &flags, &length) != 0) {
        return -1;
    }
    const bool ended = (flags & BLOCK_END) != 0 || (length <= 0 && link->strict_headers == 0);
    if (length == 0 && !ended) {
        note_empty_block(link);
    }
    return drop_rest_of_message(link, length > 0 ? length : 0, ended);
}

}  // namespace

int link_drop_unasked(link_record* link, int* dropped) {
    if (dropped != nullptr) {
        *dropped = 0;
    }
    if (link == nullptr) {
        return -1;
    }
    if (link->connected != 1) {
        return link_fail(link, link_failure::not_open);
    }
    if (link_drop_reply(link) != 0 || link->connected != 1) {
        return -1;
    }
    // Only what has begun to arrive: nothing is waited for.
    while (platform_wait_readable(link->socket_handle, 0) == 1) {
        link->quiet_deadline = 0;
        const int status = drop_one_message(link);
        link->quiet_deadline = 0;
        if (status != 0 || link->connected != 1) {
            return -1;
        }
        if (dropped != nullptr) {
            ++*dropped;
        }
    }
    return 0;
}
