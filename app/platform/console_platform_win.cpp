// Console services on Windows.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console_platform.h"

namespace console_platform {

namespace {

// The console's control handler runs on a thread of its own: the lock keeps
// it from removing the file while it is being put in place.
CRITICAL_SECTION cleanup_lock;
char cleanup_path[MAX_PATH * 4] = "";
bool lock_ready = false;

void ensure_lock() {
    if (!lock_ready) {
        InitializeCriticalSection(&cleanup_lock);
        lock_ready = true;
    }
}

// Handler registered by install_interrupt_handler; it runs on the console's own thread and ends
// the process without returning. The lock makes a set_interrupt_cleanup or replace_with already in
// progress finish first, and it stays held until the process ends. Ctrl-C and Ctrl-Break exit with
// 130; any other event, such as closing the window, logging off or shutting down, exits with 143.
BOOL WINAPI on_control(DWORD event) {
    EnterCriticalSection(&cleanup_lock);
    if (cleanup_path[0] != '\0') {
        DeleteFileA(cleanup_path);
    }
    // Ctrl-C and Ctrl-Break end the run as an interrupt does on POSIX.
    ExitProcess(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 128 + 15);
}

// Zero until an event arrives. The first event's status sticks until clear_interrupt: with Ctrl-C
// then Ctrl-Break, the first stores 130 and the second finds a nonzero value and leaves it.
std::atomic<int> interrupt_status{0};

// -1 means no socket. The value is kept as intptr_t because SOCKET is a pointer-sized unsigned
// handle.
std::atomic<std::intptr_t> interrupt_socket{-1};

// Records the event instead of ending the process. Returning TRUE tells Windows the event is
// handled, so the process goes on running. Handlers registered later are asked first, so once this
// one follows on_control, on_control is not reached.
BOOL WINAPI note_control(DWORD event) {
    int expected = 0;
    interrupt_status.compare_exchange_strong(
        expected, event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 128 + 15);
    // Shutting the socket down in both directions makes a recv or send blocked on it return, so
    // the thread using it can look at interrupted().
    const std::intptr_t socket = interrupt_socket.load();
    if (socket != -1) {
        shutdown(static_cast<SOCKET>(socket), SD_BOTH);
    }
    return TRUE;
}

// The system's text for `code`, with trailing newlines, carriage returns and periods stripped so
// it can end a sentence: "Access is denied.\r\n" becomes "Access is denied". If FormatMessageA
// fails, the buffer stays empty and "" is returned.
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

void show_notice(const char* text, const char* caption) {
    // One OK button, no owner: the program waits until it is dismissed.
    MessageBoxA(nullptr, text, caption, MB_OK);
}

bool is_terminal(int stream) { return _isatty(stream) != 0; }

// Stops the C runtime turning "\n" into "\r\n" on stdout, so the bytes written reach the output
// unchanged.
void set_binary_output() { _setmode(_fileno(stdout), _O_BINARY); }

// The lock is set up before the handler can run, so on_control never enters an uninitialised
// critical section.
void install_interrupt_handler() {
    ensure_lock();
    SetConsoleCtrlHandler(on_control, TRUE);
}

void watch_interrupts() { SetConsoleCtrlHandler(note_control, TRUE); }

int interrupted() { return interrupt_status.load(); }

void clear_interrupt() { interrupt_status.store(0); }

void set_interrupt_socket(std::intptr_t socket) { interrupt_socket.store(socket); }

// Both C streams are flushed first, so buffered output is written before the process ends with
// `status`.
void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(static_cast<UINT>(status));
}

int socket_budget() {
    // Windows sockets are handles, with no per-process limit worth the name.
    return 1 << 20;
}

// Runs work(i) for each i from 0 to count-1, each on a thread of its own, and waits for all of
// them. `starts` is sized once and never grows, so the pointers handed to threads stay valid. If
// creating a thread fails, no more are started: with count 4 and the third creation failing, only
// work(0) and work(1) run. If none start, work(0) runs on the calling thread. A count of 0 or less
// runs nothing.
void run_threads(int count, std::size_t stack_bytes, const std::function<void(int)>& work) {
    struct start {
        const std::function<void(int)>* work;
        int index;
    };
    std::vector<start> starts(static_cast<std::size_t>(count > 0 ? count : 0));
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i) {
        starts[static_cast<std::size_t>(i)] = {&work, i};
        // Captures nothing, so it converts to the plain function pointer that CreateThread takes.
        const auto body = [](LPVOID argument) -> DWORD {
            const auto* begin = static_cast<const start*>(argument);
            (*begin->work)(begin->index);
            return 0;
        };
        // The flag makes `stack_bytes` reserved address space rather than memory committed up
        // front.
        const HANDLE made =
            CreateThread(nullptr, stack_bytes, body, &starts[static_cast<std::size_t>(i)],
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (made == nullptr) {
            break;
        }
        threads.push_back(made);
    }
    if (threads.empty() && count > 0) {
        work(0);
    }
    for (const HANDLE each : threads) {
        WaitForSingleObject(each, INFINITE);
        CloseHandle(each);
    }
}

// Under the lock, on_control sees either the old path or the whole new one. A null path, or one
// whose length leaves no room for the terminator, clears the path so nothing is removed.
void set_interrupt_cleanup(const char* path) {
    ensure_lock();
    EnterCriticalSection(&cleanup_lock);
    if (path == nullptr || std::strlen(path) >= sizeof cleanup_path) {
        cleanup_path[0] = '\0';
    } else {
        std::strcpy(cleanup_path, path);
    }
    LeaveCriticalSection(&cleanup_lock);
}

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

// Each name joins the process ID and the tick count plus the attempt number, after a dotted copy
// of the base name. With pid 42 and tick 1000, "out\r.txt" gives "out\.r.txt.zelquip-42-1000" on
// the first attempt.
std::FILE* create_beside(const std::string& path, new_file, std::string* temporary,
                         std::string* why) {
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
        int fd = -1;
        // _O_EXCL makes an existing name fail with EEXIST, which moves on to the next attempt.
        // _SH_DENYWR keeps others from opening the file for writing meanwhile.
        const errno_t opened =
            _sopen_s(&fd, candidate.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYWR,
                     _S_IREAD | _S_IWRITE);
        if (opened == EEXIST) {
            continue;
        }
        if (opened != 0) {
            *why = std::strerror(opened);
            return nullptr;
        }
        std::FILE* file = _fdopen(fd, "wb");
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

// fflush moves the C buffer to the system, and _commit asks the system to write it to the disk;
// neither alone gets the data onto the disk.
bool flush_to_disk(std::FILE* file, std::string* why) {
    if (std::fflush(file) != 0 || _commit(_fileno(file)) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

// The move and the clearing of cleanup_path share one locked section, so Ctrl-C either deletes the
// temporary before the move or finds nothing to delete after it. GetLastError is read at once,
// before other calls can change it.
bool replace_with(const std::string& temporary, const std::string& path, std::string* why) {
    ensure_lock();
    EnterCriticalSection(&cleanup_lock);
    const bool moved = MoveFileExA(temporary.c_str(), path.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    const DWORD code = GetLastError();
    if (moved) {
        cleanup_path[0] = '\0';
    }
    LeaveCriticalSection(&cleanup_lock);
    if (!moved) {
        *why = error_message(code);
    }
    return moved;
}

bool open_standard_streams() {
    // Windows keeps sockets apart from the C library's descriptors: no
    // socket can take a closed stream's place.
    return true;
}

void remove_file(const std::string& path) { DeleteFileA(path.c_str()); }

}  // namespace console_platform
