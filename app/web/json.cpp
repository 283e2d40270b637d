#include "json.h"

#include <cmath>

#include "app/waveform/samples.h"
#include "common/text.h"

namespace web {

std::string json_string(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t length = text::utf8_length(bytes.substr(at));
        if (length > 1) {
            out.append(bytes, at, length);
            at += length;
            continue;
        }
        const char c = bytes[at++];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte >= 0x20 && byte < 0x7f && c != '<' && c != '>' && c != '&') {
            out += c;
        } else {
            // Controls, markup, and a byte that is no UTF-8 as the Latin-1
            // character it is in older instruments' texts (0xb5, µ).
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    out += '"';
    return out;
}

std::string json_number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[40];
    char* const end = waveform::write_number(text, value);
    return std::string(text, end);
}

}  // namespace web
