#include "samples.h"

#include <charconv>

namespace waveform {

char* write_number(char* to, double number) {
    if (number == 0) {
        number = 0;  // "-0" reads as 0 in every program a user would open it with
    }
    return std::to_chars(to, to + 32, number).ptr;
}

std::string number_lines::header() const {
    if (!csv_) {
        return "";
    }
    return scale_.x_increment ? "time,value\n" : "index,value\n";
}

void number_lines::add(double sample, std::string& out) {
    char line[72];
    char* end = line;
    if (scale_.x_increment) {
        end = write_number(end, scale_.time(index_));
        *end++ = ',';
    } else if (csv_) {
        end = std::to_chars(end, end + 24, index_).ptr;
        *end++ = ',';
    }
    end = write_number(end, scale_.value(sample));
    *end++ = '\n';
    out.append(line, static_cast<std::size_t>(end - line));
    ++index_;
}

}  // namespace waveform
