// Reading replies of any length as a stream, on the same block steps as
// link_read.
#include "link.h"
#include "link_internal.h"

int link_read_stream(char* chunk, int chunk_size, link_reply_sink sink, void* context) {
    if (link_state.connected != 1 || chunk == nullptr || chunk_size <= 0 || sink == nullptr) {
        return -1;
    }
    for (;;) {
        std::uint8_t flags = 0;
        std::int32_t length = 0;
        if (block_wait_start() != 0 || block_read_header(&flags, &length) != 0) {
            return -1;
        }
        if (length < 0 || (flags & BLOCK_DATA) == 0) {
            // No block is longer than 2 GiB, and every block carries the data
            // flag: this is no header, and the stream is out of step.
            return block_fail_header();
        }
        if (length == 0 && link_trace != nullptr) {
            link_trace(0, flags, length, chunk, 0);
        }
        std::int32_t left = length;
        bool first_piece = true;
        while (left > 0) {
            const long got = block_read_data(chunk, left < chunk_size ? left : chunk_size);
            if (got < 0) {
                return -1;
            }
            if (first_piece && link_trace != nullptr) {
                link_trace(0, flags, length, chunk,
                           got < TRACE_BYTES ? static_cast<int>(got) : TRACE_BYTES);
            }
            first_piece = false;
            left -= static_cast<std::int32_t>(got);
            if (sink(context, chunk, static_cast<int>(got)) != 0) {
                return -1;
            }
        }
        if (length == 0 || (flags & BLOCK_END) != 0) {
            return 0;
        }
    }
}
