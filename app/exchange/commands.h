// The console's commands, one at a time: the -c ones, then the lines of each
// -f file, read only as they are needed, so that a file of any length, or
// one that never ends, takes little memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace exchange {

/// The longest message the instrument takes: no command, with the line feed
/// that ends it, may be longer.
constexpr std::size_t MOST_COMMAND_BYTES = 1 << 20;

/// Whether `command` (without a line end) fits in one message with its line
/// feed.
inline bool command_fits(const std::string& command) { return command.size() < MOST_COMMAND_BYTES; }

class command_source {
public:
    /// The commands of `inline_commands`, then those of each file in turn
    /// ("-" is standard input).
    command_source(std::vector<std::string> inline_commands, std::vector<std::string> files);
    ~command_source();
    command_source(const command_source&) = delete;
    command_source& operator=(const command_source&) = delete;

    /// Opens every file, so that one that cannot be read fails before any
    /// command goes out. False with the reason ("cannot read FILE: ...").
    bool open(std::string* error);

    enum class result { command, end, failed };

    /// The next command without its line end (trailing carriage returns
    /// included); blank lines and lines whose first non-blank character is
    /// '#' are skipped. `failed` with the reason when a file cannot be read
    /// or a line is longer than a message ("FILE:LINE: ...").
    result next(std::string* command, std::string* error);

private:
    struct file {
        std::string name;  // for messages
        std::FILE* stream = nullptr;
        bool owned = false;
        long line = 0;
    };

    // Reads the next line of `from` into `line`: false at the end of it.
    bool read_line(file& from, std::string* line, std::string* error, bool* failed);

    std::vector<std::string> inline_commands_;
    std::vector<std::string> paths_;
    std::vector<file> files_;
    std::size_t next_inline_ = 0;
    std::size_t current_file_ = 0;
};

}  // namespace exchange
