// Running a program as a process, as a user would, and keeping what it says.
#pragma once

#include <string>
#include <vector>

namespace testkit {

struct process_result {
    int exit_status = -1;  // the status it exited with, or -1 when killed
    int signal = 0;        // the signal that ended it, or 0
    std::string out;       // standard output
    std::string err;       // standard error
    double seconds = 0;    // wall time from start to exit
};

/// Runs `arguments` (the program first) with `input` on standard input and
/// kills it when it runs past `limit_seconds`. `environment` entries
/// ("NAME=value") are added to this process's own.
process_result run_process(const std::vector<std::string>& arguments, const std::string& input = {},
                           double limit_seconds = 30,
                           const std::vector<std::string>& environment = {});

}  // namespace testkit
