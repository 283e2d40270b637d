// Reading one reply from the instrument link and writing it out: verbatim,
// or with its IEEE 488.2 block framing taken off, within a size limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "link/link.h"
#include "output.h"
#include "session.h"

namespace console {

struct reply_settings {
    bool block = false;                      // take the block framing off
    std::optional<std::uint64_t> max_bytes;  // fail a longer reply
    bool show_progress = false;              // the meter on standard error
};

/// Reads one reply from the session's open connection into `output`, and
/// flushes it. True when all of it was written. False with the reason in
/// `error`, or with `error` empty when the failure is the session's (shown
/// by the link as its notice, or kept for the caller to tell).
bool read_reply(instrument_session& instrument, const reply_settings& settings,
                reply_output& output, std::string* error);

/// A sink for link_read_stream that keeps a reply of at most `most_bytes`,
/// taking at most `most_seconds` in all (0: no limit); it stops the read at
/// the first piece past either.
class reply_collector {
public:
    explicit reply_collector(std::size_t most_bytes, double most_seconds = 0);

    /// The sink; its context is the collector.
    static int take(void* self, const char* data, int length);

    enum class limit { none, bytes, seconds };

    /// Which limit stopped the read, if one did.
    limit stopped() const { return stopped_; }
    /// The same as a message ("reply is longer than 4096 bytes"), or empty.
    std::string stop_reason() const;

    std::string& text() { return text_; }

private:
    std::size_t most_bytes_;
    double most_seconds_;
    std::chrono::steady_clock::time_point started_;
    std::string text_;
    limit stopped_ = limit::none;
};

/// Reads one reply of at most `most_bytes` into `text`; as read_reply.
bool read_short_reply(instrument_session& instrument, std::size_t most_bytes, std::string* text,
                      std::string* error);

}  // namespace console
