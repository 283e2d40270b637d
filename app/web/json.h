// JSON for the page: numbers, and answers (its strings are text::for_json's).
#pragma once

#include <string>

#include "http_server.h"

namespace web {

/// A number as JSON writes it: the shortest form that reads back the same;
/// null for NaN and the infinities, which JSON has no word for.
std::string json_number(double value);

/// An answer of `body`, JSON, to a request that showed the key.
http_response json_response(std::string body);

}  // namespace web
