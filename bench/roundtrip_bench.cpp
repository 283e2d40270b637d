// Round trips per second through zelquip-sim: N client connections, each
// sending *IDN? and reading the whole reply in a loop, for N = 1 and 8.
//
//   roundtrip_bench ZELQUIP_SIM [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char* const ADDRESS = "127.0.9.2";

int connect_to_simulator() {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(1861);
    inet_pton(AF_INET, ADDRESS, &target.sin_addr);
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

bool read_exact(int fd, unsigned char* place, std::size_t length) {
    while (length > 0) {
        const ssize_t got = recv(fd, place, length, 0);
        if (got <= 0) {
            return false;
        }
        place += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// One query and its whole reply; false when the connection failed.
bool round_trip(int fd) {
    static const char request[] = "\x81\x01\x00\x00\x00\x00\x00\x06*IDN?\n";
    if (send(fd, request, sizeof request - 1, 0) != static_cast<ssize_t>(sizeof request - 1)) {
        return false;
    }
    unsigned char data[4096];
    for (;;) {
        unsigned char header[8];
        if (!read_exact(fd, header, sizeof header)) {
            return false;
        }
        const std::size_t length = (std::size_t{header[4]} << 24) | (std::size_t{header[5]} << 16) |
                                   (std::size_t{header[6]} << 8) | header[7];
        if (length > sizeof data || !read_exact(fd, data, length)) {
            return false;
        }
        if ((header[0] & 0x01) != 0) {
            return true;
        }
    }
}

double measure(int clients, double seconds) {
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            const int fd = connect_to_simulator();
            long done = 0;
            while (fd >= 0 && std::chrono::steady_clock::now() < end) {
                if (!round_trip(fd)) {
                    failed = true;
                    break;
                }
                ++done;
            }
            failed = failed || fd < 0;
            close(fd);
            total += done;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return failed ? -1 : static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: roundtrip_bench ZELQUIP_SIM [SECONDS]\n");
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3;
    char* sim_argv[] = {argv[1], const_cast<char*>(ADDRESS), nullptr};
    pid_t simulator = 0;
    if (posix_spawn(&simulator, argv[1], nullptr, nullptr, sim_argv, environ) != 0) {
        std::fprintf(stderr, "roundtrip_bench: cannot start %s\n", argv[1]);
        return 1;
    }
    int status = 0;
    std::printf("round trips of *IDN? through zelquip-sim, %.0f s per figure, best of 3\n",
                seconds);
    for (const int clients : {1, 8}) {
        double best = -1;
        for (int run = 0; run < 3; ++run) {
            best = std::max(best, measure(clients, seconds));
        }
        if (best < 0) {
            std::fprintf(stderr, "roundtrip_bench: a connection failed\n");
            status = 1;
            break;
        }
        std::printf("  %d connection%s  %10.0f round trips/s\n", clients, clients == 1 ? " " : "s",
                    best);
        std::fflush(stdout);
    }
    kill(simulator, SIGTERM);
    waitpid(simulator, nullptr, 0);
    return status;
}
