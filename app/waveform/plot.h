// A waveform as a picture: an SVG file, or Unicode braille cells on a
// terminal. Both draw from an envelope, the least and greatest value of the
// samples that fall in each column, taken in as the samples stream past: a
// plot costs the same memory for ten samples and for a billion, and a glitch
// one sample wide still shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "samples.h"

namespace waveform {

class envelope {
public:
    /// Keeps between `resolution` and twice as many spans: enough for a
    /// plot of up to `resolution` columns.
    explicit envelope(std::size_t resolution = 2048) : resolution_(resolution) {}

    /// Takes the next value, in order.
    void add(double value);

    /// Takes the values of `count` samples stored as `type` at `data`, as
    /// `scale` makes them, at the speed of memory for the common types.
    void add_samples(const unsigned char* data, std::size_t count, const sample_type& type,
                     const value_scale& scale);

    std::uint64_t count() const { return count_; }
    /// The least and the greatest value; the least is above the greatest
    /// while there is none (NaN is none).
    double least() const { return least_; }
    double greatest() const { return greatest_; }

    struct column {
        bool any = false;  // whether any sample falls in it
        double least = 0;
        double greatest = 0;
    };

    /// The values in `width` columns, each holding the samples whose index
    /// falls in its share of the whole.
    std::vector<column> columns(std::size_t width) const;

private:
    struct span {
        double least;
        double greatest;
    };
    // The span the next sample goes in, made (after halving the spans when
    // there are too many) where the last one is whole.
    span& open_span();
    // Counts `count` samples into the last span, with their values' range.
    void take_range(std::uint64_t count, double least, double greatest);
    std::size_t resolution_;
    std::vector<span> spans_;
    std::uint64_t per_span_ = 1;  // samples in each span but perhaps the last
    std::uint64_t in_last_ = 0;   // samples in the last span so far
    std::uint64_t count_ = 0;
    double least_ = std::numeric_limits<double>::infinity();
    double greatest_ = -std::numeric_limits<double>::infinity();
};

/// What a plot says besides its trace.
struct plot_labels {
    std::string title;   // as the user gave it: escaped where it is drawn
    value_scale scale;   // the x axis: time with an x increment, else the index
    std::string x_name;  // "time (s)" or "sample"
    std::string y_name;  // "value"
};

/// The labels for a plot of `scale`'s values, titled `title`.
plot_labels labels_for(const value_scale& scale, std::string title);

/// An SVG picture of the envelope: axes with round-numbered ticks, their
/// names, the title and the trace.
std::string svg_plot(const envelope& values, const plot_labels& labels);

/// The envelope in braille cells (2 by 4 dots each), `width` characters
/// wide in all, `rows` high, the range of the values beside it and their
/// number under it; lines end in "\n".
std::string terminal_plot(const envelope& values, const plot_labels& labels, int width,
                          int rows = 12);

/// Round numbers between `low` and `high`, about `wanted` of them.
std::vector<double> round_ticks(double low, double high, int wanted);

/// A tick's number as text, as short as its neighbours `step` apart allow.
std::string tick_text(double value, double step);

}  // namespace waveform
