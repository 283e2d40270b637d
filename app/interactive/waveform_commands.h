// The interactive console's look at the last reply as a waveform: .plot
// draws it, .samples writes its numbers.
#pragma once

#include <string>

#include "state.h"

namespace interactive {

/// .plot [TYPE] [FILE.svg]: the last reply's block as samples of TYPE (the
/// last one given, else int8), drawn in the terminal or as an SVG picture.
outcome plot_last_reply(console_state& state, const std::string& argument);

/// .samples TYPE FILE: the last reply's samples written to FILE as CSV.
outcome write_last_samples(console_state& state, const std::string& argument);

}  // namespace interactive
