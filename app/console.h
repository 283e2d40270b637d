// The instrument console: any commands, in order, on one connection, with
// their replies streamed out.
#pragma once

#include "options.h"

namespace console {

/// Carries out a parsed command line; gives the exit status.
int run(const options& chosen);

}  // namespace console
