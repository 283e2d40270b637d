// Console services on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console_platform.h"

namespace console_platform {

namespace {

// Read by the signal handler: a fixed buffer, written only while the
// signals are blocked.
char cleanup_path[4096] = "";

volatile sig_atomic_t interrupt_status = 0;
std::atomic<int> interrupt_socket{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void note_interrupt(int signal_number) {
    if (interrupt_status == 0) {
        interrupt_status = 128 + signal_number;
    }
    const int socket = interrupt_socket.load();
    if (socket >= 0) {
        shutdown(socket, SHUT_RDWR);
    }
}

void on_interrupt(int signal_number) {
    if (cleanup_path[0] != '\0') {
        unlink(cleanup_path);
    }
    _exit(128 + signal_number);
}

// Every signal whose default is to end the process, apart from those that a
// fault raises (SIGSEGV and its like) and SIGXFSZ, which is ignored so that
// a file grown past its limit fails its write.
constexpr int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,
                                  SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL};
// Those that watch_interrupts() takes as a request to stop.
constexpr int INTERRUPT_SIGNALS[] = {SIGHUP, SIGINT, SIGTERM};

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : ENDING_SIGNALS) {
        sigaddset(&set, signal_number);
    }
    return set;
}

}  // namespace

void show_notice(const char* text, const char* caption) {
    // The text goes out unchanged: one that ends in a line feed leaves an
    // empty line after it.
    std::fprintf(stderr, "zelquip: %s: %s\n", caption, text);
    std::fflush(stderr);
}

bool is_terminal(int stream) { return isatty(stream) == 1; }

void set_binary_output() {}

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_mask = interrupt_signals();
    for (const int signal_number : ENDING_SIGNALS) {
        sigaction(signal_number, &action, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

void watch_interrupts() {
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    action.sa_mask = interrupt_signals();
    for (const int signal_number : INTERRUPT_SIGNALS) {
        sigaction(signal_number, &action, nullptr);
    }
}

int interrupted() { return interrupt_status; }

void clear_interrupt() { interrupt_status = 0; }

void set_interrupt_socket(std::intptr_t socket) {
    interrupt_socket.store(static_cast<int>(socket));
}

void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

int socket_budget() {
    // Descriptors this process keeps for itself beside its sockets.
    constexpr long reserve = 16;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit cannot be the soft one: try a large value.
        if (raised.rlim_cur == RLIM_INFINITY) {
            raised.rlim_cur = 1 << 20;
        }
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    long open_now = 0;
    if (DIR* listing = opendir("/dev/fd")) {
        while (const dirent* entry = readdir(listing)) {
            open_now += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(listing);
    }
    const long most =
        limit.rlim_cur == RLIM_INFINITY ? (1L << 20) : static_cast<long>(limit.rlim_cur);
    const long budget = most - open_now - reserve;
    return budget < 1 ? 1 : (budget > (1L << 20) ? (1 << 20) : static_cast<int>(budget));
}

void run_threads(int count, std::size_t stack_bytes, const std::function<void(int)>& work) {
    struct start {
        const std::function<void(int)>* work;
        int index;
    };
    std::vector<start> starts(static_cast<std::size_t>(count > 0 ? count : 0));
    std::vector<pthread_t> threads;
    threads.reserve(starts.size());
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_bytes);
    // The threads take no interrupts: those go to the threads that watch
    // for them.
    const sigset_t held = interrupt_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    for (int i = 0; i < count; ++i) {
        starts[static_cast<std::size_t>(i)] = {&work, i};
        pthread_t made;
        const auto body = [](void* argument) -> void* {
            const auto* begin = static_cast<const start*>(argument);
            (*begin->work)(begin->index);
            return nullptr;
        };
        if (pthread_create(&made, &attributes, body, &starts[static_cast<std::size_t>(i)]) != 0) {
            break;
        }
        threads.push_back(made);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (threads.empty() && count > 0) {
        work(0);
    }
    for (const pthread_t each : threads) {
        pthread_join(each, nullptr);
    }
}

void set_interrupt_cleanup(const char* path) {
    const sigset_t held = interrupt_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &held, &previous);
    if (path == nullptr || std::strlen(path) >= sizeof cleanup_path) {
        cleanup_path[0] = '\0';
    } else {
        std::strcpy(cleanup_path, path);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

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

bool flush_to_disk(std::FILE* file, std::string* why) {
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        *why = reason(errno);
        return false;
    }
    return true;
}

bool replace_with(const std::string& temporary, const std::string& path, std::string* why) {
    const sigset_t held = interrupt_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &held, &previous);
    const bool moved = rename(temporary.c_str(), path.c_str()) == 0;
    const int saved_errno = errno;
    if (moved) {
        cleanup_path[0] = '\0';
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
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

bool open_standard_streams() {
    for (int stream = 0; stream <= 2; ++stream) {
        if (fcntl(stream, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor: this stream's own.
            const int null = open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
            if (null != stream) {
                return false;
            }
        }
    }
    return true;
}

void remove_file(const std::string& path) { unlink(path.c_str()); }

}  // namespace console_platform
