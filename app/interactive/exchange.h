// The interactive console's side of talking to the instrument: a command
// sent and its reply shown, the connection opened again where a reply
// failed, the error queue emptied.
#pragma once

#include <cstddef>
#include <string>

#include "state.h"

namespace interactive {

/// The most bytes of one reply that the console keeps (for showing and
/// .save); a longer reply is given up.
constexpr std::size_t MOST_KEPT_REPLY_BYTES = std::size_t{256} << 20;

/// Sends `command` and, for a query, shows its reply (summed up where
/// `summarise`). A command that finds the connection closed (its send
/// fails, or the instrument closes before any byte of the reply) goes once
/// more on a new connection. An interrupt leaves the connection closed.
outcome send_command(console_state& state, const std::string& command, bool summarise);

/// Empties the instrument's error queue, showing each entry as an error
/// after `command` (or, with `command` empty, as an earlier one) and noting
/// that there were some; false when the queue could not be read.
bool empty_queue(console_state& state, const std::string& command);

/// Closes the connection and opens it again; says why when it cannot.
bool open_again(console_state& state);

/// As open_again, and says so when it could.
bool reconnect(console_state& state);

}  // namespace interactive
