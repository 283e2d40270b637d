// zelquip --scan RANGE: the scan as a command, its rows on standard output.
#pragma once

#include "options.h"

namespace console {

/// Scans the range, printing a row per address that accepted a connection,
/// in address order, as the rows become known. Gives the exit status: 0 when
/// an instrument identified itself, 1 when none did, 130 on Ctrl-C (after
/// the rows found so far).
int run_scan(const scan_request& request);

}  // namespace console
