/*
 * Writes numbers as JSON, and wraps a body as a JSON response marked trusted, which lets its
 * connection keep its place when the server is full.
 */
#include "json.h"

#include <cmath>
#include <utility>

#include "app/waveform/samples.h"

namespace web {

std::string json_number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    // The buffer is the room that write_number is given for the digits.
    char text[40];
    char* const end = waveform::write_number(text, value);
    return std::string(text, end);
}

http_response json_response(std::string body) {
    http_response response;
    response.content_type = "application/json";
    response.body = std::move(body);
    response.trusted = true;
    return response;
}

}  // namespace web
