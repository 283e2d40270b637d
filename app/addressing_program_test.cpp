// The consoles reach an instrument by host name, IPv6 address and port, as
// a user writes them; messages name the target so written. (On loopback
// only: the simulator listens on 127.0.0.0/8 and ::1.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/instrument.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/simulator_process.h"

namespace {

// Each row starts a simulator, runs the console against it and expects a clean exit with the
// identity on standard output.
TEST(AddressingProgramTest, ConsolesTakeNamesIPv6AndPorts) {
    // The console's standard output must be exactly the simulator's default identity followed by
    // one line feed.
    const std::string identity = std::string(sim::DEFAULT_IDENTITY) + "\n";
    const std::string own = testkit::test_address();
    struct row {
        std::string listens_on;
        std::vector<std::string> arguments;
        std::string input;
    };
    const row rows[] = {
        {own + ":18621", {"-c", "*IDN?", own + ":18621"}, ""},
        {"127.0.0.1:18622", {"-c", "*IDN?", "localhost:18622"}, ""},
        {"[::1]:18623", {"-c", "*IDN?", "[::1]:18623"}, ""},
        {"[::1]:18624", {"-i", "[::1]:18624"}, "*IDN?\n"},
    };
    for (const row& each : rows) {
        // The target argument is always last in each row, so failures are labelled with it.
        SCOPED_TRACE(each.arguments.back());
        testkit::simulator_process simulator(each.listens_on);
        std::vector<std::string> command = {ZELQUIP_BINARY};
        command.insert(command.end(), each.arguments.begin(), each.arguments.end());
        const testkit::process_result result = testkit::run_process(command, each.input, 20);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, identity);
    }
}

TEST(AddressingProgramTest, MessagesNameTheTargetAsWritten) {
    // No simulator is started for this target, so both runs fail to connect.
    const std::string target = testkit::test_address() + ":18625";
    const testkit::process_result batch =
        testkit::run_process({ZELQUIP_BINARY, "-t", "1", "-c", "*IDN?", target}, "", 20);
    // The two modes word the failure differently, but each quotes the target exactly as it was
    // written.
    EXPECT_EQ(batch.exit_status, 1);
    EXPECT_EQ(batch.err, "zelquip: TIMEOUT: Unable to make connection to IP:" + target + "\n");
    const testkit::process_result interactive =
        testkit::run_process({ZELQUIP_BINARY, "-i", "-t", "1", target}, "*IDN?\n", 20);
    EXPECT_EQ(interactive.exit_status, 1);
    EXPECT_EQ(interactive.err, "zelquip: cannot connect to " + target +
                                   ": Unable to make connection to IP:" + target + " (refused)\n");
}

}  // namespace
