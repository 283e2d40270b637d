// Streaming a large reply: zelquip writing a waveform to /dev/null against
// the floor of a minimal client with large reads, both against zelquip-sim
// (blocks of 64 KiB); and zelquip's peak memory for a small and a large reply.
//
//   stream_bench ZELQUIP ZELQUIP_SIM MINIMAL_STREAM_CLIENT [RUNS]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

const char* const ADDRESS = "127.0.9.3";

// Runs zelquip-sim with `points` samples for the length of `work`.
template <typename Work>
bool with_simulator(const std::string& simulator, std::uint64_t points, Work work) {
    const pid_t pid = bench::spawn_quiet({simulator, "--points", std::to_string(points), ADDRESS});
    if (pid < 0) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool done = work();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: stream_bench ZELQUIP ZELQUIP_SIM MINIMAL_STREAM_CLIENT [RUNS]\n");
        return 2;
    }
    const std::string zelquip = argv[1];
    const std::string simulator = argv[2];
    const std::string floor_client = argv[3];
    const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
    const std::vector<std::string> query = {zelquip, "-q",        "-o",   "/dev/null",
                                            "-c",    "WAV:DATA?", ADDRESS};

    constexpr std::uint64_t big = 256ull << 20;
    double ours = 1e9;
    double floor = 1e9;
    const bool measured = with_simulator(simulator, big, [&] {
        for (int i = 0; i < runs; ++i) {
            const bench::run_result mine = bench::run_quiet(query);
            const bench::run_result least = bench::run_quiet({floor_client, ADDRESS});
            if (mine.seconds < 0 || least.seconds < 0) {
                return false;
            }
            ours = std::min(ours, mine.seconds);
            floor = std::min(floor, least.seconds);
        }
        return true;
    });
    if (!measured) {
        std::fprintf(stderr, "stream_bench: a run failed\n");
        return 1;
    }
    const double mib = static_cast<double>(big) / (1 << 20);
    std::printf("256 MiB reply in 64 KiB blocks to /dev/null, best of %d\n", runs);
    std::printf("  zelquip          %8.1f MiB/s\n", mib / ours);
    std::printf("  minimal client   %8.1f MiB/s\n", mib / floor);
    std::printf("  ratio            %8.2f (goal: 0.8 or more)\n", floor / ours);
    for (const std::uint64_t size : {std::uint64_t{16} << 20, big}) {
        long peak = 0;
        with_simulator(simulator, size, [&] {
            peak = bench::run_quiet(query).peak_kib;
            return peak > 0;
        });
        std::printf("  peak memory, %3llu MiB reply  %6.1f MiB (goal: under 8)\n",
                    static_cast<unsigned long long>(size >> 20), static_cast<double>(peak) / 1024);
    }
    return 0;
}
