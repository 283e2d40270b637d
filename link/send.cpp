// Sending a command to the instrument as one framed block.
#include <cstring>

#include "link.h"
#include "link_internal.h"
#include "platform.h"

namespace {

// A block this small goes out with its header in one send call: scripts of
// thousands of short commands pay one system call per command, not two.
constexpr int ONE_CALL_DATA_BYTES = 4096 - static_cast<int>(sizeof(block_header));

// A send that failed: its failure, or where a cancel request ended it,
// `cancelled`. A send that was cancelled or ran out of time may have left
// part of the block out, so the connection is closed.
int fail_send(link_record* link, link_failure failure, long result) {
    if (link_take_cancel(link)) {
        link_disconnect(link);
        return link_fail(link, link_failure::cancelled);
    }
    if (result == PLATFORM_TIMEOUT) {
        link_disconnect(link);
        return link_fail(link, link_failure::send_timeout, link_facts(failure).text);
    }
    return link_fail(link, failure);
}

// One send within the record's limit: the bytes taken, PLATFORM_FAILED or
// PLATFORM_TIMEOUT.
long send_within_limit(link_record* link, const void* data, std::size_t length) {
    return platform_send(link->socket_handle, data, length, link_timeout_milliseconds(link));
}

}  // namespace

int link_send(link_record* link, const char* data, int length, int end_flag) {
    if (link == nullptr) {
        return -1;
    }
    if (link->connected != 1) {
        return link_fail(link, link_failure::not_open);
    }
    if (data == nullptr || length < 0) {
        return link_fail(link, link_failure::bad_argument);
    }
    if (link_take_cancel(link)) {
        link_disconnect(link);
        return link_fail(link, link_failure::cancelled);
    }
    link->failure = link_failure::none;
    // Kept for the read-timeout notice, which then names this command: a
    // long one by its first 8,191 bytes, not by the command before it.
    const std::size_t most = static_cast<std::size_t>(length) < LINK_COMMAND_BYTES - 1
                                 ? static_cast<std::size_t>(length)
                                 : LINK_COMMAND_BYTES - 1;
    const std::size_t kept = strnlen(data, most);
    std::memcpy(link->last_command, data, kept);
    link->last_command[kept] = '\0';
    const block_header header =
        wire::make_header(static_cast<std::uint32_t>(length), end_flag != 0);
    if (link->trace != nullptr) {
        link->trace(link->trace_context, 1, header.flags, length, data,
                    length < TRACE_BYTES ? length : TRACE_BYTES);
    }
    int sent = 0;
    if (length <= ONE_CALL_DATA_BYTES) {
        char wire[sizeof header + ONE_CALL_DATA_BYTES];
        std::memcpy(wire, &header, sizeof header);
        std::memcpy(wire + sizeof header, data, static_cast<std::size_t>(length));
        const long taken =
            send_within_limit(link, wire, sizeof header + static_cast<std::size_t>(length));
        // A send that did not take the whole header failed on the header, as
        // a separate send of the header would have.
        if (taken < static_cast<long>(sizeof header)) {
            return fail_send(link, link_failure::send_header, taken);
        }
        sent = static_cast<int>(taken - static_cast<long>(sizeof header));
        if (sent == length) {
            return 0;
        }
    } else if (const long taken = send_within_limit(link, &header, sizeof header);
               taken != sizeof header) {
        return fail_send(link, link_failure::send_header, taken);
    }
    do {
        const long taken =
            send_within_limit(link, data + sent, static_cast<std::size_t>(length - sent));
        if (taken < 0 || (taken == 0 && sent < length)) {
            return fail_send(link, link_failure::send_data, taken);
        }
        sent += static_cast<int>(taken);
    } while (sent < length);
    return 0;
}
