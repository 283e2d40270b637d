// Whole-process cost of the identification query: zelquip against a minimal
// client that does only a blocking connect, one send and one read, both
// against a fast local instrument. Prints the medians and their ratio.
//
//   identify_bench ZELQUIP MINIMAL_CLIENT [RUNS]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_util.h"
#include "sim/server.h"
#include "wire/wire.h"

namespace {

const char* const ADDRESS = "127.0.9.1";

class identity_session : public sim::session {
public:
    void on_message(std::string_view, sim::channel& out) override {
        static const std::string reply = [] {
            const std::string text = "BENCH,FAST,0001,1.0\n";
            return wire::message(text);
        }();
        out.write(reply);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: identify_bench ZELQUIP MINIMAL_CLIENT [RUNS]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 500;
    sim::server_options options;
    options.address = ADDRESS;
    options.make_session = [] { return std::make_unique<identity_session>(); };
    std::string error;
    const auto instrument = sim::server::start(options, &error);
    if (!instrument) {
        std::fprintf(stderr, "identify_bench: %s\n", error.c_str());
        return 1;
    }
    std::vector<double> zelquip_times;
    std::vector<double> minimal_times;
    std::vector<double> zelquip_faults;
    std::vector<double> minimal_faults;
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so that drift in the machine's load hits both alike.
        const bench::run_result ours = bench::run_quiet({argv[1], ADDRESS});
        const bench::run_result floor = bench::run_quiet({argv[2], ADDRESS});
        if (ours.seconds < 0 || floor.seconds < 0) {
            std::fprintf(stderr, "identify_bench: a run failed\n");
            return 1;
        }
        zelquip_times.push_back(ours.seconds);
        minimal_times.push_back(floor.seconds);
        zelquip_faults.push_back(static_cast<double>(ours.minor_faults));
        minimal_faults.push_back(static_cast<double>(floor.minor_faults));
    }
    const double ours = bench::median(zelquip_times);
    const double floor = bench::median(minimal_times);
    std::printf("identification query, %d runs each, median wall time and page faults\n", runs);
    std::printf("  zelquip         %8.3f ms  %4.0f faults\n", ours * 1000,
                bench::median(zelquip_faults));
    std::printf("  minimal client  %8.3f ms  %4.0f faults\n", floor * 1000,
                bench::median(minimal_faults));
    std::printf("  ratio           %8.3f (goal: 1.1 or less)\n", ours / floor);
    return 0;
}
