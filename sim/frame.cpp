/*
 * Writes block headers for replies and rebuilds a client's messages from blocks, each an 8-byte
 * header followed by its payload. Between calls, feed keeps a half-read header, the bytes the
 * current block still owes and the message built so far, so input may be cut anywhere. Blocks
 * without the end flag keep extending one message, and the first failure sticks.
 */
#include "frame.h"

#include <algorithm>

namespace sim {

void append_header(std::string& out, std::uint8_t flags, std::uint32_t length_bytes) {
    // A length of 300 puts 0, 0, 1, 44 in the last four bytes.
    const char header[HEADER_BYTES] = {
        static_cast<char>(flags),
        1,
        0,
        0,
        static_cast<char>(length_bytes >> 24),
        static_cast<char>(length_bytes >> 16),
        static_cast<char>(length_bytes >> 8),
        static_cast<char>(length_bytes),
    };
    out.append(header, HEADER_BYTES);
}

frame_parser::status frame_parser::feed(const char* data, std::size_t length,
                                        std::vector<std::string>& messages) {
    std::size_t at = 0;
    while (failed_ == status::ok && at < length) {
        if (!in_block_) {
            const std::size_t take = std::min(HEADER_BYTES - header_have_, length - at);
            std::copy_n(data + at, take, header_ + header_have_);
            header_have_ += take;
            at += take;
            // The input ended mid-header, and header_have_ carries the count into the next call.
            if (header_have_ < HEADER_BYTES) {
                break;
            }
            header_have_ = 0;
            ++blocks_seen_;
            if ((header_[0] & FLAG_DATA) == 0) {
                failed_ = status::no_data_flag;
                break;
            }
            block_left_ = (std::uint64_t{header_[4]} << 24) | (std::uint64_t{header_[5]} << 16) |
                          (std::uint64_t{header_[6]} << 8) | std::uint64_t{header_[7]};
            // This is checked before any payload is stored, so an announced length alone never
            // grows memory.
            if (message_.size() + block_left_ > MOST_MESSAGE_BYTES) {
                failed_ = status::too_long;
                break;
            }
            block_ends_message_ = (header_[0] & FLAG_END) != 0;
            in_block_ = true;
        }
        // A zero-length block takes nothing and ends here, so one with the end flag yields an
        // empty message.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(block_left_, length - at));
        message_.append(data + at, take);
        at += take;
        block_left_ -= take;
        if (block_left_ == 0) {
            in_block_ = false;
            if (block_ends_message_) {
                messages.push_back(std::move(message_));
                message_.clear();
            }
        }
    }
    return failed_;
}

std::string_view describe(frame_parser::status status) {
    switch (status) {
        case frame_parser::status::ok:
            return "ok";
        case frame_parser::status::no_data_flag:
            return "block header without the data flag";
        case frame_parser::status::too_long:
            return "message longer than 1 MiB";
    }
    return "unknown framing status";
}

}  // namespace sim
