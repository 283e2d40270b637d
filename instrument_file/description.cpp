#include "description.h"

#include <cmath>
#include <cstdlib>

namespace instrument_file {

bool accepts(const property& which, const std::string& argument, std::string* kept) {
    if (!which.values.empty()) {
        for (const std::string& each : which.values) {
            if (same_arguments(each, argument)) {
                *kept = each;
                return true;
            }
        }
        return false;
    }
    if (which.range) {
        char* end = nullptr;
        const double number = std::strtod(argument.c_str(), &end);
        if (argument.empty() || end != argument.c_str() + argument.size() ||
            !std::isfinite(number) || number < which.range->first || number > which.range->second) {
            return false;
        }
    }
    *kept = argument;
    return true;
}

}  // namespace instrument_file
