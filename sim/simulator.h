// The simulated oscilloscope on the wire: each connection gets its own
// instrument, and its replies go out in blocks, shaped by one fault on
// request.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "instrument.h"
#include "server.h"

namespace sim {

/// Replies are cut into blocks of at most this many data bytes by default.
constexpr std::size_t DEFAULT_BLOCK_BYTES = 64 * 1024;
/// Length of the identity under the `oversize` fault.
constexpr std::size_t OVERSIZE_IDENTITY_BYTES = 1000;

enum class fault_kind {
    none,
    silent,        // accepts, never answers
    slow,          // each reply block starts `seconds` late
    split,         // header and data go out one byte per write
    blocks,        // replies cut into blocks of at most `block_bytes`
    oversize,      // the identity padded to 1,000 bytes
    close_header,  // closes in the middle of a reply's first header
    close_data,    // closes in the middle of a reply's first block of data
    stall,         // stops in the middle of a block and holds the connection
    reset,         // resets the connection after a query
};

struct fault {
    fault_kind kind = fault_kind::none;
    double seconds = 0;
    std::size_t block_bytes = DEFAULT_BLOCK_BYTES;
};

/// Reads a fault from its command-line form ("silent", "slow=0.5",
/// "blocks=16", ...). nullopt with the reason in `error` when it is none.
std::optional<fault> parse_fault(std::string_view text, std::string* error);

/// The fault names, for the help text.
std::string_view fault_names();

/// Makes the session of one simulated instrument connection.
std::unique_ptr<session> make_simulator_session(const instrument_settings& settings,
                                                const fault& shape);

}  // namespace sim
