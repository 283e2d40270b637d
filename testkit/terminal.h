// A program run on a pseudo-terminal of its own, as a user at a terminal
// runs it: standard input, output and error on the terminal, which is its
// controlling terminal, so that Ctrl-C typed there interrupts it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

class terminal_process {
public:
    /// Starts `arguments` (the program first) with `environment` entries
    /// ("NAME=value") added to this process's own, on an 80 by 24 terminal.
    /// Throws when it cannot.
    explicit terminal_process(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment = {});
    ~terminal_process();
    terminal_process(const terminal_process&) = delete;
    terminal_process& operator=(const terminal_process&) = delete;

    /// Types `keys` ("\r" is Enter, "\x03" Ctrl-C, "\x04" Ctrl-D).
    void type(const std::string& keys);

    /// Waits up to `limit_seconds` until the terminal shows `text` after
    /// what earlier waits found; false when it did not come.
    bool wait_for(const std::string& text, double limit_seconds = 10);

    /// Waits up to `limit_seconds` until the program reads keys one at a time
    /// (a line editor has taken the terminal out of its line mode); typed
    /// before that, keys such as Ctrl-D are the terminal's, not the editor's.
    bool wait_until_editing(double limit_seconds = 10);

    void send_signal(int signal_number);

    /// Stops the program (as Ctrl-Z would; SIGSTOP, since a program with no
    /// job-control shell above it ignores the terminal's own stop), puts the
    /// terminal in line mode with echo as a shell does when it takes the
    /// terminal back, and continues the program (as `fg` does).
    void stop_and_continue();

    /// Everything the terminal has shown so far.
    const std::string& shown() const { return shown_; }

    /// Waits for the program to end (killing it past `limit_seconds`) and
    /// gives its exit status, or -1 when a signal ended it.
    int finish(double limit_seconds = 10);

private:
    // Reads what is ready, waiting at most `wait_milliseconds`.
    bool pump(int wait_milliseconds);

    pid_t pid_ = -1;
    int master_ = -1;
    std::string shown_;
    std::size_t searched_ = 0;
    int exit_status_ = -1;
    bool finished_ = false;
};

}  // namespace testkit
