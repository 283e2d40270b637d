// The operating-system services that the front end needs beyond the link:
// notices, terminals, the interrupt key, and files replaced whole. One file per
// platform implements it; the build picks which.
#pragma once

#include <cstddef>
#include <cstdint>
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

/// From now on every signal that would end the process (Ctrl-C, a request
/// to terminate, a closed pipe, an alarm, ...) ends it at once with status
/// 128 plus its number (130 for Ctrl-C), after removing the temporary file
/// that set_interrupt_cleanup names; a file grown past its size limit makes
/// the write fail instead.
void install_interrupt_handler();

/// Names the file an interrupt removes (nullptr: none).
void set_interrupt_cleanup(const char* path);

/// From now on an interrupt (Ctrl-C) or a request to terminate only marks
/// the process as interrupted, for interrupted() to tell.
void watch_interrupts();

/// The exit status that the first interrupt since watch_interrupts() asks
/// for (130 for Ctrl-C), or 0 while there has been none.
int interrupted();

/// Forgets the interrupt noted so far: interrupted() gives 0 again.
void clear_interrupt();

/// While `socket` is set (-1: none), an interrupt that watch_interrupts()
/// notes also shuts that socket down, so that a wait on it ends at once.
void set_interrupt_socket(std::intptr_t socket);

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

/// Where replies written to a path go.
struct output_target {
    enum class kind {
        missing,  // nothing yet: a file is made there
        regular,  // a regular file: replaced whole
        direct,   // a pipe, a device, a terminal: written through
    };
    kind is = kind::missing;
    std::string path;  // the path at the end of its symbolic links
};

/// Follows `path` through its symbolic links: to a regular file or to where
/// one will be made, or to something else (a pipe, a device, a terminal, an
/// open file named by one of /proc's links, such as /dev/stdout), which is
/// written through directly.
output_target resolve_output(const std::string& path);

/// Who may read a file that is made where none was.
enum class new_file {
    as_any,   // as any new file of the user's (the umask decides)
    private_  // the user alone (0600), for a history of what was typed
};

/// Creates and opens a new, empty temporary file for writing in the
/// directory of `path`, with the permissions (and the owner and group, where
/// allowed) of the regular file at `path`, or as `made` says where there is
/// none. nullptr with the reason in `reason` when it cannot.
std::FILE* create_beside(const std::string& path, new_file made, std::string* temporary,
                         std::string* reason);

/// Writes what `file` holds through to the disk. False with the reason.
bool flush_to_disk(std::FILE* file, std::string* reason);

/// Puts `temporary` in place of `path`, replacing what is there, with
/// interrupts held off so the cleanup never removes a file that is already
/// in place, then writes the directory through to the disk. False with the
/// reason.
bool replace_with(const std::string& temporary, const std::string& path, std::string* reason);

/// Opens the standard streams that are not open on the null device, so that
/// no file the program opens takes their place. False when it cannot.
bool open_standard_streams();

/// Removes a file; errors are ignored.
void remove_file(const std::string& path);

}  // namespace console_platform
