// Reading the interactive console's lines from a terminal: line editing,
// a history kept across runs, Tab completion. One file per platform
// implements it; the build picks which.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace interactive {

enum class line_status {
    line,         // a line was read
    end,          // Ctrl-D on an empty line, or the end of the input
    interrupted,  // Ctrl-C: the line was given up
    failed,       // reading failed, or a signal asked the program to stop
};

class line_editor {
public:
    virtual ~line_editor() = default;

    /// Shows `prompt` and reads one line into `line`, without its line end.
    virtual line_status read_line(const std::string& prompt, std::string* line) = 0;

    /// Adds `line` to the history and writes the history file at once, so
    /// that a crash loses nothing. A line equal to the one before is kept
    /// once.
    virtual void remember(const std::string& line) = 0;
};

/// The words that complete `word`, the text between the last blank before
/// the cursor and the cursor.
using completer = std::function<std::vector<std::string>(const std::string& word)>;

/// The most lines the history keeps.
constexpr int HISTORY_LINES = 1000;

/// Opens the terminal's line editor on standard input, writing to `out`,
/// with the history of `history_file` (empty: none kept) and Tab bound to
/// `complete`. nullptr when there is none to be had, with the reason in
/// `why` (empty where the platform's own line editing takes its place).
std::unique_ptr<line_editor> open_line_editor(const std::string& history_file, std::FILE* out,
                                              completer complete, std::string* why);

/// The history file: $XDG_STATE_HOME/zelquip/history, or
/// ~/.local/state/zelquip/history; empty where there is none.
std::string history_file();

}  // namespace interactive
