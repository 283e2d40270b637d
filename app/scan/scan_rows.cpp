#include "scan_rows.h"

#include <cstdio>

#include "common/text.h"

namespace scan_command {

using scan::address_text;

std::string json_line(const scan::result& each) {
    std::string line = "{\"address\": \"" + address_text(each.address) + "\", \"identity\": ";
    line += each.identified ? text::for_json(each.identity) : "null";
    line += ", \"ms\": " + std::to_string(each.milliseconds);
    if (!each.identified) {
        line += ", \"error\": " + text::for_json(each.error);
    }
    line += "}";
    return line;
}

std::string table_heading() {
    char line[48];
    std::snprintf(line, sizeof line, "%-15s  %7s  %s", "ADDRESS", "MS", "IDENTITY");
    return line;
}

std::string table_row(const scan::result& each) {
    char start[48];
    std::snprintf(start, sizeof start, "%-15s  %7lld  ", address_text(each.address).c_str(),
                  each.milliseconds);
    std::string line = start;
    if (each.identified) {
        line += text::for_terminal(each.identity);
    } else {
        line += "(" + each.error + ")";
    }
    return line;
}
}  // namespace scan_command
