// The batch console: any commands, in order, on one connection, with their
// replies streamed out; zelquip [OPTIONS] ADDRESS.
#pragma once

#include "app/exchange/run_options.h"

namespace console {

/// Carries out a parsed command line; gives the exit status.
int run_batch(const exchange::run_options& chosen);

}  // namespace console
