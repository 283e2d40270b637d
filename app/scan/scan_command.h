// zelquip --scan RANGE: the scan as a command, its rows on standard output.
#pragma once

#include <string>

#include "link/scan.h"

namespace scan_command {

/// The most connections at once that --parallel takes.
constexpr int MOST_PARALLEL = 65536;

/// zelquip --scan RANGE: who answers on port 1861 in a range of addresses.
struct scan_request {
    std::string range;  // as given
    scan::address_range addresses;
    int parallel = 256;
    bool json = false;
    double timeout_seconds = 3;
    bool quiet = false;
};

/// Scans the range, printing a row per address that accepted a connection,
/// in address order, as the rows become known. Gives the exit status: 0 when
/// an instrument identified itself, 1 when none did, 130 on Ctrl-C (after
/// the rows found so far).
int run_scan(const scan_request& request);

}  // namespace scan_command
