#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace testkit {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<char*> environment_with(const std::vector<std::string>& added) {
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view existing(*entry);
        bool replaced = false;
        for (const std::string& each : added) {
            const std::size_t equals = each.find('=');
            replaced = replaced || existing.substr(0, equals + 1) == each.substr(0, equals + 1);
        }
        if (!replaced) {
            entries.push_back(*entry);
        }
    }
    for (const std::string& entry : added) {
        entries.push_back(const_cast<char*>(entry.c_str()));
    }
    entries.push_back(nullptr);
    return entries;
}

child_process::child_process(const std::vector<std::string>& arguments, const std::string& input,
                             const std::vector<std::string>& environment)
    : input_(input) {
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The child starts with default signal handling and no signal blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp = environment_with(environment);

    started_ = now_seconds();
    const int spawned =
        posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (spawned != 0) {
        close(in_fd_);
        close(out_fd_);
        close(err_fd_);
        throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(spawned));
    }
    signal(SIGPIPE, SIG_IGN);
    fcntl(in_fd_, F_SETFL, O_NONBLOCK);
    if (input_.empty()) {
        close(in_fd_);
        in_fd_ = -1;
    }
}

child_process::~child_process() {
    if (!finished_) {
        kill(pid_, SIGKILL);
        finish(5);
    }
}

void child_process::pump(int wait_milliseconds) {
    pollfd entries[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
    if (poll(entries, 3, wait_milliseconds) <= 0) {
        return;
    }
    char chunk[65536];
    for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? out_fd_ : err_fd_;
        if (fd >= 0 && (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got > 0) {
                (i == 0 ? result_.out : result_.err).append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
    }
    if (in_fd_ >= 0 && (entries[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const ssize_t sent =
            write(in_fd_, input_.data() + input_sent_, input_.size() - input_sent_);
        if (sent > 0) {
            input_sent_ += static_cast<std::size_t>(sent);
        }
        if (sent < 0 || input_sent_ == input_.size()) {
            close(in_fd_);
            in_fd_ = -1;
        }
    }
}

bool child_process::wait_for_err(const std::string& text, double limit_seconds) {
    const double deadline = now_seconds() + limit_seconds;
    while (result_.err.find(text) == std::string::npos) {
        if (err_fd_ < 0 || now_seconds() > deadline) {
            return false;
        }
        pump(50);
    }
    return true;
}

bool child_process::wait_for_out(const std::string& text, double limit_seconds) {
    const double deadline = now_seconds() + limit_seconds;
    while (result_.out.find(text) == std::string::npos) {
        if (out_fd_ < 0 || now_seconds() > deadline) {
            return false;
        }
        pump(50);
    }
    return true;
}

void child_process::send_signal(int signal_number) { kill(pid_, signal_number); }

process_result child_process::finish(double limit_seconds) {
    const double deadline = now_seconds() + limit_seconds;
    bool killed = false;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        if (!killed && now_seconds() > deadline) {
            kill(pid_, SIGKILL);
            killed = true;
        }
        pump(50);
    }
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
    result_.seconds = now_seconds() - started_;
    if (WIFEXITED(status)) {
        result_.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
    return result_;
}

process_result run_process(const std::vector<std::string>& arguments, const std::string& input,
                           double limit_seconds, const std::vector<std::string>& environment) {
    child_process child(arguments, input, environment);
    return child.finish(limit_seconds);
}

}  // namespace testkit
