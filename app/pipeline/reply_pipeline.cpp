/*
 * Routes a streamed reply to its writer, either unchanged or through a block_filter whose emit
 * function is take_data. take_data passes unframed bytes to the writer or, with a samples stage,
 * decodes them into samples that go to an envelope, to text lines buffered in text_, or both. The
 * text is written in pieces of about TEXT_PIECE_BYTES and the rest at finish. finish also refuses
 * a reply whose framing was cut short or whose data ends inside a sample.
 */
#include "reply_pipeline.h"

#include <utility>

namespace pipeline {

namespace {

// Lines of values are written in pieces of about this size.
constexpr std::size_t TEXT_PIECE_BYTES = 64 * 1024;

}  // namespace

// Without unframe there is no filter, and feed hands each piece to the writer as it is.
reply_pipeline::reply_pipeline(bool unframe, write_function write) : write_(std::move(write)) {
    if (unframe) {
        filter_.emplace(take_data, this);
    }
}

reply_pipeline::reply_pipeline(const samples_stage& samples, write_function write)
    : write_(std::move(write)), samples_(samples) {
    filter_.emplace(take_data, this);
    decoder_.emplace(samples.type);
    // Samples are always unframed. With numbers, the CSV header line (where asked for) is queued
    // in text_ before any value, to be written with the first piece or at finish.
    if (samples.numbers) {
        lines_.emplace(samples.scale, samples.csv);
        if (samples.header) {
            text_ = lines_->header();
        }
    }
}

bool reply_pipeline::feed(const char* data, std::size_t length) {
    if (!filter_) {
        return write_(data, length, &problem_);
    }
    if (!filter_->feed(data, length)) {
        // A failing writer or take_samples has already set problem_, and the filter's own error is
        // then empty, so that error is used only when nothing else was said.
        if (problem_.empty()) {
            problem_ = filter_->error();
        }
        return false;
    }
    return true;
}

// 0 to go on, -1 to stop.
int reply_pipeline::take(void* self, const char* data, int length) {
    return static_cast<reply_pipeline*>(self)->feed(data, static_cast<std::size_t>(length)) ? 0
                                                                                            : -1;
}

bool reply_pipeline::take_data(void* self, const char* data, std::size_t length) {
    auto* pipeline = static_cast<reply_pipeline*>(self);
    if (pipeline->samples_) {
        return pipeline->take_samples(data, length);
    }
    return pipeline->write_(data, length, &pipeline->problem_);
}

// A block that announces a length that is no whole number of samples is
// refused before any value is taken.
bool reply_pipeline::take_samples(const char* data, std::size_t length) {
    // Only on the first data: a definite block announcing a length that is no whole number of
    // samples, such as 3 bytes of int16, is refused before any value is taken.
    if (data_bytes_ == 0) {
        std::string wrong = samples::whole_samples_problem(filter_->announced(), samples_->type);
        if (!wrong.empty()) {
            problem_ = std::move(wrong);
            return false;
        }
    }
    data_bytes_ += length;
    const samples_stage& samples = *samples_;
    if (!lines_) {
        // Only the envelope: whole runs of samples at once.
        decoder_->feed_runs(
            data, length,
            [&samples](double sample) { samples.gather->add(samples.scale.value(sample)); },
            [&samples](const unsigned char* run, std::size_t count) {
                samples.gather->add_samples(run, count, samples.type, samples.scale);
            });
        return true;
    }
    decoder_->feed(data, length, [this, &samples](double sample) {
        lines_->add(sample, text_);
        if (samples.gather != nullptr) {
            samples.gather->add(samples.scale.value(sample));
        }
    });
    // Nothing is written until the text reaches the piece size.
    return write_text(TEXT_PIECE_BYTES);
}

bool reply_pipeline::write_text(std::size_t at_least) {
    // at_least 0, from finish, writes whatever is left; empty text never reaches the writer.
    if (text_.size() < at_least || text_.empty()) {
        return true;
    }
    const bool written = write_(text_.data(), text_.size(), &problem_);
    // The text is dropped even when the write fails; the false result then stops the reply.
    text_.clear();
    return written;
}

bool reply_pipeline::finish() {
    if (filter_ && !filter_->finish()) {
        // The filter's reason replaces any earlier one.
        problem_ = filter_->error();
        return false;
    }
    // Bytes still held by the decoder are an unfinished sample, as when "#0" data holds 3 bytes of
    // int16; the reason counts all the data bytes.
    if (decoder_ && decoder_->held() != 0) {
        problem_ = samples::whole_samples_problem(data_bytes_, samples_->type);
        return false;
    }
    // Without text lines there is nothing left to write.
    return !lines_ || write_text(0);
}

}  // namespace pipeline
