// JSON text for the page: strings of any bytes, numbers that JSON can hold.
#pragma once

#include <string>
#include <string_view>

namespace web {

/// `bytes` as a JSON string: well-formed UTF-8 as the characters it spells,
/// any other byte as its Latin-1 character, with every control character,
/// quote, backslash and '<', '>', '&' escaped, so that the text is safe
/// wherever the page puts it.
std::string json_string(std::string_view bytes);

/// A number as JSON writes it: the shortest form that reads back the same;
/// null for NaN and the infinities, which JSON has no word for.
std::string json_number(double value);

}  // namespace web
