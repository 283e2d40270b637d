#include "bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "wire/wire.h"

extern char** environ;

namespace bench {

pid_t spawn_quiet(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

run_result run_quiet(const std::vector<std::string>& arguments) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn_quiet(arguments);
    run_result result;
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return result;
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.peak_kib = usage.ru_maxrss;
    result.minor_faults = usage.ru_minflt;
    return result;
}

int connect_to(const char* address) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(1861);
    inet_pton(AF_INET, address, &target.sin_addr);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

bool read_exact(int fd, void* place, std::size_t length) {
    auto* at = static_cast<unsigned char*>(place);
    while (length > 0) {
        const ssize_t got = recv(fd, at, length, 0);
        if (got <= 0) {
            return false;
        }
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

namespace {

// Sends `command`, then reads its blocks, each into the place `place_of`
// gives for its length (nullptr: no room); the reply's size, or 0.
template <typename PlaceOf>
std::size_t exchange(int fd, std::string_view command, PlaceOf&& place_of) {
    const std::string request = wire::message(command);
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        return 0;
    }
    std::size_t total = 0;
    for (;;) {
        std::uint8_t header[wire::HEADER_BYTES];
        if (!read_exact(fd, header, sizeof header)) {
            return 0;
        }
        const std::size_t block = wire::length_of(header);
        unsigned char* const place = place_of(total, block);
        if (place == nullptr || !read_exact(fd, place, block)) {
            return 0;
        }
        total += block;
        if ((header[0] & wire::FLAG_END) != 0) {
            return total;
        }
    }
}

}  // namespace

std::size_t query(int fd, std::string_view command, std::vector<unsigned char>& data) {
    return exchange(fd, command, [&data](std::size_t, std::size_t block) {
        if (data.size() < block) {
            data.resize(block);
        }
        return data.data();
    });
}

std::size_t query_whole(int fd, std::string_view command, unsigned char* whole,
                        std::size_t capacity) {
    return exchange(fd, command, [whole, capacity](std::size_t at, std::size_t block) {
        return at + block <= capacity ? whole + at : nullptr;
    });
}

}  // namespace bench
