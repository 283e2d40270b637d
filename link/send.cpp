// Sending a command to the instrument as one framed block.
#include <cstring>

#include "link.h"
#include "link_internal.h"
#include "notice.h"

int link_send(const char* data, int length, int end_flag) {
    if (link_state.connected != 1 || data == nullptr || length < 0) {
        return -1;
    }
    // Commands that fit are kept for the read-timeout notice; a longer one
    // leaves the previous text in place.
    if (length < LINK_COMMAND_BYTES) {
        const std::size_t kept = strnlen(data, LINK_COMMAND_BYTES - 1);
        std::memcpy(link_state.last_command, data, kept);
        link_state.last_command[kept] = '\0';
    }
    const auto length_bytes = static_cast<std::uint32_t>(length);
    const block_header header = {
        static_cast<std::uint8_t>(end_flag != 0 ? (BLOCK_DATA | BLOCK_END) : BLOCK_DATA),
        1,
        {0, 0},
        {static_cast<std::uint8_t>(length_bytes >> 24),
         static_cast<std::uint8_t>(length_bytes >> 16),
         static_cast<std::uint8_t>(length_bytes >> 8), static_cast<std::uint8_t>(length_bytes)},
    };
    if (link_trace != nullptr) {
        link_trace(1, header.flags, length, data, length < TRACE_BYTES ? length : TRACE_BYTES);
    }
    if (platform_send(link_state.socket_handle, &header, sizeof header) != sizeof header) {
        show_notice("Unable to send header info to the server.", "ERROR");
        return -1;
    }
    int sent = 0;
    do {
        const long taken = platform_send(link_state.socket_handle, data + sent,
                                         static_cast<std::size_t>(length - sent));
        if (taken < 0 || (taken == 0 && sent < length)) {
            show_notice("Unable to send data to the server.", "ERROR");
            return -1;
        }
        sent += static_cast<int>(taken);
    } while (sent < length);
    return 0;
}
