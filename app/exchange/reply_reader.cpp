#include "reply_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/pipeline/reply_pipeline.h"
#include "app/platform/interrupts.h"
#include "link/ieee_block.h"
#include "link/link.h"

namespace exchange {

namespace {

constexpr std::uint64_t PROGRESS_FROM_BYTES = 1024 * 1024;
constexpr double PROGRESS_EVERY_SECONDS = 0.2;
// The meter's width on the terminal: what clearing it writes over.
constexpr int PROGRESS_COLUMNS = 64;

std::string human_bytes(double bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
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

    /// `expected`: the whole reply's bytes where its head announced them, or
    /// 0.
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
        const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
        std::string line = human_bytes(static_cast<double>(bytes));
        if (expected >= bytes) {
            char left[32];
            std::snprintf(left, sizeof left, "%.0f s left",
                          rate > 0 ? static_cast<double>(expected - bytes) / rate : 0.0);
            line += " of " + human_bytes(static_cast<double>(expected)) + "  " +
                    std::to_string(bytes * 100 / expected) + "%  " + human_bytes(rate) + "/s  " +
                    left;
        } else {
            line += "  " + human_bytes(rate) + "/s";
        }
        std::fprintf(stderr, "\r%-*s", PROGRESS_COLUMNS, line.c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    void clear() {
        if (shown_) {
            std::fprintf(stderr, "\r%-*s\r", PROGRESS_COLUMNS, "");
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

// Writes each piece of a reply out, verbatim or through the reply
// pipeline, within --max-bytes, recording it and drawing the meter as it
// goes.
class reply_writer {
public:
    reply_writer(const reply_settings& settings, reply_output& output)
        : max_bytes_(settings.max_bytes),
          progress_(settings.show_progress),
          record_(settings.record),
          pipeline_(settings.samples != nullptr
                        ? pipeline::reply_pipeline(stage_of(*settings.samples), writer(output))
                        : pipeline::reply_pipeline(settings.block, writer(output))) {
        progress_.start();
    }

    static int take(void* self, const char* data, int length) {
        return static_cast<reply_writer*>(self)->take(data, static_cast<std::size_t>(length));
    }

    /// After the whole reply: false with the reason when its framing was bad
    /// (or its samples were not whole).
    bool finish(std::string* error) {
        progress_.clear();
        if (!pipeline_.finish()) {
            *error = pipeline_.problem();
            return false;
        }
        return true;
    }

    void abandon() { progress_.clear(); }

    /// Why the reply's own checks, or its output, stopped it ("" for none).
    const std::string& stop_reason() const {
        return stop_reason_.empty() ? pipeline_.problem() : stop_reason_;
    }

private:
    static pipeline::samples_stage stage_of(const sample_settings& samples) {
        return {samples.type,    samples.scale, samples.plot,
                samples.numbers, samples.csv,   samples.header};
    }

    static pipeline::write_function writer(reply_output& output) {
        return [&output](const char* data, std::size_t length, std::string* why) {
            return output.write(data, length, why);
        };
    }

    int take(const char* data, std::size_t length) {
        received_ += length;
        if (max_bytes_ && received_ > *max_bytes_) {
            stop_reason_ =
                "reply is longer than --max-bytes (" + std::to_string(*max_bytes_) + " bytes)";
            return -1;
        }
        if (record_ != nullptr) {
            record_->reply_piece(data, length);
        }
        if (!pipeline_.feed(data, length)) {
            return -1;
        }
        progress_.update(received_, expected(data, length));
        return 0;
    }

    // The whole reply's bytes where it starts with the head of a block that
    // announces them: the block's header and data; else 0.
    std::uint64_t expected(const char* data, std::size_t length) {
        if (!head_done_) {
            head_.append(data, std::min(length, ieee_block::MOST_HEADER_BYTES - head_.size()));
            const ieee_block::header head = ieee_block::read_header(head_.data(), head_.size());
            head_done_ = head.is != ieee_block::header::kind::incomplete;
            if (head.is == ieee_block::header::kind::definite) {
                whole_ = head.bytes + head.announced;
            }
        }
        return whole_;
    }

    std::optional<std::uint64_t> max_bytes_;
    progress_meter progress_;
    recorder* record_;
    pipeline::reply_pipeline pipeline_;
    std::uint64_t received_ = 0;
    std::string stop_reason_;  // set when --max-bytes stopped it
    std::string head_;         // the reply's first bytes, for its block's header
    bool head_done_ = false;   // the header is read, or there is none
    std::uint64_t whole_ = 0;  // header and data, as the header announced them
};

}  // namespace

bool write_kept_reply(std::string_view reply, const reply_settings& settings, reply_output& output,
                      std::string* error) {
    constexpr std::size_t PIECE_BYTES = 1 << 20;
    reply_writer writer(settings, output);
    for (std::size_t at = 0; at < reply.size(); at += PIECE_BYTES) {
        // A large reply takes a while: an interrupt gives it up between
        // pieces, the caller having nothing more to say.
        if (app_platform::interrupted() != 0) {
            writer.abandon();
            error->clear();
            return false;
        }
        const std::size_t length = std::min(PIECE_BYTES, reply.size() - at);
        if (reply_writer::take(&writer, reply.data() + at, static_cast<int>(length)) != 0) {
            writer.abandon();
            *error = writer.stop_reason();
            return false;
        }
    }
    return writer.finish(error) && output.flush(error);
}

bool read_reply(instrument_session& instrument, const reply_settings& settings,
                reply_output& output, std::string* error) {
    reply_writer writer(settings, output);
    if (!instrument.read(reply_writer::take, &writer)) {
        writer.abandon();
        *error = writer.stop_reason();
        return false;
    }
    if (!writer.finish(error)) {
        return false;
    }
    return output.flush(error);
}

std::string stop_reason(const reply_buffer& reply) {
    switch (reply.stopped()) {
        case reply_buffer::limit::bytes:
            return "reply is longer than " + std::to_string(reply.most_bytes()) + " bytes";
        case reply_buffer::limit::seconds: {
            char text[64];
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
    text->assign(reply.view());
    if (!read) {
        *error = stop_reason(reply);
        return false;
    }
    return true;
}

}  // namespace exchange
