/*
 * Prepares bytes chosen by an instrument for a terminal, for JSON or for XML, and judges whether
 * text or a unit name is plain. The escaping and checking functions walk the bytes one character
 * at a time. utf8_length gives each character's size, or 0 for a byte that begins no valid
 * sequence; that byte is then handled on its own. code_point and acts_on_terminals_point pick out
 * C1 and bidirectional controls. The bounded for_json adds each character's text and takes it back
 * if the result would pass its bound.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

namespace text {

namespace {

void append_escape(std::string& out, const char* format, unsigned value) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, format, value);
    out += escaped;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes that
// starts `bytes`.
std::uint32_t code_point(std::string_view bytes, std::size_t length) {
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (length == 1) {
        return byte(0);
    }
    // The lead byte keeps 7 - length bits: 5 for two bytes, 4 for three, 3 for four. For c2 9b
    // that gives 2, then (2 << 6) | 0x1b = 0x9b.
    std::uint32_t point = byte(0) & (0x7fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        point = (point << 6) | (byte(i) & 0x3fu);
    }
    return point;
}

// Characters that terminals act on though they are no C0 control: the C1
// controls (U+0080 to U+009F, U+009B being CSI), and the bidirectional
// embeddings, overrides and isolates, which turn text around as shown.
bool acts_on_terminals_point(std::uint32_t point) {
    return (point >= 0x80 && point <= 0x9f) || (point >= 0x202a && point <= 0x202e) ||
           (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

std::size_t utf8_length(std::string_view bytes) {
    if (bytes.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // Leads c0 and c1 could only start overlong two-byte forms, and f5 and up only points past
    // U+10FFFF. So they fall to the final else, together with the continuation bytes 80 to bf.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;   // no overlong forms
        high = lead == 0xed ? 0x9f : 0xbf;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // Only the second byte gets a narrowed range, and it alone rules out overlong forms,
    // surrogates and points past the top. For ed a0 80, a0 is above 9f, so 0 is returned.
    if (bytes.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

bool is_plain_text(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if ((byte >= 0x20 && byte < 0x7f) || byte == '\t' || byte == '\r' || byte == '\n') {
            ++at;
            continue;
        }
        // An ASCII byte that reaches this line is a control other than tab, CR or LF, so it gets
        // length 0 and the text is not plain.
        const std::size_t length = byte >= 0x80 ? utf8_length(bytes.substr(at)) : 0;
        if (length == 0 || acts_on_terminals(bytes.substr(at), length)) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string for_terminal(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        const std::size_t length = utf8_length(bytes.substr(at));
        // Every byte of a character that terminals act on is escaped.
        if (length > 1 && acts_on_terminals_point(code_point(bytes.substr(at), length))) {
            for (std::size_t i = 0; i < length; ++i) {
                append_escape(out, "\\x%02x", static_cast<unsigned char>(bytes[at + i]));
            }
            at += length;
        } else if (length == 0 || byte < 0x20 || byte == 0x7f) {
            append_escape(out, "\\x%02x", byte);
            ++at;
        } else if (byte == '\\') {
            out += "\\\\";
            ++at;
        } else {
            out.append(bytes, at, length);
            at += length;
        }
    }
    return out;
}

std::string for_xml(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";  // U+FFFD
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        const std::size_t length = utf8_length(bytes.substr(at));
        if (length == 0) {
            out += REPLACEMENT;
            ++at;
            continue;
        }
        if (length > 1) {
            const std::uint32_t point = code_point(bytes.substr(at), length);
            // C1 controls arrive as two-byte sequences, so they are caught here rather than among
            // the single bytes below.
            if (point == 0xfffe || point == 0xffff || (point >= 0x80 && point <= 0x9f)) {
                out += REPLACEMENT;
            } else {
                out.append(bytes, at, length);
            }
        } else if (byte == '&') {
            out += "&amp;";
        } else if (byte == '<') {
            out += "&lt;";
        } else if (byte == '>') {
            out += "&gt;";
        } else if (byte == '"') {
            out += "&quot;";
        } else if (byte == '\'') {
            out += "&apos;";
        } else if (byte == 0x7f) {
            out += REPLACEMENT;
        } else if (byte < 0x20 && byte != '\t') {
            out += ' ';
        } else {
            out += static_cast<char>(byte);
        }
        at += length;
    }
    return out;
}

bool plain_unit(std::string_view unit) {
    if (unit.size() > 16) {
        return false;
    }
    for (std::size_t at = 0; at < unit.size();) {
        const std::size_t length = utf8_length(unit.substr(at));
        const auto byte = static_cast<unsigned char>(unit[at]);
        // The control, comma and quote tests look only at the lead byte. A multi-byte lead is at
        // least c2, so these tests only ever match ASCII.
        if (length == 0 || byte < 0x20 || byte == 0x7f || byte == ',' || byte == '"' ||
            acts_on_terminals(unit.substr(at), length)) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string for_json(std::string_view bytes) {
    std::size_t taken = 0;
    // No output can reach npos as a bound, so all of bytes is taken.
    return for_json(bytes, std::string::npos, &taken);
}

std::string for_json(std::string_view bytes, std::size_t most, std::size_t* taken) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Each character's text is added, and taken back where it passes
        // the bound (with room for the closing quote).
        const std::size_t before = out.size();
        const auto byte = static_cast<unsigned char>(bytes[at]);
        std::size_t length = utf8_length(bytes.substr(at));
        if (length == 0) {
            // Not UTF-8: the Latin-1 character of that number, as older
            // instruments mean it (0xb5, µ), so that no byte is lost.
            append_escape(out, "\\u%04x", byte);
            length = 1;
        } else if (length > 1 && acts_on_terminals_point(code_point(bytes.substr(at), length))) {
            append_escape(out, "\\u%04x", code_point(bytes.substr(at), length));
        } else if (length > 1) {
            out.append(bytes, at, length);
        } else if (byte == '"') {
            out += "\\\"";
        } else if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f || byte == '<' || byte == '>' || byte == '&') {
            // Markup too: the string may be put in a page as it is.
            append_escape(out, "\\u%04x", byte);
        } else {
            out += static_cast<char>(byte);
        }
        // The 1 leaves room for the closing quote. With "abc" and most 4, the text quote-a-b is 3
        // + 1 = 4 bytes and stays. Adding c would need 5, so c is taken back and taken is 2. An
        // empty text never enters the loop and gives two quotes whatever most is.
        if (out.size() + 1 > most) {
            out.resize(before);
            break;
        }
        at += length;
    }
    *taken = at;
    return out + "\"";
}

bool acts_on_terminals(std::string_view bytes, std::size_t length) {
    // The size check keeps code_point within bytes. One-byte characters are never reported here,
    // so the callers test C0 controls themselves.
    return length > 1 && length <= bytes.size() &&
           acts_on_terminals_point(code_point(bytes, length));
}

}  // namespace text
