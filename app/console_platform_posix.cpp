// Console services on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console_platform.h"

namespace console_platform {

namespace {

// Read by the signal handler: a fixed buffer, written only while the
// signals are blocked.
char cleanup_path[4096] = "";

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
