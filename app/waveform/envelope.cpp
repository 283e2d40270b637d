#include "envelope.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

namespace waveform {

namespace {

constexpr double NONE_YET_LEAST = std::numeric_limits<double>::infinity();
constexpr double NONE_YET_GREATEST = -std::numeric_limits<double>::infinity();

}  // namespace

envelope::span& envelope::open_span() {
    if (in_last_ == 0) {
        if (spans_.size() >= 2 * resolution_) {
            // Every span is whole here: pairs become one, twice as long.
            for (std::size_t i = 0; i < spans_.size() / 2; ++i) {
                spans_[i] = {std::min(spans_[2 * i].least, spans_[2 * i + 1].least),
                             std::max(spans_[2 * i].greatest, spans_[2 * i + 1].greatest)};
            }
            spans_.resize(spans_.size() / 2);
            per_span_ *= 2;
        }
        spans_.push_back({NONE_YET_LEAST, NONE_YET_GREATEST});
    }
    return spans_.back();
}

void envelope::take_range(std::uint64_t count, double least, double greatest) {
    span& last = open_span();
    // Comparisons leave a NaN out: it has no place on a plot.
    if (least < last.least) {
        last.least = least;
    }
    if (greatest > last.greatest) {
        last.greatest = greatest;
    }
    if (least < least_) {
        least_ = least;
    }
    if (greatest > greatest_) {
        greatest_ = greatest;
    }
    in_last_ = in_last_ + count == per_span_ ? 0 : in_last_ + count;
    count_ += count;
}

void envelope::add(double value) {
    // Infinities are left out as NaN is: they have no place on a plot.
    if (std::isfinite(value)) {
        take_range(1, value, value);
    } else {
        take_range(1, NONE_YET_LEAST, NONE_YET_GREATEST);
    }
}

namespace {

// The least and greatest of `count` samples of type T stored in the
// machine's own order. Lanes of a fixed number, each with its own least and
// greatest, let the compiler use vector instructions even where it would
// not turn a plain loop into them.
template <typename T>
std::pair<double, double> native_range(const unsigned char* data, std::size_t count) {
    constexpr std::size_t LANES = 64 / sizeof(T);
    T least[LANES];
    T greatest[LANES];
    for (std::size_t k = 0; k < LANES; ++k) {
        least[k] = std::numeric_limits<T>::max();
        greatest[k] = std::numeric_limits<T>::lowest();
    }
    std::size_t i = 0;
    for (; i + LANES <= count; i += LANES) {
        T values[LANES];
        std::memcpy(values, data + i * sizeof(T), sizeof values);
        for (std::size_t k = 0; k < LANES; ++k) {
            least[k] = values[k] < least[k] ? values[k] : least[k];
            greatest[k] = values[k] > greatest[k] ? values[k] : greatest[k];
        }
    }
    for (; i < count; ++i) {
        T value;
        std::memcpy(&value, data + i * sizeof(T), sizeof(T));
        least[0] = value < least[0] ? value : least[0];
        greatest[0] = value > greatest[0] ? value : greatest[0];
    }
    return {static_cast<double>(*std::min_element(least, least + LANES)),
            static_cast<double>(*std::max_element(greatest, greatest + LANES))};
}

// The same for any type, a sample at a time.
std::pair<double, double> any_range(const unsigned char* data, std::size_t count,
                                    const samples::sample_type& type) {
    double least = NONE_YET_LEAST;
    double greatest = NONE_YET_GREATEST;
    for (std::size_t i = 0; i < count; ++i) {
        const double value = samples::sample_value(data + i * static_cast<std::size_t>(type.bytes), type);
        least = value < least ? value : least;
        greatest = value > greatest ? value : greatest;
    }
    return {least, greatest};
}

// The least and greatest finite value that `scale` makes of the samples.
std::pair<double, double> finite_range(const unsigned char* data, std::size_t count,
                                       const samples::sample_type& type, const value_scale& scale) {
    double least = NONE_YET_LEAST;
    double greatest = NONE_YET_GREATEST;
    for (std::size_t i = 0; i < count; ++i) {
        const double value =
            scale.value(samples::sample_value(data + i * static_cast<std::size_t>(type.bytes), type));
        if (std::isfinite(value)) {
            least = value < least ? value : least;
            greatest = value > greatest ? value : greatest;
        }
    }
    return {least, greatest};
}

std::pair<double, double> range_of(const unsigned char* data, std::size_t count,
                                   const samples::sample_type& type) {
    const bool native =
        type.bytes == 1 || type.big_endian == (std::endian::native == std::endian::big);
    if (native && type.is == samples::sample_type::kind::signed_integer) {
        switch (type.bytes) {
            case 1:
                return native_range<std::int8_t>(data, count);
            case 2:
                return native_range<std::int16_t>(data, count);
            case 4:
                return native_range<std::int32_t>(data, count);
        }
    }
    if (native && type.is == samples::sample_type::kind::unsigned_integer) {
        switch (type.bytes) {
            case 1:
                return native_range<std::uint8_t>(data, count);
            case 2:
                return native_range<std::uint16_t>(data, count);
            case 4:
                return native_range<std::uint32_t>(data, count);
        }
    }
    return any_range(data, count, type);
}

}  // namespace

void envelope::add_samples(const unsigned char* data, std::size_t count, const samples::sample_type& type,
                           const value_scale& scale) {
    const auto size = static_cast<std::size_t>(type.bytes);
    while (count > 0) {
        // As many as the span being filled still takes (a new one: as many
        // as one holds).
        const auto run =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, per_span_ - in_last_));
        const auto [least, greatest] = range_of(data, run, type);
        double low = scale.value(least);
        double high = scale.value(greatest);
        if (low > high) {  // a negative scale turns the range around
            std::swap(low, high);
        }
        if (!(least <= greatest)) {  // no value at all in the run
            low = NONE_YET_LEAST;
            high = NONE_YET_GREATEST;
        } else if (!std::isfinite(low) || !std::isfinite(high)) {
            // An infinity among them, or one the scale makes: the finite
            // values alone, one by one.
            std::tie(low, high) = finite_range(data, run, type, scale);
        }
        take_range(run, low, high);
        data += run * size;
        count -= run;
    }
}

std::vector<envelope::column> envelope::columns(std::size_t width) const {
    std::vector<column> result(width);
    if (width == 0 || count_ == 0) {
        return result;
    }
    for (std::size_t s = 0; s < spans_.size(); ++s) {
        const span& each = spans_[s];
        if (!(each.least <= each.greatest)) {
            continue;
        }
        const double first = static_cast<double>(s) * static_cast<double>(per_span_);
        const auto c =
            std::min(width - 1, static_cast<std::size_t>(first * static_cast<double>(width) /
                                                         static_cast<double>(count_)));
        column& into = result[c];
        into.least = into.any ? std::min(into.least, each.least) : each.least;
        into.greatest = into.any ? std::max(into.greatest, each.greatest) : each.greatest;
        into.any = true;
    }
    return result;
}

}  // namespace waveform
