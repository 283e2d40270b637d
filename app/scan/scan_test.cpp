// zelquip --scan as a process, over loopback /24s of the test's own: unused
// addresses refuse at once, listeners with a full accept queue are silent
// addresses, and scripted instruments answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scripted.h"
#include "testkit/terminal.h"

using testkit::block;
using testkit::reply;
using testkit::script;
using testkit::scripted_instrument;
using testkit::step;
using testkit::then;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// A pattern that matches `text` exactly.
std::string literally(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

testkit::process_result scan(const std::vector<std::string>& arguments, double limit_seconds = 30) {
    std::vector<std::string> command = {ZELQUIP_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testkit::run_process(command, {}, limit_seconds);
}

// Rows in address order, the identity made safe for a terminal or for JSON,
// and a row for an address that accepted but never said who it is.
TEST(ScanTest, FindsInstrumentsInAddressOrder) {
    const std::string subnet = testkit::test_subnet();
    const std::string odd_identity = std::string("Q\"uote\\\x1b[2J\xff", 12);
    scripted_instrument last(subnet + "254", {reply("OMEGA,2\n")});
    scripted_instrument first(subnet + "9", {reply(odd_identity + "\n")});
    scripted_instrument middle(subnet + "33", {reply("MIDDLE\r\nsecond line\n")});
    scripted_instrument mute(subnet + "50", {});

    const testkit::process_result table = scan({"--scan", subnet + "0/24", "-t", "0.5"});
    EXPECT_EQ(table.exit_status, 0) << table.err;
    const std::vector<std::string> rows = lines_of(table.out);
    ASSERT_EQ(rows.size(), 5u) << table.out;
    EXPECT_TRUE(std::regex_match(rows[0], std::regex("ADDRESS +MS +IDENTITY")));
    // Each row: the address, the milliseconds, then the identity or the reason.
    const std::pair<const char*, std::string> expected[] = {
        {"9", literally("Q\"uote\\\\\\x1b[2J\\xff")},
        {"33", "MIDDLE"},
        {"50", literally("(no reply)")},
        {"254", "OMEGA,2"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const std::regex row(literally(subnet + expected[i].first) + " +[0-9]+  " +
                             expected[i].second);
        EXPECT_TRUE(std::regex_match(rows[i + 1], row)) << rows[i + 1];
    }
    EXPECT_TRUE(std::regex_match(
        table.err, std::regex("zelquip: scanned 254 of 254 addresses in [0-9.]+ s: 3 instruments "
                              "found, 1 more accepted without identifying\n")))
        << table.err;

    const testkit::process_result json = scan({"--scan", subnet + "0/24", "-t", "0.5", "--json"});
    EXPECT_EQ(json.exit_status, 0);
    const std::vector<std::string> objects = lines_of(json.out);
    ASSERT_EQ(objects.size(), 4u) << json.out;
    // Each object around its milliseconds.
    const std::pair<std::string, std::string> json_expected[] = {
        {"{\"address\": \"" + subnet +
             "9\", \"identity\": \"Q\\\"uote\\\\\\u001b[2J\\u00ff\", \"ms\": ",
         "}"},
        {"{\"address\": \"" + subnet + "33\", \"identity\": \"MIDDLE\", \"ms\": ", "}"},
        {"{\"address\": \"" + subnet + "50\", \"identity\": null, \"ms\": ",
         ", \"error\": \"no reply\"}"},
        {"{\"address\": \"" + subnet + "254\", \"identity\": \"OMEGA,2\", \"ms\": ", "}"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const std::regex object(literally(json_expected[i].first) + "[0-9]+" +
                                literally(json_expected[i].second));
        EXPECT_TRUE(std::regex_match(objects[i], object)) << objects[i];
    }
}

TEST(ScanTest, NoInstrumentIsExitStatusOne) {
    const std::string subnet = testkit::test_subnet();
    const testkit::process_result result = scan({"--scan", subnet + "0/28"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(lines_of(result.out).size(), 1u) << "the heading alone";
    EXPECT_NE(result.err.find("scanned 14 of 14 addresses"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("0 instruments found"), std::string::npos) << result.err;
}

// Silent addresses are waited for side by side, unless --parallel 1 asks
// for one at a time.
TEST(ScanTest, SilentAddressesOverlap) {
    struct overlap_case {
        const char* parallel;
        double least_seconds;
        double most_seconds;
    };
    const overlap_case cases[] = {
        {.parallel = "256", .least_seconds = 0.9, .most_seconds = 2.5},
        {.parallel = "1", .least_seconds = 2.9, .most_seconds = 20},
    };
    const std::string subnet = testkit::test_subnet();
    testkit::silent_listener silent_a(subnet + "10");
    testkit::silent_listener silent_b(subnet + "11");
    testkit::silent_listener silent_c(subnet + "12");
    scripted_instrument instrument(subnet + "13", {reply("ONE\n"), reply("ONE\n")});
    for (const overlap_case& each : cases) {
        SCOPED_TRACE(each.parallel);
        const testkit::process_result result =
            scan({"--scan", subnet + "0/27", "-t", "1", "--parallel", each.parallel});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_NE(result.out.find(subnet + "13 "), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(subnet + "10 "), std::string::npos) << "no row: never accepted";
        EXPECT_GE(result.seconds, each.least_seconds);
        EXPECT_LE(result.seconds, each.most_seconds);
    }
}

// With few descriptors the scan runs fewer connections at once, and still
// scans every address.
TEST(ScanTest, LowDescriptorLimitScansEveryAddress) {
    const std::string subnet = testkit::test_subnet();
    scripted_instrument low(subnet + "1", {reply("LOW\n"), reply("LOW\n")});
    scripted_instrument high(subnet + "254", {reply("HIGH\n"), reply("HIGH\n")});
    std::vector<std::unique_ptr<testkit::silent_listener>> silent;
    for (int host = 100; host < 104; ++host) {
        silent.push_back(std::make_unique<testkit::silent_listener>(subnet + std::to_string(host)));
    }
    for (const char* limit : {"40", "12"}) {
        SCOPED_TRACE(limit);
        const testkit::process_result result = testkit::run_process(
            {"/bin/sh", "-c", std::string("ulimit -n ") + limit + " && exec \"$0\" \"$@\"",
             ZELQUIP_BINARY, "--scan", subnet + "0/24", "-t", "0.5"},
            {}, 30);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_NE(result.out.find(subnet + "1 "), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(subnet + "254 "), std::string::npos) << result.out;
        EXPECT_NE(result.err.find("scanned 254 of 254 addresses"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("2 instruments found\n"), std::string::npos) << result.err;
    }
}

// Hosts that answer in ways no instrument should: each gets its row and its
// reason, none holds the scan past its limits, and the good one is found.
TEST(ScanTest, HostileHostsFailAloneAndInTime) {
    const std::string subnet = testkit::test_subnet();
    const std::string endless = block(std::string(4096, 'e'), false);
    // Every byte comes well within the wait limit of 0.5 s (a third of it,
    // so that a busy machine cannot turn a pause into a timeout): only the
    // probe's one deadline for the whole reply ends these.
    std::vector<step> trickle = {step{0, block(std::string(100, 't')).substr(0, 9)}};
    for (int i = 0; i < 99; ++i) {
        trickle.push_back(step{150, "t"});
    }
    // A header and its data a byte at a time.
    std::vector<step> drip;
    for (const char byte : block(std::string(100, 'd'))) {
        drip.push_back(step{150, std::string(1, byte)});
    }
    struct hostile_case {
        const char* host;
        script behaviour;
        const char* row;
    };
    const hostile_case cases[] = {
        {"2", reply("GOOD\n"), "GOOD"},
        {"3", script{{step{0, endless}}, then::repeat_last}, "(reply too long)"},
        {"4", script{{step{0, block("", true, 0x7fffffff) + std::string(8192, 'h')}}, then::hold},
         "(reply too long)"},
        {"5", script{{step{0, block("abc", true, -1, 0x01)}}, then::hold}, "(bad reply)"},
        {"6", script{{step{0, block("", true, 0x80000000LL)}}, then::hold}, "(bad reply)"},
        {"7", script{trickle, then::hold}, "(reply too slow)"},
        {"8", script{{}, then::reset}, "(closed)"},
        {"9", script{{step{0, block("half").substr(0, 10)}}, then::hold}, "(reply cut short)"},
        {"10", script{drip, then::hold}, "(reply too slow)"},
    };
    std::vector<std::unique_ptr<scripted_instrument>> hosts;
    for (const hostile_case& each : cases) {
        hosts.push_back(std::make_unique<scripted_instrument>(subnet + each.host,
                                                              std::vector<script>{each.behaviour}));
    }
    const testkit::process_result result = scan({"--scan", subnet + "0/28", "-t", "0.5"}, 30);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_LT(result.seconds, 5);
    const std::vector<std::string> rows = lines_of(result.out);
    ASSERT_EQ(rows.size(), std::size(cases) + 1) << result.out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string& row = rows[i + 1];
        EXPECT_EQ(row.rfind(subnet + cases[i].host + " ", 0), 0u) << row;
        EXPECT_EQ(row.substr(row.size() - std::string(cases[i].row).size()), cases[i].row) << row;
    }
}

// Ctrl-C stops new attempts and prints the rows found so far.
TEST(ScanTest, InterruptPrintsTheRowsFoundSoFar) {
    const std::string subnet = testkit::test_subnet();
    scripted_instrument instrument(subnet + "1", {reply("FIRST\n")});
    testkit::silent_listener silent_a(subnet + "2");
    testkit::silent_listener silent_b(subnet + "3");
    testkit::child_process running(
        {ZELQUIP_BINARY, "--scan", subnet + "0/24", "--parallel", "1", "-t", "5"});
    ASSERT_TRUE(running.wait_for_out(subnet + "1 ", 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto interrupted = std::chrono::steady_clock::now();
    running.send_signal(SIGINT);
    const testkit::process_result result = running.finish(20);
    const double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted).count();
    EXPECT_EQ(result.exit_status, 130);
    EXPECT_LT(after, 2) << "no wait for the silent address under way";
    EXPECT_NE(result.out.find(subnet + "1 "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("FIRST"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("1 instrument found (interrupted)"), std::string::npos) << result.err;
}

// Where standard output and standard error are one terminal, each row
// starts a line of its own: the meter is cleared first.
TEST(ScanTest, RowsDoNotFollowTheMeterOnItsLine) {
    const std::string subnet = testkit::test_subnet();
    // A reply half a second late, so that the meter is drawn before it.
    scripted_instrument late(subnet + "3", {script{{step{600, block("LATE,1\n")}}, then::close}});
    testkit::terminal_process scan({ZELQUIP_BINARY, "--scan", subnet + "0/29", "-t", "2"});
    ASSERT_TRUE(scan.wait_for("addresses in", 20)) << scan.shown();
    EXPECT_EQ(scan.finish(), 0);
    const std::string& shown = scan.shown();
    ASSERT_NE(shown.find("scanning:"), std::string::npos) << "the meter was drawn";
    const std::size_t row = shown.find(subnet + "3 ");
    ASSERT_NE(row, std::string::npos) << shown;
    EXPECT_TRUE(shown[row - 1] == '\r' || shown[row - 1] == '\n') << shown;
}

}  // namespace
