// What a reply becomes as it streams past, in stages: the block framing
// taken off, the block's data decoded as samples, then the consumers that
// want them (an envelope for a plot, text lines of the values) or the
// bytes themselves. Every front end reads replies through it, so that the
// batch console, the interactive console's .plot and .samples and the web
// view agree on what a block of samples is and where it went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/waveform/envelope.h"
#include "app/waveform/samples.h"
#include "block_filter.h"

namespace pipeline {

/// Writes bytes somewhere; false with the reason in `why` when it could not.
using write_function = std::function<bool(const char* data, std::size_t length, std::string* why)>;

/// The block's data as samples: their values written as text lines,
/// gathered in an envelope, or both.
struct samples_stage {
    samples::sample_type type;
    waveform::value_scale scale;
    waveform::envelope* gather = nullptr;  // the values go here, where given
    bool numbers = false;                  // the values as text lines, to the pipeline's writer
    bool csv = false;                      // ... as CSV
    bool header = true;                    // ... after the CSV header line
};

class reply_pipeline {
public:
    /// A reply written out as it comes, or with its block framing taken
    /// off (`unframe`), to `write`.
    reply_pipeline(bool unframe, write_function write);
    /// A block of samples; `write` takes the text lines, where there are.
    reply_pipeline(const samples_stage& samples, write_function write = {});
    reply_pipeline(const reply_pipeline&) = delete;
    reply_pipeline& operator=(const reply_pipeline&) = delete;

    /// Takes the next piece of the reply. False when it was refused or a
    /// consumer stopped (problem() says why).
    bool feed(const char* data, std::size_t length);

    /// A link_reply_sink over feed(), its context the pipeline.
    static int take(void* self, const char* data, int length);

    /// After the whole reply: false when its framing was bad, its samples
    /// were not whole or the last text could not be written.
    bool finish();

    /// Why the reply was refused or not written, for a message.
    const std::string& problem() const { return problem_; }

private:
    static bool take_data(void* self, const char* data, std::size_t length);
    bool take_samples(const char* data, std::size_t length);
    bool write_text(std::size_t at_least);

    write_function write_;
    std::optional<block_filter> filter_;
    std::optional<samples_stage> samples_;
    std::optional<waveform::sample_decoder> decoder_;
    std::optional<waveform::number_lines> lines_;
    std::string text_;  // lines not written yet
    std::uint64_t data_bytes_ = 0;
    std::string problem_;
};

}  // namespace pipeline
