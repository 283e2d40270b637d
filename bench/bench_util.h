// Small helpers shared by the benchmarks: running programs quietly and
// summarising repeated timings.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

/// Starts the program with its output and errors sent to /dev/null and
/// returns at once; its process id, or -1 when it could not start.
pid_t spawn_quiet(const std::vector<std::string>& arguments);

struct run_result {
    double seconds = -1;     // wall time; negative when it did not exit with status 0
    double cpu_seconds = 0;  // user and system time
    long peak_kib = 0;       // peak resident memory
    long minor_faults = 0;   // pages first touched
};

/// Runs the program quietly to its end.
run_result run_quiet(const std::vector<std::string>& arguments);

/// A blocking connection to address:1861 with TCP_NODELAY, tried for up to
/// two seconds (a simulator just started); -1 when none was made.
int connect_to(const char* address);

/// Receives exactly `length` bytes; false when the connection failed.
bool read_exact(int fd, void* place, std::size_t length);

/// Sends `command` as one message and reads its whole reply, block by block
/// into `data` (grown to the largest block, reused); the reply's size, or 0
/// when the connection failed.
std::size_t query(int fd, std::string_view command, std::vector<unsigned char>& data);

/// The same, the reply kept whole at `whole` (room for `capacity` bytes).
std::size_t query_whole(int fd, std::string_view command, unsigned char* whole,
                        std::size_t capacity);

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace bench
