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

#include "bench/bench_util.h"

extern char** environ;

namespace {

const char* const ADDRESS = "127.0.9.2";

int connect_to_simulator() { return bench::connect_to(ADDRESS); }

// One query and its whole reply; false when the connection failed.
bool round_trip(int fd, std::vector<unsigned char>& data) {
    return bench::query(fd, "*IDN?\n", data) > 0;
}

double measure(int clients, double seconds) {
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            const int fd = connect_to_simulator();
            std::vector<unsigned char> data(4096);
            long done = 0;
            while (fd >= 0 && std::chrono::steady_clock::now() < end) {
                if (!round_trip(fd, data)) {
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
