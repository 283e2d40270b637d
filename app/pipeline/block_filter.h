// Takes the IEEE 488.2 block framing off a reply as it streams past:
// "#", a digit n from 1 to 9, n digits of length, the bytes, an optional
// line feed; or "#0", the bytes up to the end of the message, whose last line
// feed ends the block and is not part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/ieee_block.h"

namespace pipeline {

class block_filter {
public:
    /// Receives the block's own bytes. Returns false to stop.
    using emit_function = bool (*)(void* context, const char* data, std::size_t length);

    block_filter(emit_function emit, void* context) : emit_(emit), context_(context) {}

    /// Takes the next piece of the reply. False when the reply is not such a
    /// block (see error()) or the receiver stopped.
    bool feed(const char* data, std::size_t length);

    /// Called at the end of the message. False when the block was cut short
    /// or never began.
    bool finish();

    /// Why feed or finish failed, for a message ("reply is not ...").
    const std::string& error() const { return error_; }

    /// The length the block announced, once known (0 for "#0" or before).
    std::uint64_t announced() const { return announced_; }

private:
    enum class stage { header, data, after_data, to_end, failed };

    bool fail(std::string why);
    // One step each: bytes of the header (how many were taken); data (how
    // much of it was taken); a byte after the data; "#0" data.
    std::size_t take_header(const char* data, std::size_t length);
    std::size_t take_data(const char* data, std::size_t length);
    void take_after_data(char c);
    void take_to_end(const char* data, std::size_t length);

    emit_function emit_;
    void* context_;
    stage stage_ = stage::header;
    char header_[ieee_block::MOST_HEADER_BYTES] = {};
    std::size_t header_bytes_ = 0;
    std::uint64_t announced_ = 0;
    std::uint64_t left_ = 0;
    bool line_feed_held_ = false;  // "#0": a line feed that may be the last byte
    bool line_feed_seen_ = false;  // definite: the optional closing line feed
    std::string error_;
};

}  // namespace pipeline
