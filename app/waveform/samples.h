// A waveform as numbers: the data of an IEEE 488.2 block read as samples of
// a type the user names (nothing assumes one maker's layout), turned into
// values by a scale and an offset, and written one to a line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/sample_type.h"

namespace waveform {

/// Reads samples from bytes that arrive in pieces of any size, a sample cut
/// between two pieces kept until the rest of it comes.
class sample_decoder {
public:
    explicit sample_decoder(samples::sample_type type) : type_(type) {}

    /// Calls each(value) for every whole sample in the piece, in order.
    template <typename Each>
    void feed(const char* data, std::size_t length, Each&& each) {
        feed_runs(data, length, each, [&each, this](const unsigned char* run, std::size_t count) {
            const auto size = static_cast<std::size_t>(type_.bytes);
            for (std::size_t i = 0; i < count; ++i) {
                each(samples::sample_value(run + i * size, type_));
            }
        });
    }

    /// The same, in runs: each_run(bytes, count) for the whole samples that
    /// lie together in the piece, each(value) for one cut between pieces.
    template <typename Each, typename EachRun>
    void feed_runs(const char* data, std::size_t length, Each&& each, EachRun&& each_run) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        const auto size = static_cast<std::size_t>(type_.bytes);
        if (held_ > 0) {
            // The rest of the sample begun in the piece before.
            const std::size_t more = std::min(length, size - held_);
            std::memcpy(partial_ + held_, bytes, std::min(more, sizeof partial_ - held_));
            held_ += more;
            bytes += more;
            length -= more;
            if (held_ == size) {
                each(samples::sample_value(partial_, type_));
                held_ = 0;
            }
        }
        if (length >= size) {
            each_run(bytes, length / size);
            bytes += length / size * size;
            length %= size;
        }
        // Here held_ is 0: what is left begins a sample.
        if (length > 0) {
            held_ = std::min(length, sizeof partial_);
            std::memcpy(partial_, bytes, held_);
        }
    }

    /// Bytes of a sample begun but not whole yet.
    std::size_t held() const { return held_; }

    const samples::sample_type& type() const { return type_; }

private:
    samples::sample_type type_;
    unsigned char partial_[8] = {};
    std::size_t held_ = 0;
};

/// value = sample * scale + offset; with an x increment, each value has a
/// time: x_origin + index * x_increment.
struct value_scale {
    double scale = 1;
    double offset = 0;
    std::optional<double> x_increment;
    double x_origin = 0;
    std::string unit;  // what the values are in ("V"); "" for plain numbers

    double value(double sample) const { return sample * scale + offset; }
    double time(std::uint64_t index) const {
        return x_origin + static_cast<double>(index) * x_increment.value_or(1);
    }
};

/// Writes `number` as a person would have written it ("0.35", "-3",
/// "1e-09"): its shortest form at 15 significant digits, as many as a
/// double keeps of any decimal, so that a value worked out from decimals
/// (35 × 0.01) has no binary noise (0.35000000000000003); at `to`, which
/// has room for 32 bytes; the end of what it wrote.
char* write_number(char* to, double number);

/// Writes the times of the samples, x_origin + index × x_increment, each in
/// the shortest form that reads back as the same number; where the origin
/// lies so far from zero that a double cannot tell one sample's time from
/// the next (a Unix time at a gigasample a second), the time is worked out
/// in decimal from the two numbers as given, exactly, and written in full.
class time_writer {
public:
    // Wide enough for an origin and an increment 36 digits apart.
    __extension__ typedef __int128 wide;

    explicit time_writer(const value_scale& scale);

    /// Writes the time of sample `index` at `to`, which has room for 48
    /// bytes; the end of what it wrote.
    char* write(char* to, std::uint64_t index) const;

    /// Whether the times cannot tell samples apart even so (an origin and
    /// an increment more than 36 digits apart).
    bool steps_lost() const { return steps_lost_; }
    /// Whether the times are worked out in decimal (an origin far from zero).
    bool exact() const { return exact_; }

private:
    value_scale scale_;
    bool exact_ = false;
    bool steps_lost_ = false;
    // The exact times: (origin + index × step) × 10^exponent.
    wide origin_ = 0;
    wide step_ = 0;
    int exponent_ = 0;
};

/// Writes the values as text lines into a buffer that the caller empties:
/// "value", or "time,value" with an x increment; as CSV, after a header
/// line "index,value" or "time,value" (with a unit, "time (s),value (V)"),
/// "index,value" rows.
class number_lines {
public:
    number_lines(const value_scale& scale, bool csv) : scale_(scale), times_(scale), csv_(csv) {}

    /// The header line, where there is one ("" otherwise).
    std::string header() const;

    /// Adds the line of the next sample to `out`.
    void add(double sample, std::string& out);

    std::uint64_t count() const { return index_; }
    /// See time_writer::steps_lost().
    bool steps_lost() const { return scale_.x_increment && times_.steps_lost(); }

private:
    value_scale scale_;
    time_writer times_;
    bool csv_;
    std::uint64_t index_ = 0;
};

}  // namespace waveform
