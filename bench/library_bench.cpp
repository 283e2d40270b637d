// The library against a minimal client of its own, through zelquip-sim:
// *IDN? round trips a second on one connection (zq_query against one send
// and the header and data reads, goal: within 1.1x), and a 256 MiB block
// read whole (zq_read against reading it into one reused buffer, the
// streaming floor, goal: at least 0.8x), with the peak memory of a process
// that does the zq_read (goal: the reply plus less than 8 MiB).
//
//   library_bench ZELQUIP_SIM [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "zelquip.h"

namespace {

const char* const ADDRESS = "127.0.9.4";
constexpr std::size_t BLOCK_BYTES = std::size_t{256} << 20;

using clock_type = std::chrono::steady_clock;

int connect_to_simulator() { return bench::connect_to(ADDRESS); }

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Round trips a second, for `seconds`.
double minimal_round_trips(double seconds) {
    const int fd = connect_to_simulator();
    std::vector<unsigned char> data(4096);
    long done = 0;
    const auto start = clock_type::now();
    while (fd >= 0 && seconds_since(start) < seconds && bench::query(fd, "*IDN?\n", data) > 0) {
        ++done;
    }
    close(fd);
    return static_cast<double>(done) / seconds_since(start);
}

double library_round_trips(double seconds) {
    int result = 0;
    zq_connection* c = zq_open(ADDRESS, 3, &result);
    long done = 0;
    const auto start = clock_type::now();
    while (c != nullptr && seconds_since(start) < seconds) {
        void* reply = nullptr;
        std::size_t length = 0;
        if (zq_query(c, "*IDN?", &reply, &length, 0) != ZQ_OK) {
            break;
        }
        zq_free(reply);
        ++done;
    }
    zq_close(c);
    return static_cast<double>(done) / seconds_since(start);
}

// MiB a second of the 256 MiB block.
double minimal_stream() {
    const int fd = connect_to_simulator();
    std::vector<unsigned char> data;
    const auto start = clock_type::now();
    const std::size_t got = fd >= 0 ? bench::query(fd, "WAV:DATA?\n", data) : 0;
    const double seconds = seconds_since(start);
    close(fd);
    return got >= BLOCK_BYTES ? static_cast<double>(got) / seconds / (1 << 20) : -1;
}

// MiB a second of the block read whole into a fresh buffer of its size, as
// a reply that is kept must be: the first touch of each page costs what it
// costs on this machine, whoever reads.
double minimal_whole() {
    const int fd = connect_to_simulator();
    const auto start = clock_type::now();
    auto* whole = static_cast<unsigned char*>(std::malloc(BLOCK_BYTES + 64));
    const std::size_t got = fd >= 0 && whole != nullptr
                                ? bench::query_whole(fd, "WAV:DATA?\n", whole, BLOCK_BYTES + 64)
                                : 0;
    const double seconds = seconds_since(start);
    std::free(whole);
    close(fd);
    return got >= BLOCK_BYTES ? static_cast<double>(got) / seconds / (1 << 20) : -1;
}

// MiB a second of zq_read of the block, in a process of its own whose
// peak memory is then known; `peak_kib` is set to it.
double library_read(long* peak_kib) {
    int channel[2];
    if (pipe(channel) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        int result = 0;
        zq_connection* c = zq_open(ADDRESS, 10, &result);
        void* reply = nullptr;
        std::size_t length = 0;
        const auto start = clock_type::now();
        const bool read = c != nullptr && zq_query(c, "WAV:DATA?", &reply, &length, 0) == ZQ_OK &&
                          length >= BLOCK_BYTES;
        const double rate =
            read ? static_cast<double>(length) / seconds_since(start) / (1 << 20) : -1;
        zq_free(reply);
        zq_close(c);
        const bool told = write(channel[1], &rate, sizeof rate) == sizeof rate;
        _exit(told ? 0 : 1);
    }
    close(channel[1]);
    double rate = -1;
    if (read(channel[0], &rate, sizeof rate) != sizeof rate) {
        rate = -1;
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    *peak_kib = usage.ru_maxrss;
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: library_bench ZELQUIP_SIM [SECONDS]\n");
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3;
    const pid_t simulator = bench::spawn_quiet(
        {argv[1], "--points", std::to_string(BLOCK_BYTES), std::string(ADDRESS)});
    if (simulator < 0) {
        std::fprintf(stderr, "library_bench: cannot start %s\n", argv[1]);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double minimal = 0;
    double library = 0;
    for (int run = 0; run < 3; ++run) {
        minimal = std::max(minimal, minimal_round_trips(seconds));
        library = std::max(library, library_round_trips(seconds));
    }
    std::printf("*IDN? round trips, one connection, best of 3:\n");
    std::printf(
        "  minimal client %10.0f /s\n  zq_query       %10.0f /s  (%.2fx the minimal's time)\n",
        minimal, library, library > 0 ? minimal / library : 0);
    double floor = -1;
    double fresh = -1;
    double whole = -1;
    long peak_kib = 0;
    for (int run = 0; run < 3; ++run) {
        floor = std::max(floor, minimal_stream());
        fresh = std::max(fresh, minimal_whole());
        long peak = 0;
        const double rate = library_read(&peak);
        if (rate > whole) {
            whole = rate;
        }
        peak_kib = std::max(peak_kib, peak);
    }
    std::printf("a 256 MiB block, best of 3:\n");
    std::printf("  minimal client %8.0f MiB/s (into one reused buffer: the streaming floor)\n",
                floor);
    std::printf("  minimal client %8.0f MiB/s (kept whole, in a fresh buffer)\n", fresh);
    std::printf(
        "  zq_read        %8.0f MiB/s  (%.2fx the floor, %.2fx the fresh buffer)  peak "
        "memory %ld MiB (the reply is 256)\n",
        whole, floor > 0 ? whole / floor : 0, fresh > 0 ? whole / fresh : 0, peak_kib / 1024);
    kill(simulator, SIGTERM);
    waitpid(simulator, nullptr, 0);
    return minimal > 0 && library > 0 && floor > 0 && fresh > 0 && whole > 0 ? 0 : 1;
}
