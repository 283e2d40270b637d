/*
 * Parses the numbers that the command lines take. Each parser returns an optional that is empty
 * when the text breaks its rule. parse_size and parse_whole read an unsigned integer with
 * from_chars and need it to use the whole text, though parse_size allows one unit letter after the
 * digits. parse_real also uses from_chars, while parse_seconds first checks each character by hand
 * and then converts with strtod. parse_count is parse_whole with its lower limit raised to 1.
 */
#include "numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace numbers {

std::optional<std::uint64_t> parse_size(std::string_view text) {
    std::uint64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars takes no sign or leading blank here, so "-1" and " 1" fail at once, and a value
    // past 2^64 - 1 reports an error.
    const auto [stop, failed] = std::from_chars(begin, end, value);
    if (failed != std::errc() || stop == begin) {
        return std::nullopt;
    }
    int shift = 0;
    if (stop != end) {
        // At most one character may follow the digits, so "1KB" and "1.5M" are refused.
        if (stop + 1 != end) {
            return std::nullopt;
        }
        switch (*stop) {
            case 'K':
            case 'k':
                shift = 10;
                break;
            case 'M':
            case 'm':
                shift = 20;
                break;
            case 'G':
            case 'g':
                shift = 30;
                break;
            default:
                return std::nullopt;
        }
    }
    // The shift must not push any bits off the top. UINT64_MAX >> 30 is 2^34 - 1, so 17179869184G
    // (2^34 G) is refused.
    if (value > (UINT64_MAX >> shift)) {
        return std::nullopt;
    }
    return value << shift;
}

std::optional<double> parse_real(std::string_view text) {
    // from_chars takes no '+', and no hex without being asked: a leading
    // '+' is let through here, the rest it judges.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // After the '+' is dropped, from_chars would still take a '-', so "+-1" is turned away
        // here.
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failed] = std::from_chars(text.data(), end, value);
    // from_chars reads "inf" and "nan", so isfinite refuses them, and "1e999" comes back as out of
    // range. The empty check also keeps a lone "+" out.
    if (failed != std::errc() || stop != end || text.empty() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parse_seconds(std::string_view text, double most, bool zero) {
    // Plain decimals only: strtod would also take signs, exponents, hex,
    // "inf" and "nan".
    int digits = 0;
    int points = 0;
    for (const char c : text) {
        digits += c >= '0' && c <= '9' ? 1 : 0;
        points += c == '.' ? 1 : 0;
    }
    // Every character must be a digit or the single point, with at least one digit, so "1.2.3",
    // "-1", "1e3" and "." fail here.
    if (digits == 0 || points > 1 || digits + points != static_cast<int>(text.size())) {
        return std::nullopt;
    }
    // The check above means strtod reads every character, and the std::string gives it the
    // terminating NUL that a string_view lacks.
    const double value = std::strtod(std::string(text).c_str(), nullptr);
    if (!(value > 0 || (zero && value == 0)) || value > most) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> parse_whole(std::string_view text, std::uint64_t most) {
    std::uint64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto [stop, failed] = std::from_chars(begin, end, value);
    if (failed != std::errc() || stop != end || begin == end || value > most) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> parse_count(std::string_view text, int most) {
    // A negative most becomes a bound of 0, and the check below then refuses every count.
    const auto value = parse_whole(text, static_cast<std::uint64_t>(most < 0 ? 0 : most));
    if (!value || *value < 1) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

}  // namespace numbers
