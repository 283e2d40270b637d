// Files written whole on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "interrupts.h"

namespace app_platform {

namespace {

// The directory part of a path ("" for none), with its slash.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Whether `path` lies in /proc, whose links name open files rather than
// paths: writing through one reaches the file that is open, not a copy.
bool in_proc(const std::string& path) {
    const std::string directory = directory_of(path);
    char resolved[PATH_MAX];
    return realpath(directory.empty() ? "." : directory.c_str(), resolved) != nullptr &&
           std::strncmp(resolved, "/proc/", 6) == 0;
}

std::string reason(int error_number) { return std::strerror(error_number); }

}  // namespace

output_target resolve_output(const std::string& path) {
    std::string at = path;
    // As many links as the system itself follows; past that, opening the
    // path reports the loop.
    for (int links = 0; links < 40; ++links) {
        struct stat status {};
        if (lstat(at.c_str(), &status) != 0) {
            return {output_target::kind::missing, at};
        }
        if (!S_ISLNK(status.st_mode)) {
            return {S_ISREG(status.st_mode) ? output_target::kind::regular
                                            : output_target::kind::direct,
                    at};
        }
        if (in_proc(at)) {
            return {output_target::kind::direct, at};
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = readlink(at.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
            return {output_target::kind::direct, at};
        }
        target.resize(static_cast<std::size_t>(length));
        at = target[0] == '/' ? target : directory_of(at) + target;
    }
    return {output_target::kind::direct, path};
}

std::FILE* create_beside(const std::string& path, new_file made, std::string* temporary,
                         std::string* why) {
    const std::string directory = directory_of(path);
    const std::string base = path.substr(directory.size());
    // The temporary name adds 16 characters to the file's own; where that
    // would be too long a name, a short one does.
    std::string pattern = base.size() + 16 > NAME_MAX ? directory + ".zelquip-XXXXXX"
                                                      : directory + "." + base + ".zelquip-XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = reason(errno);
        return nullptr;
    }
    // A new file of mkstemp's is private (0600). The reply file keeps the
    // permissions of the file it replaces, or where there is none those any
    // new file of the user's would get, unless it is to stay private.
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        fchmod(fd, existing.st_mode & 07777);
        // The owner can be kept by root, the group by a member of it; where
        // neither can, the file stays the user's, and set-ID bits are not
        // carried over to it.
        if (fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
            fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
            fchmod(fd, existing.st_mode & 0777);
        }
    } else if (made == new_file::as_any) {
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        *why = reason(errno);
        close(fd);
        unlink(pattern.c_str());
        return nullptr;
    }
    *temporary = pattern;
    return file;
}

std::FILE* create_scratch_beside(const std::string& path, std::string* temporary,
                                 std::string* why) {
    std::string made;
    std::FILE* file = create_beside(path, new_file::private_, &made, why);
    if (file == nullptr) {
        return nullptr;
    }
    // Opened again for reading too: a new open file description, private
    // as the first.
    std::FILE* both = std::freopen(made.c_str(), "w+b", file);
    if (both == nullptr) {
        *why = reason(errno);
        unlink(made.c_str());
        return nullptr;
    }
    *temporary = made;
    return both;
}

bool seek_to(std::FILE* file, std::uint64_t offset) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool flush_to_disk(std::FILE* file, std::string* why) {
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        *why = reason(errno);
        return false;
    }
    return true;
}

bool replace_with(const std::string& temporary, const std::string& path, std::string* why) {
    int saved_errno = 0;
    bool moved = false;
    without_interrupts([&] {
        moved = std::rename(temporary.c_str(), path.c_str()) == 0;
        saved_errno = errno;
        if (moved) {
            forget_interrupt_cleanup(temporary.c_str());
        }
    });
    if (!moved) {
        *why = reason(saved_errno);
        return false;
    }
    // The rename lasts across a crash once the directory is on the disk.
    const std::string directory = directory_of(path);
    const int fd =
        open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return true;
}

void remove_file(const std::string& path) { unlink(path.c_str()); }

bool read_private_file(const std::string& path, std::size_t most_bytes, std::string* text,
                       std::string* reason) {
    // Opened without waiting, so that a pipe with no writer cannot hold
    // the start; looked at through the descriptor, so it is the same file.
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        *reason = std::strerror(errno);
        return false;
    }
    struct stat status {};
    const char* fault = nullptr;
    if (fstat(descriptor, &status) != 0) {
        fault = "cannot be looked at";
    } else if (!S_ISREG(status.st_mode)) {
        fault = "is not a regular file";
    } else if (status.st_uid != geteuid()) {
        fault = "belongs to another user";
    } else if ((status.st_mode & 077) != 0) {
        fault = "may be read by others than its owner (chmod 600 it)";
    } else if (static_cast<std::size_t>(status.st_size) > most_bytes) {
        fault = "is larger than a key file is";
    }
    text->clear();
    char piece[4096];
    while (fault == nullptr) {
        const ssize_t got = read(descriptor, piece, sizeof piece);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            fault = "cannot be read";
        } else if (got == 0) {
            break;
        } else if (text->size() + static_cast<std::size_t>(got) > most_bytes) {
            fault = "is larger than a key file is";
        } else {
            text->append(piece, static_cast<std::size_t>(got));
        }
    }
    close(descriptor);
    if (fault != nullptr) {
        *reason = fault;
        text->clear();
        return false;
    }
    return true;
}

void fail_writes_past_size_limit() { signal(SIGXFSZ, SIG_IGN); }

}  // namespace app_platform
