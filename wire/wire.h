// The framing on the wire, both ways: every message is one or more blocks,
// each an 8-byte header (flags, a mark, two reserved bytes, the big-endian
// length of its data) and then its data; the last block of a message has
// the end flag. Encoding and decoding only: no I/O, so the link, the
// simulator, the tests and the benchmarks all frame alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

constexpr std::uint8_t FLAG_DATA = 0x80;  // always set: the block carries data
constexpr std::uint8_t FLAG_END = 0x01;   // set on the block that ends a message
constexpr std::size_t HEADER_BYTES = 8;

/// A block's header exactly as it lies on the wire.
struct header {
    std::uint8_t flags;            // FLAG_DATA, plus FLAG_END on a message's last block
    std::uint8_t mark;             // 1 when sent; not examined when read
    std::uint8_t reserved[2];      // 0 when sent; not examined when read
    std::uint8_t block_length[4];  // data bytes that follow, big-endian
};
static_assert(sizeof(header) == HEADER_BYTES, "the header is 8 bytes on the wire");

/// The header of a block of `length` data bytes, ending the message or not.
inline header make_header(std::uint32_t length, bool end) {
    return {static_cast<std::uint8_t>(end ? (FLAG_DATA | FLAG_END) : FLAG_DATA),
            1,
            {0, 0},
            {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)}};
}

/// The same with flags of one's own (a test's header without the data flag).
inline header make_header_with_flags(std::uint32_t length, std::uint8_t flags) {
    header made = make_header(length, false);
    made.flags = flags;
    return made;
}

/// The length field of a header as its 32 bits say it, unsigned.
inline std::uint32_t length_of(const std::uint8_t bytes[HEADER_BYTES]) {
    return (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
           (std::uint32_t{bytes[6]} << 8) | std::uint32_t{bytes[7]};
}

/// Appends a header: of a block of `length` data bytes with `flags`.
void append_header(std::string& out, std::uint32_t length, std::uint8_t flags);

/// Appends a header and then `data` as one block.
void append_block(std::string& out, std::string_view data, bool end);

/// A whole message of `data` as one block.
std::string message(std::string_view data);

/// Takes a byte stream apart into messages, as its bytes come in pieces of
/// any size. Memory grows with the data that arrives, never with what a
/// length field announces.
class decoder {
public:
    enum class status { ok, no_data_flag, too_long };

    /// `most_message_bytes`: a longer message is a fault of the stream.
    explicit decoder(std::size_t most_message_bytes) : most_(most_message_bytes) {}

    /// Consumes `length` bytes; each message completed by them is appended
    /// to `messages`. After a status other than ok the stream is beyond
    /// repair and the decoder takes nothing more.
    status feed(const char* data, std::size_t length, std::vector<std::string>& messages);

    /// True while part of a message has arrived and the rest has not.
    bool mid_message() const { return header_have_ > 0 || in_block_ || !message_.empty(); }

    /// Blocks whose header has been read, since the start.
    std::uint64_t blocks_seen() const { return blocks_seen_; }

    std::size_t most_message_bytes() const { return most_; }

private:
    std::size_t most_;
    status failed_ = status::ok;
    std::uint8_t header_[HEADER_BYTES] = {};
    std::size_t header_have_ = 0;
    std::uint64_t block_left_ = 0;
    bool block_ends_message_ = false;
    bool in_block_ = false;
    std::string message_;
    std::uint64_t blocks_seen_ = 0;
};

/// Describes a status for a log line ("message longer than 1 MiB").
std::string describe(const decoder& stream, decoder::status status);

}  // namespace wire
