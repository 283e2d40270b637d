// Many short commands on one connection: zelquip -f with 10,000 "*OPC?"
// against a minimal client that sends each as one block and flushes each
// reply, both against the simulated instrument served here. Best of N runs.
//
//   command_bench ZELQUIP MINIMAL_COMMAND_CLIENT [RUNS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "sim/server.h"
#include "sim/simulator.h"

namespace {

const char* const ADDRESS = "127.0.9.4";
constexpr int COMMANDS = 10000;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: command_bench ZELQUIP MINIMAL_COMMAND_CLIENT [RUNS]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    sim::server_options options;
    options.address = ADDRESS;
    options.make_session = [] {
        return sim::make_simulator_session(sim::instrument_settings{}, sim::fault{});
    };
    std::string error;
    const auto instrument = sim::server::start(options, &error);
    if (!instrument) {
        std::fprintf(stderr, "command_bench: %s\n", error.c_str());
        return 1;
    }
    const std::string script = "/tmp/zelquip_command_bench_" + std::to_string(getpid());
    {
        std::ofstream out(script);
        for (int i = 0; i < COMMANDS; ++i) {
            out << "*OPC?\n";
        }
    }
    // The best wall time and the least processor time of each.
    double ours = -1;
    double floor = -1;
    double ours_cpu = -1;
    double floor_cpu = -1;
    const auto keep_least = [](double* kept, double value) {
        *kept = *kept < 0 || value < *kept ? value : *kept;
    };
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so that drift in the machine's load hits both alike.
        const bench::run_result run_ours = bench::run_quiet({argv[1], "-f", script, ADDRESS});
        const bench::run_result run_floor = bench::run_quiet({argv[2], ADDRESS, script});
        if (run_ours.seconds < 0 || run_floor.seconds < 0) {
            std::fprintf(stderr, "command_bench: a run failed\n");
            std::remove(script.c_str());
            return 1;
        }
        keep_least(&ours, run_ours.seconds);
        keep_least(&floor, run_floor.seconds);
        keep_least(&ours_cpu, run_ours.cpu_seconds);
        keep_least(&floor_cpu, run_floor.cpu_seconds);
    }
    std::remove(script.c_str());
    std::printf("%d short queries on one connection, best of %d\n", COMMANDS, runs);
    std::printf("                   wall time               processor time\n");
    std::printf("  zelquip -f       %8.3f s  %8.0f/s    %8.3f s\n", ours, COMMANDS / ours,
                ours_cpu);
    std::printf("  minimal client   %8.3f s  %8.0f/s    %8.3f s\n", floor, COMMANDS / floor,
                floor_cpu);
    std::printf("  ratio            %8.3f (goal: 1.1 or less)  %8.3f\n", ours / floor,
                ours_cpu / floor_cpu);
    return 0;
}
