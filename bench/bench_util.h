// Small helpers shared by the benchmarks: running a program quietly and
// summarising repeated timings.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench {

/// Runs the program with its output sent to /dev/null; the wall time in
/// seconds, or a negative value when it did not exit with status 0.
double time_process(const std::vector<std::string>& arguments);

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace bench
