#include "json.h"

#include <cmath>

#include "app/waveform/samples.h"

namespace web {

std::string json_number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[40];
    char* const end = waveform::write_number(text, value);
    return std::string(text, end);
}

}  // namespace web
