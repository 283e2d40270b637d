// Where connect() fails at once (a network namespace without a route, a
// local firewall that rejects), nothing counts as connected: every feature
// reports no connection, and the scan lists no address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/loopback.h"
#include "testkit/process.h"

namespace {

TEST(ConnectFailureTest, NoRouteIsNoConnection) {
    const std::string address = testkit::test_address();
    const std::string range = address.substr(0, address.rfind('.')) + ".0/29";
    struct run_case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        std::string out;
        std::string err;
        int exit_status;
    };
    // The exact stderr of the identification query and the batch console.
    const std::string notice =
        "zelquip: TIMEOUT: Unable to make connection to IP:" + address + "\n";
    const run_case cases[] = {
        {"identification query", {address}, "", "", notice, 1},
        {"batch console", {"-c", "*IDN?", address}, "", "", notice, 1},
        {"interactive console",
         {"-i", address},
         "*IDN?\n",
         "",
         "zelquip: cannot connect to " + address + ": Unable to make connection to IP:" + address +
             " (unreachable)\n",
         1},
        {"scan", {"--scan", range, "-q"}, "", "", "", 1},
    };
    for (const run_case& each : cases) {
        SCOPED_TRACE(each.name);
        std::vector<std::string> command = {ZELQUIP_BINARY};
        command.insert(command.end(), each.arguments.begin(), each.arguments.end());
        // Preloads the fault shim, sets ZELQUIP_FAIL_CONNECT=1 for it, and turns off the
        // sanitizer's link-order check, which the preload would trip.
        const testkit::process_result result = testkit::run_process(
            command, each.input, 30,
            {std::string("LD_PRELOAD=") + ZELQUIP_FAULT_SHIM, "ZELQUIP_FAIL_CONNECT=1",
             "ASAN_OPTIONS=verify_asan_link_order=0"});
        EXPECT_EQ(result.exit_status, each.exit_status) << result.err;
        // The scan prints a table, so its output is checked by shape: it must start with the
        // heading, and its only newline must be the last character.
        if (each.arguments.front() == "--scan") {
            // The table's heading and no row; no address accepted a connection.
            EXPECT_EQ(result.out.rfind("ADDRESS ", 0), 0u) << result.out;
            EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
            EXPECT_EQ(result.err.find("accepted"), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.out, each.out);
            EXPECT_EQ(result.err, each.err);
        }
        // Under 2.5 seconds shows that the program gives up as soon as connect fails, rather than
        // waiting for a timeout.
        EXPECT_LT(result.seconds, 2.5) << "a connection that failed at once is not waited for";
    }
}

}  // namespace
