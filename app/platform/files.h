// Files written whole: made beside the file they replace, written through to
// the disk, then put in its place, so that a reader never sees half of one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace app_platform {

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

/// Creates and opens a new, empty, private file in the directory of `path`
/// for writing and reading back, such as a spool of what will be written
/// elsewhere later. nullptr with the reason in `reason` when it cannot.
std::FILE* create_scratch_beside(const std::string& path, std::string* temporary,
                                 std::string* reason);

/// Moves to `offset` from the start of `file`, however large. False on
/// failure.
bool seek_to(std::FILE* file, std::uint64_t offset);

/// Writes what `file` holds through to the disk. False with the reason.
bool flush_to_disk(std::FILE* file, std::string* reason);

/// Puts `temporary` in place of `path`, replacing what is there, with
/// interrupts held off so the cleanup never removes a file that is already
/// in place, then writes the directory through to the disk. False with the
/// reason.
bool replace_with(const std::string& temporary, const std::string& path, std::string* reason);

/// Removes a file; errors are ignored.
void remove_file(const std::string& path);

/// From now on a write that would take a file past the process's size
/// limit fails (as a full disk does) instead of ending the process.
void fail_writes_past_size_limit();

/// Reads a small secret whole: `path` must be a regular file (never a pipe
/// or a device, which could hang the reader), of at most `most_bytes`,
/// owned by the user and readable by no one else (where the system has
/// owners and modes). False with the reason in `reason`; nothing past the
/// limit is read.
bool read_private_file(const std::string& path, std::size_t most_bytes, std::string* text,
                       std::string* reason);

}  // namespace app_platform
