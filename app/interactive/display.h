// What the interactive console shows: replies, on a terminal summed up when
// they are no text, and what local commands tell.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace interactive {

/// 1234567 as "1,234,567".
std::string grouped(std::size_t number);

/// How a reply is shown on a terminal: nullopt when it is text, shown as it
/// is; otherwise the one line that takes its place (an IEEE 488.2 block, or
/// bytes that are not printable text, with their size and how to keep them).
std::optional<std::string> reply_summary(std::string_view reply);

/// Writes a reply to standard output: where `summarise`, text as it is and
/// anything else as the one line of reply_summary; otherwise byte for byte.
/// False when standard output failed (the console has said so).
bool show_reply(std::string_view reply, bool summarise);

/// What a local command tells: with the replies on a terminal, beside them
/// on standard error otherwise.
void inform(const std::string& text);

}  // namespace interactive
