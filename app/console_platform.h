// The operating-system services that the front end needs beyond the link:
// notices, terminals, the interrupt key, and files replaced whole. One file per
// platform implements it; the build picks which.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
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

/// From now on an interrupt (Ctrl-C) or a request to terminate only marks
/// the process as interrupted, for interrupted() to tell.
void watch_interrupts();

/// The exit status that the first interrupt since watch_interrupts() asks
/// for (130 for Ctrl-C), or 0 while there has been none.
int interrupted();

/// Ends the process at once with `status`, standard output and standard
/// error flushed, whatever other threads are doing.
[[noreturn]] void exit_now(int status);

/// Raises the limit on open descriptors as far as it goes, and gives how
/// many sockets may be open at once beside what is open now (at least 1).
int socket_budget();

/// Runs work(0), work(1), ... on up to `count` threads with stacks of
/// `stack_bytes`, and returns when all have returned. When no more threads
/// can be made it runs fewer (work(0) at least, on the calling thread if
/// need be).
void run_threads(int count, std::size_t stack_bytes, const std::function<void(int)>& work);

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
