#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "process.h"

namespace testkit {

terminal_process::terminal_process(const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int slave = -1;
    char slave_name[256] = "";
    if (openpty(&master_, &slave, slave_name, nullptr, &size) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    close(slave);
    std::vector<std::string> command = arguments;
    std::vector<char*> argv;
    for (std::string& argument : command) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp = environment_with(environment);

    // A session of its own, in which the terminal, opened first, becomes
    // the controlling one.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, master_);
    posix_spawn_file_actions_addopen(&actions, 0, slave_name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    const int spawned =
        posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        close(master_);
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                                 std::strerror(spawned));
    }
}

terminal_process::~terminal_process() {
    if (!finished_) {
        kill(pid_, SIGKILL);
        finish(5);
    }
    close(master_);
}

void terminal_process::type(const std::string& keys) {
    std::size_t sent = 0;
    while (sent < keys.size()) {
        const ssize_t wrote = write(master_, keys.data() + sent, keys.size() - sent);
        if (wrote < 0 && errno != EINTR) {
            return;
        }
        sent += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
}

bool terminal_process::pump(int wait_milliseconds) {
    pollfd entry{master_, POLLIN, 0};
    if (poll(&entry, 1, wait_milliseconds) <= 0) {
        return true;
    }
    char chunk[4096];
    const ssize_t got = read(master_, chunk, sizeof chunk);
    if (got > 0) {
        shown_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    return got < 0 && errno == EINTR;  // EIO once the program and its terminal are gone
}

bool terminal_process::wait_for(const std::string& text, double limit_seconds) {
    const double deadline = now_seconds() + limit_seconds;
    for (;;) {
        const std::size_t at = shown_.find(text, searched_);
        if (at != std::string::npos) {
            searched_ = at + text.size();
            return true;
        }
        const double left = deadline - now_seconds();
        if (left <= 0) {
            return false;
        }
        if (!pump(static_cast<int>(std::min(left, 0.1) * 1000) + 1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

bool terminal_process::wait_until_editing(double limit_seconds) {
    const double deadline = now_seconds() + limit_seconds;
    for (;;) {
        // The master side gives the settings of the terminal it serves.
        termios settings{};
        if (tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ICANON) == 0) {
            return true;
        }
        if (now_seconds() > deadline) {
            return false;
        }
        pump(5);
    }
}

void terminal_process::send_signal(int signal_number) { kill(pid_, signal_number); }

void terminal_process::stop_and_continue() {
    kill(pid_, SIGSTOP);
    for (int tries = 0; tries < 1000; ++tries) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            break;
        }
        pump(2);
    }
    termios settings{};
    tcgetattr(master_, &settings);
    settings.c_lflag |= ICANON | ECHO;
    tcsetattr(master_, TCSANOW, &settings);
    kill(pid_, SIGCONT);
}

int terminal_process::finish(double limit_seconds) {
    if (finished_) {
        return exit_status_;
    }
    const double deadline = now_seconds() + limit_seconds;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (now_seconds() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        pump(20);
    }
    // What it wrote last.
    for (pollfd entry{master_, POLLIN, 0}; poll(&entry, 1, 0) > 0 && pump(0);) {
    }
    finished_ = true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_status_;
}

}  // namespace testkit
