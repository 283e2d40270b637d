// zelquip --capture N: the same query to every target, N rounds, each reply's
// block of samples into one NetCDF file that MATLAB, Octave and xarray read
// without help (CF conventions: times, units, scale and offset, fill values
// for what is missing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/waveform/samples.h"
#include "common/sample_type.h"

namespace capture_command {

struct capture_request {
    std::uint64_t count = 0;   // rounds
    double every_seconds = 0;  // a round starts this often; 0: when the last ended
    std::string query;
    samples::sample_type type;
    waveform::value_scale scale;
    bool scaled = false;  // --scale or --offset given
    std::string output;   // FILE.nc
    std::vector<std::string> targets;
    double timeout_seconds = 3;
    bool quiet = false;
    std::string history;  // the command line, for the file's history
};

/// Whether `path` names a NetCDF file (.nc), as -o must for --capture.
bool is_netcdf_name(const std::string& path);

/// Runs the capture: 0 when every round was captured from every target, 1
/// when a target was lost or a trace or the file failed (what was captured
/// is in the file), 130 on Ctrl-C (every completed round in the file).
int run_capture(const capture_request& request);

}  // namespace capture_command
