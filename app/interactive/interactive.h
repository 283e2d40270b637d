// The interactive console: zelquip -i ADDRESS. One command per line typed,
// each reply shown as it comes, local commands that start with '.', a
// session that outlives a dropped connection and a Ctrl-C.
#pragma once

#include <string>
#include <vector>

#include "app/exchange/run_options.h"

namespace interactive {

/// The local commands and instrument commands that start with `word`, case
/// aside, for Tab.
std::vector<std::string> completions(const std::string& word);

/// Runs the session; gives the exit status.
int run_interactive(const exchange::run_options& chosen);

}  // namespace interactive
