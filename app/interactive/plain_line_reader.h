// Lines read from standard input as they are typed, after a prompt: where
// the terminal's own line editing is all there is.
#pragma once

#include <cstdio>
#include <string>

#include "line_editor.h"

namespace interactive {

class plain_line_reader final : public line_editor {
public:
    // The prompt goes to `out`: standard error where standard output is
    // not the terminal.
    explicit plain_line_reader(std::FILE* out) : out_(out) {}

    line_status read_line(const std::string& prompt, std::string* line) override;
    void remember(const std::string&) override {}

private:
    std::FILE* out_;
};

}  // namespace interactive
