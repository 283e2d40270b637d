// The exit statuses of zelquip, one list for every feature.
#pragma once

namespace console {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INSTRUMENT_ERRORS = 3;  // --check-errors found entries
constexpr int EXIT_INTERRUPTED = 130;      // Ctrl-C (other signals: 128 plus their number)

}  // namespace console
