/*
 * Turns a sample type's name into its kind, width and byte order and back, and converts one sample
 * between its stored bytes and a double. sample_value and store_sample both handle the sample as a
 * 64-bit pattern, most significant byte first. Byte order therefore only decides which index each
 * byte comes from or goes to. The pattern is then read as an integer or copied into a
 * floating-point value. whole_samples_problem checks a block's length against the sample size.
 */
#include "sample_type.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace samples {

std::string sample_type::name() const {
    // A little-endian type gets no suffix, and a one-byte type never does. So "int16le" parses to
    // the same type as "int16", which is named back as "int16".
    std::string text = is == kind::floating           ? "float"
                       : is == kind::unsigned_integer ? "uint"
                                                      : "int";
    text += std::to_string(bytes * 8);
    if (bytes > 1 && big_endian) {
        text += "be";
    }
    return text;
}

std::optional<sample_type> parse_sample_type(std::string_view text) {
    struct known {
        std::string_view name;
        sample_type::kind is;
        int bytes;
    };
    static constexpr known TYPES[] = {
        {"int8", sample_type::kind::signed_integer, 1},
        {"uint8", sample_type::kind::unsigned_integer, 1},
        {"int16", sample_type::kind::signed_integer, 2},
        {"uint16", sample_type::kind::unsigned_integer, 2},
        {"int32", sample_type::kind::signed_integer, 4},
        {"uint32", sample_type::kind::unsigned_integer, 4},
        {"float32", sample_type::kind::floating, 4},
        {"float64", sample_type::kind::floating, 8},
    };
    for (const known& each : TYPES) {
        // Each name is tried as a prefix of the text, and what follows must be empty or a
        // byte-order suffix. So "int8be" is refused: a one-byte type takes no order.
        if (text.substr(0, each.name.size()) != each.name) {
            continue;
        }
        const std::string_view order = text.substr(each.name.size());
        if (order.empty() || (each.bytes > 1 && (order == "le" || order == "be"))) {
            return sample_type{each.is, each.bytes, order == "be"};
        }
    }
    return std::nullopt;
}

std::string whole_samples_problem(std::uint64_t bytes, const sample_type& type) {
    const auto size = static_cast<std::uint64_t>(type.bytes);
    // For 10 bytes, int16 gives "", and float32 gives a message naming 10 bytes and 4 bytes each.
    if (bytes % size == 0) {
        return "";
    }
    return "a block of " + std::to_string(bytes) + " bytes is no whole number of " + type.name() +
           " samples (" + std::to_string(size) + " bytes each)";
}

double sample_value(const unsigned char* data, const sample_type& type) {
    std::uint64_t bits = 0;
    // Bytes are taken most significant first. The little-endian int16 bytes fe ff give bits
    // 0xfffe, which the signed case below turns into -2.
    for (int i = 0; i < type.bytes; ++i) {
        const int from = type.big_endian ? i : type.bytes - 1 - i;
        bits = (bits << 8) | data[from];
    }
    switch (type.is) {
        case sample_type::kind::unsigned_integer:
            return static_cast<double>(bits);
        case sample_type::kind::signed_integer: {
            const int unused = 64 - type.bytes * 8;
            // Moved up to the top and back, the sign comes along.
            return static_cast<double>(static_cast<std::int64_t>(bits << unused) >> unused);
        }
        case sample_type::kind::floating:
            break;
    }
    // A floating-point sample is its bit pattern, copied into a float or double of the same size.
    if (type.bytes == 4) {
        const auto narrow = static_cast<std::uint32_t>(bits);
        float number = 0;
        std::memcpy(&number, &narrow, sizeof number);
        return number;
    }
    double number = 0;
    std::memcpy(&number, &bits, sizeof number);
    return number;
}

void store_sample(double value, const sample_type& type, unsigned char* out) {
    std::uint64_t bits = 0;
    if (type.is == sample_type::kind::floating && type.bytes == 4) {
        const auto narrow = static_cast<float>(value);
        std::uint32_t raw = 0;
        std::memcpy(&raw, &narrow, sizeof raw);
        bits = raw;
    } else if (type.is == sample_type::kind::floating) {
        std::memcpy(&bits, &value, sizeof bits);
    } else {
        const int width = 8 * type.bytes;
        const bool is_signed = type.is == sample_type::kind::signed_integer;
        // For int16 the range is -32768 to 32767, so 40000.4 rounds to 40000 and is stored as
        // 32767.
        const double least = is_signed ? -std::ldexp(1.0, width - 1) : 0;
        const double most = is_signed ? std::ldexp(1.0, width - 1) - 1 : std::ldexp(1.0, width) - 1;
        const double held = std::clamp(std::round(value), least, most);
        bits = is_signed ? static_cast<std::uint64_t>(static_cast<std::int64_t>(held))
                         : static_cast<std::uint64_t>(held);
    }
    for (int i = 0; i < type.bytes; ++i) {
        // Little-endian writes the low byte first, and big-endian starts with the top byte.
        const int shift = 8 * (type.big_endian ? type.bytes - 1 - i : i);
        out[i] = static_cast<unsigned char>((bits >> shift) & 0xFF);
    }
}

}  // namespace samples
