// Text that an instrument chose, made safe to show: on a terminal, where
// control bytes would move the cursor, set the window title or forge lines,
// and in JSON, which must stay valid whatever the bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

/// The length of the well-formed UTF-8 sequence that starts `bytes` (1 to
/// 4), or 0 when there is none: no overlong forms, no surrogates, nothing
/// past U+10FFFF.
std::size_t utf8_length(std::string_view bytes);

/// Whether the character of `length` bytes (2 to 4, well-formed UTF-8) that
/// starts `bytes` is one that terminals act on: a C1 control (U+0080 to
/// U+009F) or a bidirectional embedding, override or isolate (U+202A to
/// U+202E, U+2066 to U+2069).
bool acts_on_terminals(std::string_view bytes, std::size_t length);

/// Whether `bytes` is plain text: printable ASCII, tabs, line ends (CR and
/// LF) and well-formed UTF-8 that terminals do not act on; no other control
/// byte.
bool is_plain_text(std::string_view bytes);

/// `bytes` with every control byte (C0, DEL, C1, bidirectional controls),
/// every byte that is not
/// UTF-8 and every backslash written as an escape (\x1b, \\), so that what
/// a terminal shows is exactly what came.
std::string for_terminal(std::string_view bytes);

/// `bytes` as text for an XML document (an element's text or an
/// attribute's value): markup characters as entities, C0 controls as
/// blanks (tabs kept), and what XML 1.0 has no place for (bytes that are not
/// UTF-8, U+FFFE, U+FFFF) or discourages (DEL, C1 controls) as U+FFFD, so
/// the document stays well-formed whatever the bytes.
std::string for_xml(std::string_view bytes);

/// Whether `unit` may name the values' unit ("V", "mV", "°C", "" for none):
/// at most 16 bytes of UTF-8, none of them a control character, a comma
/// or a quote, so that it stands as it is in a CSV header.
bool plain_unit(std::string_view unit);
inline constexpr const char* PLAIN_UNIT_RULE =
    "at most 16 bytes without commas, quotes or control characters, such as V or mV";

/// `bytes` as a JSON string, quotes included: quotes, backslashes, control
/// characters, what terminals act on and markup (< > &) escaped; a byte
/// that is not UTF-8 as the Latin-1 character of its number (0xb5: µ),
/// so that nothing is lost.
std::string for_json(std::string_view bytes);

/// The same of as much of `bytes`, whole characters from the start, as fits
/// in `most` bytes of JSON, quotes included (a byte may take six); `taken`
/// says how many of `bytes` that is.
std::string for_json(std::string_view bytes, std::size_t most, std::size_t* taken);

}  // namespace text
