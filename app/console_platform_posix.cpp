// Console services on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

void note_interrupt(int signal_number) {
    if (interrupt_status == 0) {
        interrupt_status = 128 + signal_number;
    }
}

void on_interrupt(int signal_number) {
    if (cleanup_path[0] != '\0') {
        unlink(cleanup_path);
    }
    _exit(128 + signal_number);
}

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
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
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
}

void watch_interrupts() {
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    action.sa_mask = interrupt_signals();
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
}

int interrupted() { return interrupt_status; }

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

file_kind kind_of(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return file_kind::missing;
    }
    return S_ISREG(status.st_mode) ? file_kind::regular : file_kind::other;
}

std::FILE* create_beside(const std::string& path, std::string* temporary, std::string* error) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = directory + "." + base + ".zelquip-XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // A new file of mkstemp's is private (0600); the reply file gets the
    // permissions any new file of the user's would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        close(fd);
        unlink(pattern.c_str());
        return nullptr;
    }
    *temporary = pattern;
    return file;
}

bool replace_with(const std::string& temporary, const std::string& path, std::string* error) {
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
        *error = "cannot write " + path + ": " + std::strerror(saved_errno);
    }
    return moved;
}

void remove_file(const std::string& path) { unlink(path.c_str()); }

}  // namespace console_platform
