// Reading an instrument file (TOML; see zelquip-sim(5)): taken whole, or
// refused with the file and the line of its first fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "description.h"

namespace instrument_file {

/// The most bytes of a reply file: the simulator keeps each in memory.
constexpr std::uintmax_t MOST_REPLY_FILE_BYTES = std::uintmax_t{1} << 30;

/// Dotted keys and table names nest at most this deep.
constexpr int MOST_KEY_PARTS = 64;

/// The instrument that the file at `path` describes, whole; or nullopt with
/// "PATH:LINE: what is wrong" in `error`.
std::optional<instrument_description> load_instrument_file(const std::string& path,
                                                           std::string* error);

/// The same from the file's text; `path` names it in messages, and reply
/// files are looked for beside it.
std::optional<instrument_description> parse_instrument_text(std::string_view text,
                                                            const std::string& path,
                                                            std::string* error);

}  // namespace instrument_file
