// The envelope of a waveform: the least and greatest value of the samples
// that fall in each column of a plot, taken in as the samples stream past, so
// that a plot costs the same memory for ten samples and for a billion, and a
// glitch one sample wide still shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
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
    void add_samples(const unsigned char* data, std::size_t count, const samples::sample_type& type,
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

}  // namespace waveform
