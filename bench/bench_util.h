// Small helpers shared by the benchmarks: running programs quietly and
// summarising repeated timings.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

/// Starts the program with its output and errors sent to /dev/null and
/// returns at once; its process id, or -1 when it could not start.
pid_t spawn_quiet(const std::vector<std::string>& arguments);

struct run_result {
    double seconds = -1;     // wall time; negative when it did not exit with status 0
    double cpu_seconds = 0;  // user and system time
    long peak_kib = 0;       // peak resident memory
};

/// Runs the program quietly to its end.
run_result run_quiet(const std::vector<std::string>& arguments);

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace bench
