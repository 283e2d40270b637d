// The instrument's side of the block framing: taking a client's byte stream
// apart into messages, and putting replies into blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr std::uint8_t FLAG_DATA = 0x80;
constexpr std::uint8_t FLAG_END = 0x01;
constexpr std::size_t HEADER_BYTES = 8;

/// Longest message a client may send; a longer one closes its connection.
constexpr std::size_t MOST_MESSAGE_BYTES = 1 << 20;

/// Appends a block header: `flags`, mark 1, reserved 0, big-endian length.
void append_header(std::string& out, std::uint8_t flags, std::uint32_t length_bytes);

/// Takes a client's stream apart into messages. Memory grows with the data
/// that arrives, never with what a length field announces.
class frame_parser {
public:
    enum class status { ok, no_data_flag, too_long };

    /// Consumes `length` bytes; each message completed by them is appended to
    /// `messages`. After a status other than ok the stream is beyond repair
    /// and the parser takes nothing more.
    status feed(const char* data, std::size_t length, std::vector<std::string>& messages);

    /// True while part of a message has arrived and the rest has not.
    bool mid_message() const { return header_have_ > 0 || in_block_ || !message_.empty(); }

    /// Blocks whose header has been read, since the start.
    std::uint64_t blocks_seen() const { return blocks_seen_; }

private:
    status failed_ = status::ok;
    std::uint8_t header_[HEADER_BYTES] = {};
    std::size_t header_have_ = 0;
    std::uint64_t block_left_ = 0;
    bool block_ends_message_ = false;
    bool in_block_ = false;
    std::string message_;
    std::uint64_t blocks_seen_ = 0;
};

/// Describes a status for a log line.
std::string_view describe(frame_parser::status status);

}  // namespace sim
