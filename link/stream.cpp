// Reading replies of any length as a stream, on the same block steps as
// link_read_reply.
#include "link.h"
#include "link_internal.h"

int link_read_stream(link_record* link, char* chunk, int chunk_size, link_reply_sink sink,
                     void* context) {
    if (link == nullptr) {
        return -1;
    }
    if (link->connected != 1) {
        return link_fail(link, link_failure::not_open);
    }
    if (chunk == nullptr || chunk_size <= 0 || sink == nullptr) {
        return link_fail(link, link_failure::bad_argument);
    }
    if (link_take_cancel(link)) {
        link_close(link);
        return link_fail(link, link_failure::cancelled);
    }
    link->failure = link_failure::none;
    for (bool first = true;; first = false) {
        std::uint8_t flags = 0;
        std::int32_t length = 0;
        if (block_read_header(link, first, &flags, &length) != 0) {
            return -1;
        }
        if (length < 0 || (flags & BLOCK_DATA) == 0) {
            // No block is longer than 2 GiB, and every block carries the data
            // flag: this is no header, and the stream is out of step.
            return link_fail_read(link, link_failure::bad_header);
        }
        if (length == 0 && link->trace != nullptr) {
            link->trace(link->trace_context, 0, flags, length, chunk, 0);
        }
        std::int32_t left = length;
        bool first_piece = true;
        while (left > 0) {
            const long got = block_read_data(link, chunk, left < chunk_size ? left : chunk_size);
            if (got < 0) {
                return -1;
            }
            if (first_piece && link->trace != nullptr) {
                link->trace(link->trace_context, 0, flags, length, chunk,
                            got < TRACE_BYTES ? static_cast<int>(got) : TRACE_BYTES);
            }
            first_piece = false;
            left -= static_cast<std::int32_t>(got);
            if (sink(context, chunk, static_cast<int>(got)) != 0) {
                // The rest of the reply is left unread: the stream is out of
                // step, so the connection ends here.
                link_close(link);
                return link_fail(link, link_failure::stopped);
            }
        }
        if (length == 0 || (flags & BLOCK_END) != 0) {
            return 0;
        }
    }
}
