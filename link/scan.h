// Finding instruments: a sweep of port 1861 over a range of IPv4 addresses,
// asking each one that accepts a connection who it is. Many connections at
// once, each a link record of its own whose failures are results.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/link.h"

namespace scan {

/// The most addresses one scan covers: a /16.
constexpr std::uint32_t MOST_ADDRESSES = 65536;
/// The shortest prefix a range may have, for MOST_ADDRESSES.
constexpr unsigned SHORTEST_PREFIX = 16;

/// The stack of each of a scan's threads: they wait on sockets and keep a
/// few KiB each, so a small stack lets hundreds run in little memory.
constexpr std::size_t WORKER_STACK_BYTES = 512 * 1024;

/// The most bytes of an identity reply that are read.
constexpr std::size_t MOST_REPLY_BYTES = 4096;

/// Addresses first, first + 1, ..., in host byte order.
struct address_range {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

/// Reads "A.B.C.D/P" with P from 16 to 32, or one address. Host bits are
/// ignored; for P of 30 or less the network and broadcast addresses are left
/// out. nullopt with the reason in `error` for anything else.
std::optional<address_range> parse_range(std::string_view text, std::string* error);

/// The dotted-decimal text of an address in host byte order.
std::string address_text(std::uint32_t address);

/// What one address that accepted the connection said.
struct result {
    std::uint32_t address = 0;
    bool identified = false;
    std::string identity;        // the reply's first line, without its line end
    std::string error;           // why there is no identity: "no reply", "closed", ...
    long long milliseconds = 0;  // from sending the query to the whole reply
};

/// Runs work(0) ... work(count - 1) on threads of their own and returns when
/// all have returned; it may run fewer threads when no more can be made.
using thread_runner = std::function<void(int count, const std::function<void(int)>& work)>;

struct settings {
    address_range addresses;
    int parallel = 256;          // connections at once
    double timeout_seconds = 3;  // the connection wait and each reply wait
    thread_runner run_threads;
};

/// A scan running in the background.
class scanner {
public:
    explicit scanner(settings chosen);
    ~scanner();
    scanner(const scanner&) = delete;
    scanner& operator=(const scanner&) = delete;

    /// Starts the threads.
    void start();

    /// Waits up to `milliseconds` for news; true once every address is done.
    bool wait(int milliseconds);

    /// The results not yet taken whose addresses come before every address
    /// still being scanned: in address order, never out of it.
    std::vector<result> take_in_order();

    /// Every result not yet taken, in address order, gaps or not (after
    /// stop()).
    std::vector<result> take_all();

    /// No new attempts from now on; those under way finish.
    void stop();

    /// No new attempts, and those under way end at once (their results are
    /// of no use): for a scan given up.
    void abandon();

    /// Addresses done so far.
    std::uint32_t done() const { return done_.load(); }

    /// The reason the scan could not go on (no socket can be made even with
    /// nothing else open), or empty.
    std::string failure() const;

private:
    class socket_slot;
    class deadline;
    void work();
    void watch_deadlines();
    bool probe(std::uint32_t index, result* found);

    settings chosen_;
    std::atomic<std::uint32_t> next_{0};
    std::atomic<std::uint32_t> done_{0};
    std::atomic<bool> stopping_{false};
    std::thread runner_;
    // Ends every probe's wait at its deadline, whichever wait it is in.
    std::thread watchdog_;
    std::mutex deadlines_mutex_;
    std::map<link_canceller*, std::chrono::steady_clock::time_point> deadlines_;
    bool abandoned_ = false;  // under deadlines_mutex_
    mutable std::mutex mutex_;
    std::condition_variable news_;
    bool finished_ = false;
    std::string failure_;
    std::vector<bool> finished_slots_;       // one per address: done
    std::map<std::uint32_t, result> found_;  // by address index, not yet taken
    std::uint32_t taken_ = 0;                // addresses before this one are taken
    int sockets_held_ = 0;                   // probes that hold (or are making) a socket
    std::uint64_t sockets_closed_ = 0;       // probes that have let theirs go
};

/// Scans the whole range and gives the results in address order.
std::vector<result> scan_all(settings chosen);

}  // namespace scan
