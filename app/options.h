// The console's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scan.h"

namespace console {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INSTRUMENT_ERRORS = 3;
constexpr int EXIT_INTERRUPTED = 130;

/// The longest wait that --timeout takes: a day.
constexpr double MOST_TIMEOUT_SECONDS = 86400;

struct options {
    std::string address;
    std::vector<std::string> commands;  // from -c, in order
    std::vector<std::string> files;     // from -f, in order; "-" is standard input
    std::string output;                 // empty: standard output
    bool block = false;
    std::optional<std::uint64_t> max_bytes;
    double timeout_seconds = 3;
    bool trace = false;
    bool quiet = false;
    bool check_errors = false;
    bool interactive = false;  // -i: the interactive console
};

/// The most connections at once that --parallel takes.
constexpr int MOST_PARALLEL = 65536;

/// zelquip --scan RANGE: who answers on port 1861 in a range of addresses.
struct scan_request {
    std::string range;  // as given
    scan::address_range addresses;
    int parallel = 256;
    bool json = false;
    double timeout_seconds = 3;
    bool quiet = false;
};

/// What the command line asks for: a run of the console, a scan, help, the
/// version, or a usage error (its one-line message).
struct show_help {};
struct show_version {};
struct usage_error {
    std::string message;
};
using parsed = std::variant<options, scan_request, show_help, show_version, usage_error>;

/// Parses the arguments (argv[0] is the program). Options come before
/// ADDRESS; what follows ADDRESS is ignored.
parsed parse(int argc, char** argv);

/// Reads "123", "64K", "16M", "2G" (powers of 1024); nullopt when it is none.
std::optional<std::uint64_t> parse_size(const std::string& text);

/// Reads a timeout in seconds: a decimal above 0, at most a day.
std::optional<double> parse_seconds(const std::string& text);

/// The help text, for standard output.
const char* help_text();

}  // namespace console
