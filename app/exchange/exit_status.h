// The exit statuses of zelquip, one list for every feature.
#pragma once

#include "app/platform/interrupts.h"

namespace exchange {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INSTRUMENT_ERRORS = 3;  // --check-errors found entries
// Ctrl-C (other signals: 128 plus their number)
constexpr int EXIT_INTERRUPTED = app_platform::INTERRUPT_KEY_STATUS;

}  // namespace exchange
