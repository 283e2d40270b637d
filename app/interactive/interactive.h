// The interactive console: zelquip -i ADDRESS. One command per line typed,
// each reply shown as it comes, local commands that start with '.', a
// session that outlives a dropped connection and a Ctrl-C.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/console/console_options.h"

namespace console {

/// The most bytes of one reply that the console keeps (for showing and
/// .save); a longer reply is given up.
constexpr std::size_t MOST_KEPT_REPLY_BYTES = std::size_t{256} << 20;

/// The local commands and instrument commands that start with `word`, case
/// aside, for Tab.
std::vector<std::string> completions(const std::string& word);

/// How a reply is shown on a terminal: nullopt when it is text, shown as it
/// is; otherwise the one line that takes its place (an IEEE 488.2 block, or
/// bytes that are not printable text, with their size and how to keep them).
std::optional<std::string> reply_summary(std::string_view reply);

/// Runs the session; gives the exit status.
int run_interactive(const options& chosen);

}  // namespace console
