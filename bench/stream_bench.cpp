// Streaming a large reply: zelquip writing a waveform to /dev/null against
// the floor of a minimal client with large reads, both against zelquip-sim
// (blocks of 64 KiB); and zelquip's peak memory for a small and a large reply.
//
//   stream_bench ZELQUIP ZELQUIP_SIM MINIMAL_STREAM_CLIENT [RUNS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char* const ADDRESS = "127.0.9.3";

struct run_result {
    double seconds = -1;
    long peak_kib = 0;
};

pid_t spawn(const std::vector<std::string>& arguments, const char* out) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

run_result run(const std::vector<std::string>& arguments) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(arguments, "/dev/null");
    run_result result;
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return result;
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.peak_kib = usage.ru_maxrss;
    return result;
}

// Runs zelquip-sim with `points` samples for the length of `work`.
template <typename Work>
bool with_simulator(const std::string& simulator, std::uint64_t points, Work work) {
    const pid_t pid = spawn({simulator, "--points", std::to_string(points), ADDRESS}, "/dev/null");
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
            const run_result mine = run(query);
            const run_result least = run({floor_client, ADDRESS});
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
            peak = run(query).peak_kib;
            return peak > 0;
        });
        std::printf("  peak memory, %3llu MiB reply  %6.1f MiB (goal: under 8)\n",
                    static_cast<unsigned long long>(size >> 20), static_cast<double>(peak) / 1024);
    }
    return 0;
}
