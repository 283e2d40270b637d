// zelquip against zelquip-sim, both as processes, in each of the simulator's
// fault modes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "sim/instrument.h"
#include "testkit/case_name.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/simulator_process.h"

namespace {

// The reply data zelquip should print for "*IDN?": the simulator's default identity ending in a
// newline, placed after "Scope's reply: " in the expected output.
const std::string identity = std::string(sim::DEFAULT_IDENTITY) + "\n";
// The expected oversize reply: the identity cut or padded with spaces to exactly 512 bytes,
// matching the 512-byte read buffer zelquip reports, and with no newline of its own.
const std::string padded_identity = [] {
    std::string text(sim::DEFAULT_IDENTITY);
    text.resize(512, ' ');
    return text;
}();

// One fault mode and what zelquip must show under it: exact standard output and error, exit
// status, and a window for its run time in seconds.
struct fault_case {
    const char* name;
    std::vector<std::string> options;
    std::string out;
    std::string err;  // the notices, in order
    int exit_status;
    // A least_seconds of 0 sets no lower bound in practice, since every run takes at least zero
    // seconds.
    double least_seconds;
    double most_seconds;  // 0: no bound (the behaviour is no time limit)
};

// gtest calls PrintTo to show a parameter in failure messages; printing only the name keeps them
// short.
void PrintTo(const fault_case& each, std::ostream* out) { *out << each.name; }

// The timed rows expect "silent" and "slow=4" to end in a read timeout after 2.5 to 8 seconds,
// while "slow=1" still succeeds but must take at least 0.9 seconds.
const fault_case cases[] = {
    {"no fault", {}, "Scope's reply: " + identity + "\n", "", 0, 0, 0},
    {"silent", {"--fault", "silent"}, "", "zelquip: Read timeout: *idn?\n\n", 1, 2.5, 8},
    {"slow within the limit",
     {"--fault", "slow=1"},
     "Scope's reply: " + identity + "\n",
     "",
     0,
     0.9,
     0},
    {"slow past the limit",
     {"--fault", "slow=4"},
     "",
     "zelquip: Read timeout: *idn?\n\n",
     1,
     2.5,
     8},
    {"split", {"--fault", "split"}, "Scope's reply: " + identity + "\n", "", 0, 0, 0},
    {"blocks of 5 bytes",
     {"--fault", "blocks=5"},
     "Scope's reply: " + identity + "\n",
     "",
     0,
     0,
     0},
    {"oversize",
     {"--fault", "oversize"},
     "Scope's reply: " + padded_identity + "\n",
     "zelquip: ERROR: Read buffer size (512 bytes) is too small\n",
     0,
     0,
     0},
    {"close in the header",
     {"--fault", "close-header"},
     "",
     "zelquip: ERROR: Unable to receive header info from the server.\n",
     1,
     0,
     0},
    {"close in the data",
     {"--fault", "close-data"},
     "",
     "zelquip: ERROR: Unable to receive data from the server.\n",
     1,
     0,
     0},
    {"stall",
     {"--fault", "stall"},
     "",
     "zelquip: ERROR: Unable to receive data from the server.\n",
     1,
     2.5,
     8},
    {"reset",
     {"--fault", "reset"},
     "",
     "zelquip: ERROR: Unable to receive header info from the server.\n",
     1,
     0,
     0},
};

class EndToEndTest : public ::testing::TestWithParam<fault_case> {};

TEST_P(EndToEndTest, IdentificationQuery) {
    const fault_case& each = GetParam();
    const std::string address = testkit::test_address();
    testkit::simulator_process simulator(address, each.options);
    // zelquip gets only the simulator's address, so the cases differ only in the options the
    // simulator was started with.
    const testkit::process_result result = testkit::run_process({ZELQUIP_BINARY, address}, {}, 20);
    EXPECT_EQ(result.out, each.out);
    EXPECT_EQ(result.err, each.err);
    EXPECT_EQ(result.exit_status, each.exit_status);
    EXPECT_GE(result.seconds, each.least_seconds);
    if (each.most_seconds > 0) {  // only where the behaviour is a time limit
        EXPECT_LE(result.seconds, each.most_seconds);
    }
    // The simulator must still exit with status 0 after each faulty exchange, so no fault mode may
    // break the simulator itself.
    EXPECT_EQ(simulator.stop().exit_status, 0);
}

// ValuesIn runs IdentificationQuery once for each entry of cases.
INSTANTIATE_TEST_SUITE_P(Faults, EndToEndTest, ::testing::ValuesIn(cases), testkit::case_name());

}  // namespace
