// The scan's results as the command shows them: table rows and JSON lines.
#pragma once

#include <string>

#include "link/scan.h"

namespace scan_command {

/// A result as one JSON object (one line, no line end).
std::string json_line(const scan::result& each);

/// A result as one table row (no line end); control bytes in the identity
/// are shown escaped.
std::string table_row(const scan::result& each);

/// The table's heading.
std::string table_heading();
}  // namespace scan_command
