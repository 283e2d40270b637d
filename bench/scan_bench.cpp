// The scan against loopback ranges, as a user runs it: a /24 of silent
// addresses (listeners whose accept queue is full) with -t 1, and a /16 of
// refusing addresses; each with two instruments, served here. Best of N
// runs, wall time and peak memory.
//
//   scan_bench ZELQUIP [RUNS]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "net/net.h"
#include "sim/server.h"
#include "wire/wire.h"

namespace {

// Ranges of their own, away from the tests' addresses and 127.0.0.1.
const char* const SILENT_SUBNET = "127.0.10.";
const char* const WIDE_NETWORK = "127.77.";

class identity_session : public sim::session {
public:
    void on_message(std::string_view, sim::channel& out) override {
        static const std::string reply = [] {
            const std::string text = "BENCH,SCAN,0001,1.0\n";
            return wire::message(text);
        }();
        out.write(reply);
    }
};

std::unique_ptr<sim::server> instrument_at(const std::string& address) {
    sim::server_options options;
    options.address = address;
    options.make_session = [] { return std::make_unique<identity_session>(); };
    std::string error;
    auto made = sim::server::start(options, &error);
    if (!made) {
        std::fprintf(stderr, "scan_bench: %s\n", error.c_str());
        std::exit(1);
    }
    return made;
}

// Listeners whose accept queue is full: a connection attempt to them gets
// no answer at all.
class silent_addresses {
public:
    explicit silent_addresses(const std::vector<std::string>& addresses) {
        for (const std::string& address : addresses) {
            std::string error;
            const net::handle listener = net::listen_on(address, 1861, 0, &error);
            if (listener == net::NONE) {
                std::fprintf(stderr, "scan_bench: %s: %s\n", address.c_str(), error.c_str());
                std::exit(1);
            }
            handles_.push_back(listener);
            // A backlog of 0 holds one connection: the next ones fill it.
            for (int i = 0; i < 3; ++i) {
                handles_.push_back(net::start_connect(address, 1861));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~silent_addresses() {
        for (const net::handle each : handles_) {
            net::close_socket(each);
        }
    }

private:
    std::vector<net::handle> handles_;
};

bench::run_result best_of(int runs, const std::vector<std::string>& command) {
    bench::run_result best;
    for (int i = 0; i < runs; ++i) {
        const bench::run_result run = bench::run_quiet(command);
        if (run.seconds < 0) {
            std::fprintf(stderr, "scan_bench: a run failed\n");
            std::exit(1);
        }
        if (best.seconds < 0 || run.seconds < best.seconds) {
            best = run;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: scan_bench ZELQUIP [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // Four descriptors for each silent address.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<std::string> silent;
    for (int host = 1; host <= 254; ++host) {
        if (host != 20 && host != 200) {
            silent.push_back(SILENT_SUBNET + std::to_string(host));
        }
    }
    {
        const silent_addresses hold(silent);
        const auto first = instrument_at(SILENT_SUBNET + std::string("20"));
        const auto second = instrument_at(SILENT_SUBNET + std::string("200"));
        const bench::run_result run =
            best_of(runs, {argv[1], "--scan", SILENT_SUBNET + std::string("0/24"), "-t", "1"});
        std::printf("a /24 of 252 silent addresses and 2 instruments, -t 1, best of %d\n", runs);
        std::printf("  wall time  %8.3f s   (goal: 1.3 s or less)\n", run.seconds);
        std::printf("  peak memory %7.1f MiB\n", static_cast<double>(run.peak_kib) / 1024);
    }
    {
        const auto first = instrument_at(WIDE_NETWORK + std::string("3.4"));
        const auto second = instrument_at(WIDE_NETWORK + std::string("250.9"));
        const bench::run_result run =
            best_of(runs, {argv[1], "--scan", WIDE_NETWORK + std::string("0.0/16")});
        std::printf("a /16 of refusing addresses and 2 instruments, best of %d\n", runs);
        std::printf("  wall time  %8.3f s   (goal: 10 s or less)\n", run.seconds);
        std::printf("  peak memory %7.1f MiB (goal: under 32 MiB)\n",
                    static_cast<double>(run.peak_kib) / 1024);
    }
    return 0;
}
