// Reading one reply from the instrument link and writing it out: verbatim,
// or with its IEEE 488.2 block framing taken off, within a size limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/waveform/plot.h"
#include "app/waveform/samples.h"
#include "link/link.h"
#include "output.h"
#include "session.h"

namespace console {

/// A reply read as an IEEE 488.2 block of samples: their values written as
/// text lines, gathered for a plot, or both.
struct sample_settings {
    waveform::sample_type type;
    waveform::value_scale scale;
    bool csv = false;
    bool header = true;                  // the CSV header line first
    bool numbers = true;                 // write the values out
    waveform::envelope* plot = nullptr;  // gather the values here
};

struct reply_settings {
    bool block = false;                        // take the block framing off
    std::optional<std::uint64_t> max_bytes;    // fail a longer reply
    bool show_progress = false;                // the meter on standard error
    const sample_settings* samples = nullptr;  // the block's data as samples
    std::string* copy = nullptr;               // the reply as it came, kept here too
};

/// Reads one reply from the session's open connection into `output`, and
/// flushes it; with samples, the lines of their values (or none). True when all of it was written.
/// False with the reason in `error`, or with `error` empty when the failure is the session's (shown
/// by the link as its notice, or kept for the caller to tell).
bool read_reply(instrument_session& instrument, const reply_settings& settings,
                reply_output& output, std::string* error);

/// The bytes of a reply kept whole, in one buffer that never holds more
/// than the limit it is given: grown where it can be in place (the system
/// allocator remaps a large buffer rather than copying it), so that keeping
/// a reply never takes twice its size.
class kept_bytes {
public:
    kept_bytes() = default;
    ~kept_bytes();
    kept_bytes(kept_bytes&& other) noexcept;
    kept_bytes& operator=(kept_bytes&& other) noexcept;
    kept_bytes(const kept_bytes&) = delete;
    kept_bytes& operator=(const kept_bytes&) = delete;

    /// Adds `length` bytes, with room made for `expected` in all where that
    /// is more; the buffer is never made larger than `most`. False when the
    /// bytes would pass `most`, or memory ran out.
    bool append(const char* data, std::size_t length, std::size_t expected, std::size_t most);

    std::string_view view() const { return {data_, size_}; }
    std::size_t capacity() const { return capacity_; }
    /// Lets the memory go.
    void clear();

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

/// Writes a reply already kept into `output` as read_reply would have
/// written it while it arrived (its samples, with `settings.samples`).
bool write_kept_reply(std::string_view reply, const reply_settings& settings, reply_output& output,
                      std::string* error);

/// A sink for link_read_stream that keeps a reply of at most `most_bytes`,
/// taking at most `most_seconds` in all (0: no limit); it stops the read at
/// the first piece past either. A reply that starts as an IEEE 488.2 block
/// gets room for the length the block announces at once.
class reply_collector {
public:
    explicit reply_collector(std::size_t most_bytes, double most_seconds = 0);

    /// The sink; its context is the collector.
    static int take(void* self, const char* data, int length);

    enum class limit { none, bytes, seconds, memory };

    /// Which limit stopped the read, if one did.
    limit stopped() const { return stopped_; }
    /// The same as a message ("reply is longer than 4096 bytes"), or empty.
    std::string stop_reason() const;

    kept_bytes& bytes() { return bytes_; }

private:
    std::size_t most_bytes_;
    double most_seconds_;
    std::chrono::steady_clock::time_point started_;
    kept_bytes bytes_;
    std::size_t expected_ = 0;
    bool first_piece_ = true;
    limit stopped_ = limit::none;
};

/// Reads one reply of at most `most_bytes` into `text`; as read_reply.
bool read_short_reply(instrument_session& instrument, std::size_t most_bytes, std::string* text,
                      std::string* error);

}  // namespace console
