// Files written whole on Windows.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "interrupts.h"

namespace app_platform {

namespace {

// The system's text for `code`, without trailing newlines or periods; "" when FormatMessageA finds
// no text.
std::string error_message(DWORD code) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string message = text;
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

bool is_device_name(const std::string& path) {
    std::string upper;
    for (const char c : path) {
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    if (upper.rfind("\\\\.\\", 0) == 0) {
        return true;
    }
    return upper == "NUL" || upper == "CON" || upper == "PRN" || upper == "AUX";
}

}  // namespace

// Symbolic links are not followed here: the path comes back as given. Devices go straight to
// direct without a stat, and a directory also counts as direct.
output_target resolve_output(const std::string& path) {
    if (is_device_name(path)) {
        return {output_target::kind::direct, path};
    }
    struct _stat64 status {};
    if (_stat64(path.c_str(), &status) != 0) {
        return {output_target::kind::missing, path};
    }
    return {(status.st_mode & _S_IFREG) != 0 ? output_target::kind::regular
                                             : output_target::kind::direct,
            path};
}

namespace {

// A new file beside `path`, open for writing (and reading back, with
// `read_too`).
std::FILE* open_new_beside(const std::string& path, bool read_too, std::string* temporary,
                           std::string* why) {
    // Both kinds of slash split the directory off, so "a/b\c.txt" gives the directory "a/b\" and
    // the base "c.txt".
    const std::size_t slash = path.find_last_of("\\/");
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string suffix = ".zelquip-" + std::to_string(GetCurrentProcessId()) + "-" +
                                   std::to_string(GetTickCount() + attempt);
        // A name past the usual 255 characters falls back to a short one.
        const std::string candidate = base.size() + suffix.size() + 1 > 255
                                          ? directory + suffix
                                          : directory + "." + base + suffix;
        // Others may delete it while it is open: the console's control
        // handler, which runs on a thread of its own while this one still
        // writes, removes it on Ctrl-C (it goes when the process ends).
        const HANDLE handle =
            CreateFileA(candidate.c_str(), GENERIC_WRITE | (read_too ? GENERIC_READ : 0),
                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        // CREATE_NEW fails on a taken name, which moves on to the next candidate; any other error
        // stops the search with the system's message.
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
                continue;
            }
            *why = error_message(code);
            return nullptr;
        }
        // Once this succeeds the descriptor owns the handle, and closing it later closes the
        // handle. On failure the handle is still owned here, so it is closed and the empty file
        // deleted.
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                       (read_too ? _O_RDWR : _O_WRONLY) | _O_BINARY);
        if (fd < 0) {
            *why = std::strerror(errno);
            CloseHandle(handle);
            DeleteFileA(candidate.c_str());
            return nullptr;
        }
        // The stream mode follows the access asked for: "w+b" only when the handle may also read.
        std::FILE* file = _fdopen(fd, read_too ? "w+b" : "wb");
        if (file == nullptr) {
            *why = std::strerror(errno);
            _close(fd);
            DeleteFileA(candidate.c_str());
            return nullptr;
        }
        *temporary = candidate;
        return file;
    }
    *why = "no free temporary name beside it";
    return nullptr;
}

}  // namespace

std::FILE* create_beside(const std::string& path, new_file, std::string* temporary,
                         std::string* why) {
    return open_new_beside(path, false, temporary, why);
}

// Opened for reading as well, so a spool can be written, moved back with seek_to and read.
std::FILE* create_scratch_beside(const std::string& path, std::string* temporary,
                                 std::string* why) {
    return open_new_beside(path, true, temporary, why);
}

// _fseeki64 takes a 64-bit offset, so positions past 2 GiB can be reached.
bool seek_to(std::FILE* file, std::uint64_t offset) {
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool flush_to_disk(std::FILE* file, std::string* why) {
    if (std::fflush(file) != 0 || _commit(_fileno(file)) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

bool replace_with(const std::string& temporary, const std::string& path, std::string* why) {
    DWORD code = 0;
    bool moved = false;
    // The error code is taken inside the section, right after the move, before
    // forget_interrupt_cleanup can change it. MOVEFILE_WRITE_THROUGH makes the call return only
    // once the move is on the disk, so the directory is not flushed separately.
    without_interrupts([&] {
        moved = MoveFileExA(temporary.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        code = GetLastError();
        if (moved) {
            forget_interrupt_cleanup(temporary.c_str());
        }
    });
    if (!moved) {
        *why = error_message(code);
    }
    return moved;
}

void remove_file(const std::string& path) { DeleteFileA(path.c_str()); }

// FILE_SHARE_READ lets no one write the file while it is read. FILE_TYPE_DISK rejects pipes,
// consoles and character devices before any read.
bool read_private_file(const std::string& path, std::size_t most_bytes, std::string* text,
                       std::string* reason) {
    // Windows keeps who may read a file in its access list, which the
    // user's profile folder already keeps to the user: the kind of file
    // and its size are checked here.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *reason = "cannot be opened";
        return false;
    }
    LARGE_INTEGER size{};
    const char* fault = nullptr;
    // The size is checked up front, and again while reading in case the file grows. With
    // most_bytes 100, a 150-byte file is rejected without reading.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        fault = "is not a regular file";
    } else if (static_cast<unsigned long long>(size.QuadPart) > most_bytes) {
        fault = "is larger than a key file is";
    }
    text->clear();
    char piece[4096];
    while (fault == nullptr) {
        DWORD got = 0;
        if (!ReadFile(file, piece, sizeof piece, &got, nullptr)) {
            fault = "cannot be read";
        } else if (got == 0) {
            break;
        } else if (text->size() + got > most_bytes) {
            fault = "is larger than a key file is";
        } else {
            text->append(piece, got);
        }
    }
    CloseHandle(file);
    // On any fault the text read so far is cleared, so a caller never gets part of the file.
    if (fault != nullptr) {
        *reason = fault;
        text->clear();
        return false;
    }
    return true;
}

// Windows has no size limit on a process's files that a signal enforces.
void fail_writes_past_size_limit() {}

}  // namespace app_platform
