// Command lines read from one table of options per program: the table
// names each option, says what value it takes, what it sets and what --help
// says of it; the lists that getopt wants and the help's lines of options are
// made from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace command_line {

/// How an option is written.
struct option_name {
    const char* long_name;  // "max-bytes": written --max-bytes
    char short_name;        // 'c': written -c; 0 for none
    const char* value;      // the value's name in help ("TEXT"); nullptr: takes none

    bool takes_value() const { return value != nullptr; }
};

/// An option's lines in --help: "  -c, --command TEXT   send TEXT ...", the
/// help's lines (split at line feeds) from the 24th column on.
std::string help_lines(const option_name& name, const char* help);

/// One option found on the command line, or what was wrong.
struct found_option {
    int index = -1;               // the option's place in the table
    const char* value = nullptr;  // its value, for an option that takes one
    std::string name;             // as it is named in messages: "--max-bytes", "-c"
    std::string error;            // set instead when the option is unknown or lacks its value
};

/// Reads the options of argv in turn, up to the first argument that is not
/// one (after it nothing is taken for an option).
class option_reader {
public:
    option_reader(int argc, char** argv, std::vector<option_name> names);

    /// The next option, or nullopt when there are no more.
    std::optional<found_option> next();

    /// Where the arguments that are not options start.
    int first_argument() const;

private:
    int argc_;
    char** argv_;
    std::vector<option_name> names_;
    std::string short_options_;
};

/// A program's table of options: each row one option, how it is written
/// and what it does to the program's `Settings`.
template <typename Settings>
struct option {
    option_name name;
    /// Which runs take it: bits of the program's own.
    unsigned used_by;
    /// Where --help begins a part of its own with this option ("The web
    /// view"); nullptr: in the part of the option before it.
    const char* part;
    /// What --help says of it, lines split at line feeds.
    const char* help;
    /// Applies the option and its value; a message when the value is bad.
    std::optional<std::string> (*apply)(Settings& settings, const char* value);
};

/// The names of a table's options, in its order, for option_reader.
template <typename Settings, std::size_t N>
std::vector<option_name> names_of(const option<Settings> (&table)[N]) {
    std::vector<option_name> names;
    for (const option<Settings>& each : table) {
        names.push_back(each.name);
    }
    return names;
}

/// The options' part of --help: each part's heading ("Options:") and each
/// option's lines, in the table's order.
template <typename Settings, std::size_t N>
std::string help_of(const option<Settings> (&table)[N]) {
    std::string text;
    for (const option<Settings>& each : table) {
        if (each.part != nullptr) {
            text += (text.empty() ? "" : "\n") + std::string(each.part) + ":\n";
        }
        text += help_lines(each.name, each.help);
    }
    return text;
}

}  // namespace command_line
