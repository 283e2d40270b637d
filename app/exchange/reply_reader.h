// Reading one reply from the instrument link and writing it out: verbatim,
// or with its IEEE 488.2 block framing taken off, within a size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/waveform/plot.h"
#include "app/waveform/samples.h"
#include "link/link.h"
#include "link/reply_buffer.h"
#include "output.h"
#include "recorder.h"
#include "session.h"

namespace exchange {

/// A reply read as an IEEE 488.2 block of samples: their values written as
/// text lines, gathered for a plot, or both.
struct sample_settings {
    samples::sample_type type;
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
    recorder* record = nullptr;                // the reply as it came, recorded too
};

/// Reads one reply from the session's open connection into `output`, and
/// flushes it; with samples, the lines of their values (or none). True when all of it was written.
/// False with the reason in `error`, or with `error` empty when the failure is the session's (shown
/// by the link as its notice, or kept for the caller to tell).
bool read_reply(instrument_session& instrument, const reply_settings& settings,
                reply_output& output, std::string* error);

/// Writes a reply already kept into `output` as read_reply would have
/// written it while it arrived (its samples, with `settings.samples`). An
/// interrupt gives it up: false with `error` empty.
bool write_kept_reply(std::string_view reply, const reply_settings& settings, reply_output& output,
                      std::string* error);

/// Why a kept reply stopped ("reply is longer than 4096 bytes"), or empty.
std::string stop_reason(const reply_buffer& reply);

/// Reads one reply of at most `most_bytes` into `text`; as read_reply.
bool read_short_reply(instrument_session& instrument, std::size_t most_bytes, std::string* text,
                      std::string* error);

}  // namespace exchange
