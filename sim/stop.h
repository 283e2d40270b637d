// The operator's request to stop the simulator: SIGINT or SIGTERM on POSIX;
// Ctrl-C, Ctrl-Break or the console closing on Windows. One file per
// platform implements it; the build picks which.
#pragma once

#include <string>

namespace sim {

/// From now on a request to stop waits for wait_for_stop() rather than
/// ending the process; a closed connection's write fails rather than
/// raising a signal. Call it before any thread starts.
void hold_stop_requests();

/// Waits up to `milliseconds` for a request to stop: its name ("SIGINT",
/// "SIGTERM", "Ctrl-C", ...), or empty when none came.
std::string wait_for_stop(int milliseconds);

}  // namespace sim
