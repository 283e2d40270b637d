// Running programs as processes, as a user would, and keeping what they say.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

/// Seconds on the steady clock.
double now_seconds();

/// This process's environment with the entries of `added` ("NAME=value")
/// in place of any of the same name, ending in nullptr, as posix_spawn
/// takes it; valid while `added` and the environment are.
std::vector<char*> environment_with(const std::vector<std::string>& added);

struct process_result {
    int exit_status = -1;  // the status it exited with, or -1 when a signal ended it
    int signal = 0;        // the signal that ended it, or 0
    std::string out;       // standard output
    std::string err;       // standard error
    double seconds = 0;    // wall time from start to exit
};

/// A program running in the background, its output kept as it comes.
class child_process {
public:
    /// Starts `arguments` (the program first); `environment` entries
    /// ("NAME=value") are added to this process's own, in place of any of the same
    /// name. Throws when it cannot.
    explicit child_process(const std::vector<std::string>& arguments, const std::string& input = {},
                           const std::vector<std::string>& environment = {});
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    /// Waits up to `limit_seconds` until standard error holds `text`; false
    /// when it did not come (or the program ended first).
    bool wait_for_err(const std::string& text, double limit_seconds = 10);

    /// The same for standard output.
    bool wait_for_out(const std::string& text, double limit_seconds = 10);

    /// Takes in what the program has written so far, so that a program
    /// that writes much never stops on a full pipe.
    void collect() { pump(0); }

    void send_signal(int signal_number);

    pid_t pid() const { return pid_; }

    /// Waits for the program to end, killing it past `limit_seconds`.
    process_result finish(double limit_seconds = 30);

private:
    // Moves what is ready between the pipes, waiting at most `wait_ms`.
    void pump(int wait_milliseconds);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string input_;
    std::size_t input_sent_ = 0;
    process_result result_;
    double started_ = 0;
    bool finished_ = false;
};

/// Runs a program to its end: child_process, then finish().
process_result run_process(const std::vector<std::string>& arguments, const std::string& input = {},
                           double limit_seconds = 30,
                           const std::vector<std::string>& environment = {});

}  // namespace testkit
