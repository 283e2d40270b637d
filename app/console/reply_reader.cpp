/*
 * Moves a reply, read from the instrument session or already held in memory, into a reply_output
 * one piece at a time. reply_writer is the sink for each piece: it counts bytes against
 * --max-bytes, passes the raw piece to the recorder, then writes it unchanged or hands it to a
 * block_filter that removes the block framing and, when samples are asked for, decodes them into
 * number lines, a plot or both. progress_meter draws a line on standard error during long
 * transfers; finish and abandon both clear it. read_short_reply keeps a bounded reply in a
 * reply_buffer instead, and stop_reason explains why the buffer stopped.
 */
#include "reply_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/platform/interrupts.h"
#include "block_filter.h"
#include "link/link.h"

namespace console {

namespace {

// The meter appears only after 1 MiB has arrived and redraws at most five times a second.
constexpr std::uint64_t PROGRESS_FROM_BYTES = 1024 * 1024;
constexpr double PROGRESS_EVERY_SECONDS = 0.2;

std::string human_bytes(double bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Divides by 1024 until the value is under 1024 or the unit reaches TiB: 8388608 gives "8.0
    // MiB", and 512 gives "512 B" with no decimal.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// The one-line meter for long transfers, on standard error.
class progress_meter {
public:
    explicit progress_meter(bool allowed) : allowed_(allowed) {}

    void start() {
        started_ = std::chrono::steady_clock::now();
        last_drawn_ = started_;
    }

    // `expected` is the length the block announced, or 0 when it is not known, in which case no
    // percentage is shown; 4 MiB of 8 MiB shows "50%".
    void update(std::uint64_t bytes, std::uint64_t expected) {
        if (!allowed_ || bytes < PROGRESS_FROM_BYTES) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - last_drawn_).count() < PROGRESS_EVERY_SECONDS) {
            return;
        }
        last_drawn_ = now;
        const double seconds = std::chrono::duration<double>(now - started_).count();
        std::string line = human_bytes(static_cast<double>(bytes)) + "  " +
                           human_bytes(seconds > 0 ? static_cast<double>(bytes) / seconds : 0) +
                           "/s";
        if (expected > 0) {
            line += "  " + std::to_string(bytes * 100 / expected) + "%";
        }
        // The carriage return goes back to the start of the line, and padding to 40 columns covers
        // a longer earlier line.
        std::fprintf(stderr, "\r%-40s", line.c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    void clear() {
        if (shown_) {
            // Blanks the 40 columns and returns to the start of the line, so the next message
            // starts clean.
            std::fprintf(stderr, "\r%-40s\r", "");
            std::fflush(stderr);
            shown_ = false;
        }
    }

private:
    bool allowed_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_drawn_;
};

// Writes each piece of a reply out, verbatim or with its block framing taken
// off, within --max-bytes, drawing the meter as it goes.
class reply_writer {
public:
    // There are three modes: with samples the filter calls take_samples, with --block it calls
    // write_out, and otherwise there is no filter and pieces are written unchanged.
    reply_writer(const reply_settings& settings, reply_output& output)
        : output_(output),
          max_bytes_(settings.max_bytes),
          progress_(settings.show_progress),
          samples_(settings.samples),
          record_(settings.record) {
        if (samples_ != nullptr) {
            filter_.emplace(take_samples, this);
            decoder_.emplace(samples_->type);
            lines_.emplace(samples_->scale, samples_->csv);
            if (samples_->numbers && samples_->header) {
                // The header goes into the pending text first, so it is written before any number.
                text_ = lines_->header();
            }
        } else if (settings.block) {
            filter_.emplace(write_out, this);
        }
        progress_.start();
    }

    static int take_verbatim(void* self, const char* data, int length) {
        return static_cast<reply_writer*>(self)->take(data, length, false);
    }

    static int take_unframed(void* self, const char* data, int length) {
        return static_cast<reply_writer*>(self)->take(data, length, true);
    }

    // The sink is chosen once; whenever a filter exists, every piece passes through it.
    link_reply_sink sink() const { return filter_ ? take_unframed : take_verbatim; }

    /// After the whole reply: false with the reason when its framing was bad
    /// (or its samples were not whole).
    bool finish(std::string* error) {
        // The meter is cleared before anything else, so any message that follows begins on a clean
        // line.
        progress_.clear();
        if (filter_ && !filter_->finish()) {
            *error = filter_->error();
            return false;
        }
        // Bytes still held by the decoder mean the data ended partway through a sample.
        if (decoder_ && decoder_->held() != 0) {
            *error = waveform::whole_samples_problem(data_bytes_, samples_->type);
            return false;
        }
        // An at_least of 0 writes whatever text is still pending.
        return !decoder_ || write_text(0, error);
    }

    void abandon() { progress_.clear(); }

    const std::string& stop_reason() const { return stop_reason_; }

private:
    static bool write_out(void* self, const char* data, std::size_t length) {
        auto* writer = static_cast<reply_writer*>(self);
        return writer->output_.write(data, length, &writer->stop_reason_);
    }

    // The block's data as samples: a block that announces a length that is
    // no whole number of them is refused before any value is written.
    static bool take_samples(void* self, const char* data, std::size_t length) {
        auto* writer = static_cast<reply_writer*>(self);
        // A data_bytes_ of 0 marks the first data piece, so the announced length is checked once,
        // before any value is written.
        if (writer->data_bytes_ == 0) {
            const std::string problem = waveform::whole_samples_problem(
                writer->filter_->announced(), writer->samples_->type);
            if (!problem.empty()) {
                writer->stop_reason_ = problem;
                return false;
            }
        }
        writer->data_bytes_ += length;
        const sample_settings& samples = *writer->samples_;
        // With no numbers wanted, the decoder hands over whole runs of samples for the plot.
        if (!samples.numbers) {
            // Only the plot: whole runs of samples at once.
            writer->decoder_->feed_runs(
                data, length,
                [&samples](double sample) { samples.plot->add(samples.scale.value(sample)); },
                [&samples](const unsigned char* run, std::size_t count) {
                    samples.plot->add_samples(run, count, samples.type, samples.scale);
                });
            return true;
        }
        writer->decoder_->feed(data, length, [writer, &samples](double sample) {
            writer->lines_->add(sample, writer->text_);
            if (samples.plot != nullptr) {
                samples.plot->add(samples.scale.value(sample));
            }
        });
        // Pending text is written once it reaches 64 KiB, which bounds the memory it takes.
        return writer->write_text(TEXT_CHUNK_BYTES, &writer->stop_reason_);
    }

    // Writes the lines gathered so far once there are `at_least` bytes.
    bool write_text(std::size_t at_least, std::string* error) {
        // Even with an at_least of 0, empty text writes nothing.
        if (text_.size() < at_least || text_.empty()) {
            return true;
        }
        const bool written = output_.write(text_.data(), text_.size(), error);
        text_.clear();
        return written;
    }

    static constexpr std::size_t TEXT_CHUNK_BYTES = 64 * 1024;

    int take(const char* data, int length, bool unframed) {
        received_ += static_cast<std::uint64_t>(length);
        // The count includes the framing, since it is taken before the filter: with a limit of
        // 1000, the piece that brings the total to 1001 stops the reply.
        if (max_bytes_ && received_ > *max_bytes_) {
            stop_reason_ =
                "reply is longer than --max-bytes (" + std::to_string(*max_bytes_) + " bytes)";
            return -1;
        }
        const std::size_t size = static_cast<std::size_t>(length);
        // The recorder gets the raw bytes, framing included, before the filter or the output can
        // fail.
        if (record_ != nullptr) {
            record_->reply_piece(data, size);
        }
        if (!(unframed ? filter_->feed(data, size) : write_out(this, data, size))) {
            // write_out and take_samples set their own reasons; only a framing error found by the
            // filter itself needs one taken from it.
            if (stop_reason_.empty() && unframed) {
                stop_reason_ = filter_->error();
            }
            return -1;
        }
        // Without a filter the announced length is 0, so the meter shows no percentage.
        progress_.update(received_, filter_ ? filter_->announced() : 0);
        return 0;
    }

    reply_output& output_;
    std::optional<std::uint64_t> max_bytes_;
    std::optional<block_filter> filter_;
    progress_meter progress_;
    std::uint64_t received_ = 0;
    std::string stop_reason_;  // set when the reply's own checks stopped it
    const sample_settings* samples_;
    recorder* record_;
    std::optional<waveform::sample_decoder> decoder_;
    std::optional<waveform::number_lines> lines_;
    std::string text_;  // lines not written yet
    std::uint64_t data_bytes_ = 0;
};

}  // namespace

bool write_kept_reply(std::string_view reply, const reply_settings& settings, reply_output& output,
                      std::string* error) {
    // Pieces of 1 MiB keep the checks below between pieces, just as for a reply read from the
    // instrument.
    constexpr std::size_t PIECE_BYTES = 1 << 20;
    reply_writer writer(settings, output);
    const link_reply_sink sink = writer.sink();
    for (std::size_t at = 0; at < reply.size(); at += PIECE_BYTES) {
        // A large reply takes a while: an interrupt gives it up between
        // pieces, the caller having nothing more to say.
        if (console_platform::interrupted() != 0) {
            writer.abandon();
            error->clear();
            return false;
        }
        const std::size_t length = std::min(PIECE_BYTES, reply.size() - at);
        // Any nonzero return from the sink ends the reply, and the writer's reason is passed on.
        if (sink(&writer, reply.data() + at, static_cast<int>(length)) != 0) {
            writer.abandon();
            *error = writer.stop_reason();
            return false;
        }
    }
    // Output is flushed only after the reply's framing and samples have been checked.
    return writer.finish(error) && output.flush(error);
}

bool read_reply(instrument_session& instrument, const reply_settings& settings,
                reply_output& output, std::string* error) {
    reply_writer writer(settings, output);
    if (!instrument.read(writer.sink(), &writer)) {
        writer.abandon();
        *error = writer.stop_reason();
        return false;
    }
    if (!writer.finish(error)) {
        return false;
    }
    return output.flush(error);
}

// Turns the limit that stopped the buffer into a message; limit::none gives an empty string.
std::string stop_reason(const reply_buffer& reply) {
    switch (reply.stopped()) {
        case reply_buffer::limit::bytes:
            return "reply is longer than " + std::to_string(reply.most_bytes()) + " bytes";
        case reply_buffer::limit::seconds: {
            char text[64];
            // %g prints 2.5 as "2.5 s" and 30 as "30 s".
            std::snprintf(text, sizeof text, "reply took longer than %g s", reply.most_seconds());
            return text;
        }
        case reply_buffer::limit::memory:
            return "not enough memory to keep the reply";
        case reply_buffer::limit::none:
            break;
    }
    return {};
}

bool read_short_reply(instrument_session& instrument, std::size_t most_bytes, std::string* text,
                      std::string* error) {
    reply_buffer reply(most_bytes);
    const bool read = instrument.read(reply_buffer::take, &reply);
    // The text is kept even when the read fails, so the caller has whatever arrived before the
    // stop.
    text->assign(reply.view());
    if (!read) {
        *error = stop_reason(reply);
        return false;
    }
    return true;
}

}  // namespace console
