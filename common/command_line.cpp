#include "command_line.h"

#include <getopt.h>

#include "text.h"

namespace command_line {

option_reader::option_reader(int argc, char** argv, std::vector<option_name> names)
    : argc_(argc), argv_(argv), names_(std::move(names)) {
    // "+": stop at the first argument that is not an option.
    // ":": a missing value is reported as ':', apart from an unknown option.
    short_options_ = "+:";
    for (const option_name& each : names_) {
        if (each.short_name != 0) {
            short_options_ += each.short_name;
            short_options_ += each.takes_value() ? ":" : "";
        }
    }
    opterr = 0;
    optind = 1;
}

std::optional<found_option> option_reader::next() {
    std::vector<::option> longs;
    for (const option_name& each : names_) {
        if (each.long_name != nullptr) {
            // The table's place, past every character a short option can be.
            const int value = 256 + static_cast<int>(&each - names_.data());
            longs.push_back({each.long_name, each.takes_value() ? required_argument : no_argument,
                             nullptr, value});
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    int long_index = -1;
    const int got = getopt_long(argc_, argv_, short_options_.c_str(), longs.data(), &long_index);
    if (got == -1) {
        return std::nullopt;
    }
    found_option found;
    // The argument that held the option, to name it in a message.
    // Escaped as notices are: what was typed may hold control characters.
    const std::string named =
        text::for_terminal(argv_[optind - 1 < argc_ ? optind - 1 : argc_ - 1]);
    if (got == ':') {
        found.error = "option '" + named + "' needs a value";
        return found;
    }
    if (got == '?') {
        found.error = optopt != 0 && named.rfind("--", 0) != 0
                          ? "unknown option '-" +
                                text::for_terminal(std::string(1, static_cast<char>(optopt))) + "'"
                          : "unknown option '" + named + "'";
        return found;
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (got == 256 + static_cast<int>(i) || (got < 256 && got == names_[i].short_name)) {
            found.index = static_cast<int>(i);
        }
    }
    // The option's own name, however it was written ("--max-bytes=5", "-cTEXT").
    const option_name& name = names_[static_cast<std::size_t>(found.index)];
    found.name =
        got >= 256 ? std::string("--") + name.long_name : std::string("-") + static_cast<char>(got);
    found.value = name.takes_value() ? optarg : nullptr;
    return found;
}

int option_reader::first_argument() const { return optind; }

std::string help_lines(const option_name& name, const char* help) {
    constexpr std::size_t TEXT_COLUMN = 23;
    std::string line = "  ";
    line += name.short_name != 0 ? std::string{'-', name.short_name, ',', ' '} : "    ";
    line += std::string("--") + name.long_name;
    if (name.value != nullptr) {
        line += std::string(" ") + name.value;
    }
    // The help beside a short heading, under a long one.
    line += line.size() < TEXT_COLUMN ? std::string(TEXT_COLUMN - line.size(), ' ')
                                      : "\n" + std::string(TEXT_COLUMN, ' ');
    for (const char* at = help; *at != '\0'; ++at) {
        line += *at;
        if (*at == '\n' && at[1] != '\0') {
            line += std::string(TEXT_COLUMN, ' ');
        }
    }
    return line + "\n";
}

}  // namespace command_line
