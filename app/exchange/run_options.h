// What a run of the batch or the interactive console is asked to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/waveform/samples.h"

namespace exchange {

struct run_options {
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
    std::string record;        // --record: the instrument file to write

    // Each reply as a block of samples (--samples), written as numbers or
    // plotted (--plot FILE.svg, or "-" for the terminal).
    std::optional<samples::sample_type> samples;
    waveform::value_scale scale;
    bool csv = false;
    std::string plot;
    std::string first_sample_detail;  // the first of --scale, --csv, ... given
};

}  // namespace exchange
