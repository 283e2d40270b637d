// JSON numbers for the page (its strings are text::for_json's).
#pragma once

#include <string>

namespace web {

/// A number as JSON writes it: the shortest form that reads back the same;
/// null for NaN and the infinities, which JSON has no word for.
std::string json_number(double value);

}  // namespace web
