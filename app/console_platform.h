// The operating-system services that the front end needs beyond the link:
// notices, terminals, the interrupt key, and files replaced whole. One file per
// platform implements it; the build picks which.
#pragma once

#include <cstdio>
#include <string>

namespace console_platform {

/// Puts a link notice in front of the user and returns once it has been
/// seen: a line on standard error, or a message box that waits for its OK.
void show_notice(const char* text, const char* caption);

/// True when standard output (1) or standard error (2) is a terminal.
bool is_terminal(int stream);

/// Puts standard output in binary mode, so reply bytes pass unchanged.
void set_binary_output();

/// From now on an interrupt (Ctrl-C) or a request to terminate ends the
/// process at once, with status 130 for Ctrl-C, after removing the
/// temporary file that set_interrupt_cleanup names.
void install_interrupt_handler();

/// Names the file an interrupt removes (nullptr: none).
void set_interrupt_cleanup(const char* path);

enum class file_kind { missing, regular, other };

/// What lies at `path`: nothing, a regular file, or something else (a pipe,
/// a device, a directory).
file_kind kind_of(const std::string& path);

/// Creates and opens a new, empty temporary file in the directory of `path`,
/// for writing. nullptr with the reason in `error` when it cannot.
std::FILE* create_beside(const std::string& path, std::string* temporary, std::string* error);

/// Puts `temporary` in place of `path`, replacing what is there, with
/// interrupts held off so the cleanup never removes a file that is already
/// in place. False with the reason in `error`.
bool replace_with(const std::string& temporary, const std::string& path, std::string* error);

/// Removes a file; errors are ignored.
void remove_file(const std::string& path);

}  // namespace console_platform
