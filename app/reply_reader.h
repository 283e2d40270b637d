// Reading one reply from the instrument link and writing it out: verbatim,
// or with its IEEE 488.2 block framing taken off, within a size limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/link.h"
#include "output.h"

namespace console {

struct reply_settings {
    bool block = false;                      // take the block framing off
    std::optional<std::uint64_t> max_bytes;  // fail a longer reply
    bool show_progress = false;              // the meter on standard error
};

/// Reads one reply from the open connection into `output`, `chunk_size` bytes at a
/// time through `chunk`, and flushes it. True when all of it was written.
/// False with the reason in `error`, or with `error` empty when the link has
/// shown its notice.
bool read_reply(link_record* link, const reply_settings& settings, reply_output& output,
                char* chunk, int chunk_size, std::string* error);

/// Reads one reply of at most `most_bytes` into `text`; as read_reply.
bool read_short_reply(link_record* link, std::size_t most_bytes, std::string* text, char* chunk,
                      int chunk_size, std::string* error);

}  // namespace console
