/*
 * Writes blocks and takes a byte stream apart into messages. The appenders lay out headers through
 * make_header, and message() is one block with the end flag. decoder::feed keeps a partly read
 * header, the bytes left in the current block and the message gathered so far between calls, so
 * input may be split at any byte. Once feed records a failure it takes no more bytes, and every
 * later call returns that failure.
 */
#include "wire.h"

#include <algorithm>

namespace wire {

void append_header(std::string& out, std::uint32_t length, std::uint8_t flags) {
    const header made = make_header_with_flags(length, flags);
    out.append(reinterpret_cast<const char*>(&made), HEADER_BYTES);
}

void append_block(std::string& out, std::string_view data, bool end) {
    const header made = make_header(static_cast<std::uint32_t>(data.size()), end);
    out.append(reinterpret_cast<const char*>(&made), HEADER_BYTES);
    out.append(data);
}

std::string message(std::string_view data) {
    std::string out;
    append_block(out, data, true);
    return out;
}

decoder::status decoder::feed(const char* data, std::size_t length,
                              std::vector<std::string>& messages) {
    std::size_t at = 0;
    while (failed_ == status::ok && at < length) {
        if (!in_block_) {
            // Takes only what completes the 8-byte header: with 3 header bytes held and 10
            // arriving, it takes 5.
            const std::size_t take = std::min(HEADER_BYTES - header_have_, length - at);
            std::copy_n(data + at, take, header_ + header_have_);
            header_have_ += take;
            at += take;
            if (header_have_ < HEADER_BYTES) {
                break;
            }
            header_have_ = 0;
            ++blocks_seen_;
            if ((header_[0] & FLAG_DATA) == 0) {
                failed_ = status::no_data_flag;
                break;
            }
            block_left_ = length_of(header_);
            // Checked before any data of the block is stored, and it counts the earlier blocks of
            // the message: with a limit of 1,048,576, 1,048,000 already held and a block of 1,000,
            // it fails.
            if (message_.size() + block_left_ > most_) {
                failed_ = status::too_long;
                break;
            }
            block_ends_message_ = (header_[0] & FLAG_END) != 0;
            in_block_ = true;
        }
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(block_left_, length - at));
        message_.append(data + at, take);
        at += take;
        block_left_ -= take;
        // A zero-length block gets here at once and, with the end flag, completes a message, which
        // can be empty.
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

std::string describe(const decoder& stream, decoder::status status) {
    switch (status) {
        case decoder::status::ok:
            return "ok";
        case decoder::status::no_data_flag:
            return "block header without the data flag";
        case decoder::status::too_long: {
            const std::size_t most = stream.most_message_bytes();
            // A limit of 1,048,576 reads "1 MiB"; 1,000,000 reads "1000000 bytes".
            return "message longer than " + (most % (1 << 20) == 0
                                                 ? std::to_string(most >> 20) + " MiB"
                                                 : std::to_string(most) + " bytes");
        }
    }
    return "unknown framing status";
}

}  // namespace wire
