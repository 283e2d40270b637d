// The interactive console's own commands, the lines that start with '.'.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "state.h"

namespace interactive {

/// Carries out one line of a file that .source runs, `depth` files deep.
using line_runner = std::function<outcome(const std::string& line, int depth)>;

/// Writes the recording that .record began, if one is under way, and says
/// where; false when it could not be written (the console has said why).
bool finish_recording(console_state& state);

/// The names of the local commands, in the order .help lists them.
std::vector<std::string> local_command_names();

/// Carries out the local command `line` (blanks around it taken off), run
/// `depth` files deep in .source files.
outcome run_local_command(console_state& state, const std::string& line, int depth,
                          const line_runner& run_line);

}  // namespace interactive
