// The front end's own messages on standard error: "zelquip: what: why".
#pragma once

#include <cstdint>
#include <string>

namespace exchange {

/// Writes "zelquip: MESSAGE" and a line feed to standard error.
void say(const std::string& message);

/// A command as it is named in messages: without its line end.
std::string shown(const std::string& command);

/// Says that `count` replies no command asked for were dropped before
/// `command` went out (nothing when count is 0).
void say_dropped(int count, const std::string& command);

/// The link's trace hook: one line on standard error per block, with its
/// flags, its length and its first bytes in hex and as text.
void trace_block(void* context, int sent, std::uint8_t flags, std::int32_t length,
                 const char* first_bytes, int first_count);

}  // namespace exchange
