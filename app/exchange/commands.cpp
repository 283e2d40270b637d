/*
 * Hands out console commands one at a time: next serves the inline ones first, then reads each
 * opened file a line at a time through read_line, skipping blank and comment lines. open must run
 * before next, since next walks only files_, which open fills from paths_. When open fails, the
 * files opened before the failure stay in files_ for the destructor to close.
 */
#include "commands.h"

#include <cerrno>
#include <cstring>

namespace exchange {

command_source::command_source(std::vector<std::string> inline_commands,
                               std::vector<std::string> files)
    : inline_commands_(std::move(inline_commands)), paths_(std::move(files)) {}

command_source::~command_source() {
    for (file& each : files_) {
        if (each.owned) {
            std::fclose(each.stream);
        }
    }
}

bool command_source::open(std::string* error) {
    for (const std::string& path : paths_) {
        file opened;
        if (path == "-") {
            opened.name = "standard input";
            opened.stream = stdin;
        } else {
            opened.name = path;
            opened.stream = std::fopen(path.c_str(), "rb");
            // owned stays false for standard input, so the destructor leaves it open.
            opened.owned = opened.stream != nullptr;
        }
        // errno is read here, right after fopen failed, before anything else can change it.
        if (opened.stream == nullptr) {
            *error = "cannot read " + opened.name + ": " + std::strerror(errno);
            return false;
        }
        files_.push_back(opened);
    }
    return true;
}

bool command_source::read_line(file& from, std::string* line, std::string* error, bool* failed) {
    line->clear();
    // Counted before reading, so an error names the line being read: the third line gives FILE:3.
    ++from.line;
    for (;;) {
        const int c = std::getc(from.stream);
        if (c == EOF) {
            if (std::ferror(from.stream) != 0) {
                *error = "cannot read " + from.name + ": " + std::strerror(errno);
                *failed = true;
                return false;
            }
            // A last line without a line feed is a line all the same.
            return !line->empty();
        }
        // The line feed is not kept. With the bound below, a kept line holds at most
        // MOST_COMMAND_BYTES - 1 bytes, which with its line feed fills one message exactly.
        if (c == '\n') {
            return true;
        }
        // Checked as it grows: a line that never ends takes no more memory
        // than one message.
        if (line->size() + 1 >= MOST_COMMAND_BYTES) {
            *error = from.name + ":" + std::to_string(from.line) +
                     ": the command is longer than the 1 MiB an instrument takes";
            *failed = true;
            return false;
        }
        line->push_back(static_cast<char>(c));
    }
}

command_source::result command_source::next(std::string* command, std::string* error) {
    // Inline commands come first and are served whole, with no skipping of blanks or comments.
    if (next_inline_ < inline_commands_.size()) {
        *command = inline_commands_[next_inline_++];
        return result::command;
    }
    while (current_file_ < files_.size()) {
        file& from = files_[current_file_];
        bool failed = false;
        // A clean end of a file moves on to the next one; a failure ends everything, and later
        // files are never read.
        if (!read_line(from, command, error, &failed)) {
            if (failed) {
                return result::failed;
            }
            ++current_file_;
            continue;
        }
        // Line ends written as CR LF, or with stray CRs before the LF.
        while (!command->empty() && command->back() == '\r') {
            command->pop_back();
        }
        // Only spaces and tabs count as blank, so a line of them gives npos and is skipped; a
        // command keeps its own leading and trailing blanks, as in " spaced out ".
        const std::size_t first = command->find_first_not_of(" \t");
        if (first != std::string::npos && (*command)[first] != '#') {
            return result::command;
        }
    }
    return result::end;
}

}  // namespace exchange
