#include "samples.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace waveform {

namespace {

// A number as it was most likely written: the digits and the power of ten
// of its shortest form that reads back as the same double.
using wide = time_writer::wide;
__extension__ typedef unsigned __int128 wide_unsigned;

struct decimal {
    wide digits = 0;  // signed
    int exponent = 0;
};

decimal decimal_of(double number) {
    char text[32];
    char* const end =
        std::to_chars(text, text + sizeof text, number, std::chars_format::scientific).ptr;
    decimal read;
    bool negative = false;
    const char* at = text;
    if (*at == '-') {
        negative = true;
        ++at;
    }
    int fraction_digits = 0;
    bool in_fraction = false;
    for (; at < end && *at != 'e'; ++at) {
        if (*at == '.') {
            in_fraction = true;
            continue;
        }
        read.digits = read.digits * 10 + (*at - '0');
        fraction_digits += in_fraction ? 1 : 0;
    }
    int exponent = 0;
    if (at < end) {
        std::from_chars(at + (at[1] == '+' ? 2 : 1), end, exponent);
    }
    read.exponent = exponent - fraction_digits;
    read.digits = negative ? -read.digits : read.digits;
    return read;
}

// digits × 10^by, or nullopt where it does not fit.
std::optional<wide> scaled_up(wide digits, int by) {
    for (int i = 0; i < by; ++i) {
        if (__builtin_mul_overflow(digits, 10, &digits)) {
            return std::nullopt;
        }
    }
    return digits;
}

}  // namespace

time_writer::time_writer(const value_scale& scale) : scale_(scale) {
    const double step = scale.x_increment.value_or(1);
    // A double tells times apart by about one part in 2^52: far from zero
    // the step is lost in them.
    if (!(std::fabs(scale.x_origin) > std::fabs(step) * 0x1p30) || !std::isfinite(scale.x_origin)) {
        return;
    }
    const decimal origin = decimal_of(scale.x_origin);
    const decimal increment = decimal_of(step);
    exponent_ = std::min(origin.exponent, increment.exponent);
    const auto aligned_origin = scaled_up(origin.digits, origin.exponent - exponent_);
    const auto aligned_step = scaled_up(increment.digits, increment.exponent - exponent_);
    if (!aligned_origin || !aligned_step) {
        steps_lost_ = true;
        return;
    }
    origin_ = *aligned_origin;
    step_ = *aligned_step;
    exact_ = true;
}

char* time_writer::write(char* to, std::uint64_t index) const {
    wide product = 0;
    wide sum = 0;
    if (!exact_ || __builtin_mul_overflow(step_, static_cast<wide>(index), &product) ||
        __builtin_add_overflow(origin_, product, &sum)) {
        return write_number(to, scale_.time(index));
    }
    // sum × 10^exponent_ in full: its digits, the point where the exponent
    // puts it, no zeros at the end of a fraction.
    char digits[48];
    int count = 0;
    const bool negative = sum < 0;
    wide_unsigned left =
        negative ? -static_cast<wide_unsigned>(sum) : static_cast<wide_unsigned>(sum);
    do {
        digits[count++] = static_cast<char>('0' + static_cast<int>(left % 10));
        left /= 10;
    } while (left != 0);
    if (negative) {
        *to++ = '-';
    }
    if (exponent_ >= 0) {
        for (int i = count - 1; i >= 0; --i) {
            *to++ = digits[i];
        }
        for (int i = 0; i < exponent_; ++i) {
            *to++ = '0';
        }
        return to;
    }
    const int fraction = -exponent_;
    const auto digit = [&](int i) { return i < count ? digits[i] : '0'; };
    int last = 0;  // the lowest place written: zeros below it in the fraction go
    while (last < fraction && digit(last) == '0') {
        ++last;
    }
    for (int i = std::max(count, fraction + 1) - 1; i >= last; --i) {
        *to++ = digit(i);
        if (i == fraction && last < fraction) {
            *to++ = '.';
        }
    }
    return to;
}

char* write_number(char* to, double number) {
    if (number == 0) {
        number = 0;  // "-0" reads as 0 in every program a user would open it with
    }
    return std::to_chars(to, to + 32, number, std::chars_format::general, 15).ptr;
}

std::string number_lines::header() const {
    if (!csv_) {
        return "";
    }
    const std::string value = scale_.unit.empty() ? "value" : "value (" + scale_.unit + ")";
    if (!scale_.x_increment) {
        return "index," + value + "\n";
    }
    return (scale_.unit.empty() ? "time," : "time (s),") + value + "\n";
}

void number_lines::add(double sample, std::string& out) {
    char line[96];
    char* end = line;
    if (scale_.x_increment) {
        end = times_.write(end, index_);
        *end++ = ',';
    } else if (csv_) {
        end = std::to_chars(end, end + 24, index_).ptr;
        *end++ = ',';
    }
    end = write_number(end, scale_.value(sample));
    *end++ = '\n';
    out.append(line, static_cast<std::size_t>(end - line));
    ++index_;
}

}  // namespace waveform
