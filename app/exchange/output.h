// Where the console's replies go: standard output, or a file that appears
// whole or not at all.
#pragma once

#include <cstdio>
#include <string>

#include "app/platform/files.h"

namespace exchange {

class reply_output {
public:
    /// Opens the destination: standard output when `path` is empty; a file
    /// written beside `path` (through its symbolic links) and renamed at the
    /// end, on the disk, when it is a regular file or nothing yet; `path`
    /// itself when it is a pipe, a device or an open file that /proc names.
    /// A file made where none was is readable as `made` says. False with the
    /// reason in `error`.
    bool open(const std::string& path, std::string* error,
              app_platform::new_file made = app_platform::new_file::as_any);

    /// The stream written to, for writers that take one.
    std::FILE* stream() const { return file_; }

    /// Writes to an open stream that stays the caller's (for tests).
    void attach(std::FILE* file) { file_ = file; }

    /// Writes reply bytes. False with the reason in `error`.
    bool write(const char* data, std::size_t length, std::string* error);

    /// Pushes what is buffered out (after each reply). False on failure.
    bool flush(std::string* error);

    /// Ends a run that succeeded: the file takes its place. False on failure.
    bool commit(std::string* error);

    /// The two halves of commit, for files that take their places together:
    /// the file written through to the disk and closed; then put in place.
    bool finish_writing(std::string* error);
    bool put_in_place(std::string* error);

    /// Ends a run that failed: the file is removed, nothing takes its place.
    void abandon();

    /// True when the replies go to a terminal.
    bool to_terminal() const { return to_terminal_; }

    /// True once writing out has failed (the reason came with the failure).
    bool failed() const { return failed_; }

    reply_output() = default;
    reply_output(const reply_output&) = delete;
    reply_output& operator=(const reply_output&) = delete;
    ~reply_output() { abandon(); }

private:
    std::string failure(int error_number) const;

    std::FILE* file_ = nullptr;
    std::string name_ = "standard output";
    std::string path_;       // the file named by -o; empty for standard output
    std::string temporary_;  // the file written until commit; empty when direct
    bool owned_ = false;     // file_ was opened here, so closed here
    bool to_terminal_ = false;
    bool failed_ = false;
};

}  // namespace exchange
