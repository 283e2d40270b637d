// Line input on Windows: the console's own line editing (cooked input), with
// its history for the session, takes the place of a line editor.
#include "line_editor.h"

namespace interactive {

std::unique_ptr<line_editor> open_line_editor(const std::string&, std::FILE*, completer,
                                              std::string* why) {
    why->clear();
    return nullptr;
}

std::string history_file() { return ""; }

}  // namespace interactive
