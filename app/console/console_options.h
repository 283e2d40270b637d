// What a run of the batch or the interactive console is asked to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace console {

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

}  // namespace console
