// A waveform as a plot and as numbers: zelquip --plot (SVG) and --samples
// of a 256 MiB int8 block, against zelquip streaming the same block with
// --block -o /dev/null, through zelquip-sim; with the peak memory of each
// run. Goals: the plot at half the streaming rate or more; every run under
// 16 MiB, as for a small block.
//
//   waveform_bench ZELQUIP ZELQUIP_SIM [RUNS]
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

const char* const ADDRESS = "127.0.9.6";
constexpr std::uint64_t BLOCK = 256ull << 20;

struct measured {
    double seconds = 1e9;  // the best run
    long peak_kib = 0;     // the largest
};

// The best of `runs` runs of `command`; negative seconds when one failed.
measured best_of(const std::vector<std::string>& command, int runs) {
    measured best;
    for (int i = 0; i < runs; ++i) {
        const bench::run_result run = bench::run_quiet(command);
        if (run.seconds < 0) {
            return {-1, 0};
        }
        best.seconds = std::min(best.seconds, run.seconds);
        best.peak_kib = std::max(best.peak_kib, run.peak_kib);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: waveform_bench ZELQUIP ZELQUIP_SIM [RUNS]\n");
        return 2;
    }
    const std::string zelquip = argv[1];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const pid_t simulator =
        bench::spawn_quiet({argv[2], "--points", std::to_string(BLOCK), ADDRESS});
    if (simulator < 0) {
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string picture = "/tmp/waveform_bench-" + std::to_string(getpid()) + ".svg";
    const std::vector<std::string> query = {"-c", "WAV:DATA?", ADDRESS};
    const auto with = [&](std::vector<std::string> options) {
        options.insert(options.begin(), zelquip);
        options.insert(options.end(), query.begin(), query.end());
        return options;
    };
    const measured stream = best_of(with({"-q", "--block", "-o", "/dev/null"}), runs);
    const measured plot = best_of(with({"-q", "--plot", picture}), runs);
    const measured both = best_of(with({"-q", "--samples", "int8", "-o", "/dev/null"}), 1);
    unlink(picture.c_str());
    kill(simulator, SIGTERM);
    waitpid(simulator, nullptr, 0);
    if (stream.seconds < 0 || plot.seconds < 0 || both.seconds < 0) {
        std::fprintf(stderr, "waveform_bench: a run failed\n");
        return 1;
    }
    const double mib = static_cast<double>(BLOCK) / (1 << 20);
    std::printf("a 256 MiB int8 block, best of %d:\n", runs);
    std::printf("  --block -o /dev/null     %7.0f MiB/s  peak %5.1f MiB\n", mib / stream.seconds,
                static_cast<double>(stream.peak_kib) / 1024);
    std::printf(
        "  --plot FILE.svg          %7.0f MiB/s  peak %5.1f MiB  (%.2fx the stream's rate)\n",
        mib / plot.seconds, static_cast<double>(plot.peak_kib) / 1024,
        stream.seconds / plot.seconds);
    std::printf("  --samples int8 (text)    %7.0f MiB/s  peak %5.1f MiB  (one run)\n",
                mib / both.seconds, static_cast<double>(both.peak_kib) / 1024);
    return 0;
}
