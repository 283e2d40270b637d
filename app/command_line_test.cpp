// Bad input at the command line: every address that is none, and every
// option without a good value, gets its notice or usage error and its exit
// status, and no socket is ever made (a spy loaded into the program notes
// each one).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/loopback.h"
#include "testkit/process.h"

namespace fs = std::filesystem;

namespace {

// One invocation: the arguments that follow the program path, the expected stderr and the exit
// status.
struct line_case {
    const char* name;
    std::vector<std::string> arguments;
    // Status 1 compares err exactly; any other status looks for err as a substring.
    std::string err;  // exact for a notice; a part of it for a usage error
    int exit_status;
};

// The whole stderr expected for every rejected address, including its newline.
const std::string bad_address = "zelquip: ERROR: Bad server address\n";

std::vector<line_case> cases() {
    // Each address is tried alone and again after options. Lengths of 300 and 5000 check that long
    // input is rejected in the same way.
    const std::vector<std::string> addresses = {
        "",
        std::string(300, '1'),
        std::string(5000, '7'),
        "1.2.3",
        "1.2.3.4.5",
        "256.1.1.1",
        "0x7f.0.0.1",
        "0177.0.0.1",
        "127.000.0.1",
        " 127.0.0.1",
        "127.0.0.1 ",
        "127.0.0.1\n",
        "127.0.0.1\xff",
        "\xc3\xa9.1.1.1",
        "255.255.255.255",
        "0.0.0.0",  // 0.0.0.0/8: "this network", no instrument's address
        "0.0.0.1",
        // The consoles take host names, IPv6 and ports, but not these.
        "::",
        "::ffff:0.0.0.1",
        "a:b:c",
        "[::1",
        "[::1]x",
        "[127.0.0.1]:1861",
        "127.0.0.1:",
        "127.0.0.1:0",
        "127.0.0.1:65536",
        "127.0.0.1:+5",
        ":1861",
        "127.1",
        "name with blanks",
    };
    std::vector<line_case> made;
    for (const std::string& address : addresses) {
        made.push_back({"address", {address}, bad_address, 1});
        // The options before the address must not change how a bad address is turned away.
        made.push_back(
            {"address after options", {"-t", "1", "-c", "*IDN?", address}, bad_address, 1});
    }
    // The identification query takes a dotted IPv4 address alone.
    for (const char* address : {"localhost", "::1", "[::1]:1861", "127.0.0.1:1861"}) {
        // Added only alone: per the note above, the consoles accept these forms, so the
        // after-options variant with -c does not apply.
        made.push_back({"address", {address}, bad_address, 1});
    }
    // Usage errors exit 2, and err holds part of the message so that the tail of the text can
    // vary.
    const std::vector<line_case> options = {
        {"-c without a value", {"-c"}, "option '-c' needs a value", 2},
        {"-f without a value", {"-f"}, "option '-f' needs a value", 2},
        {"-o without a value", {"-o"}, "option '-o' needs a value", 2},
        {"-t without a value", {"-t"}, "option '-t' needs a value", 2},
        {"--max-bytes without a value", {"--max-bytes"}, "option '--max-bytes' needs a value", 2},
        {"empty -o", {"-o", "", "127.0.0.1"}, "--output needs a file name", 2},
        {"negative timeout", {"-t", "-1", "127.0.0.1"}, "--timeout needs seconds", 2},
        {"zero timeout", {"-t", "0", "127.0.0.1"}, "--timeout needs seconds", 2},
        {"huge timeout", {"-t", "99999999999999999999", "127.0.0.1"}, "--timeout needs seconds", 2},
        {"timeout past a day", {"-t", "86401", "127.0.0.1"}, "--timeout needs seconds", 2},
        {"timeout with an exponent", {"-t", "1e3", "127.0.0.1"}, "--timeout needs seconds", 2},
        {"negative size", {"--max-bytes", "-5", "127.0.0.1"}, "--max-bytes needs a size", 2},
        {"size past 64 bits",
         {"--max-bytes", "99999999999G", "127.0.0.1"},
         "--max-bytes needs a size",
         2},
        {"unknown option", {"--frobnicate", "127.0.0.1"}, "unknown option '--frobnicate'", 2},
        {"options but no address", {"-c", "*IDN?"}, "ADDRESS is missing after the options", 2},
        // The scan: ranges that are none, or too large, and options it does
        // not take.
        {"range larger than a /16", {"--scan", "127.0.0.0/15"}, "--scan covers at most a /16", 2},
        {"range of everything", {"--scan", "0.0.0.0/0"}, "--scan covers at most a /16", 2},
        {"prefix past 32", {"--scan", "127.0.0.1/33"}, "--scan needs an IPv4 address", 2},
        {"prefix of three digits", {"--scan", "127.0.0.0/024"}, "--scan needs an IPv4 address", 2},
        {"empty prefix", {"--scan", "127.0.0.0/"}, "--scan needs an IPv4 address", 2},
        {"signed prefix", {"--scan", "127.0.0.0/+24"}, "--scan needs an IPv4 address", 2},
        {"prefix alone", {"--scan", "/24"}, "--scan needs an IPv4 address", 2},
        {"short address", {"--scan", "127.0.0/24"}, "--scan needs an IPv4 address", 2},
        {"part past 255", {"--scan", "127.0.256.0/24"}, "--scan needs an IPv4 address", 2},
        {"leading zero", {"--scan", "127.0.01.0/24"}, "--scan needs an IPv4 address", 2},
        {"space in the range", {"--scan", "127.0.0.0/ 24"}, "--scan needs an IPv4 address", 2},
        {"empty range", {"--scan", ""}, "--scan needs an IPv4 address", 2},
        {"name for a range", {"--scan", "localhost"}, "--scan needs an IPv4 address", 2},
        // 0.0.0.0/8 holds no instrument's address, and may be routed away.
        {"this network", {"--scan", "0.0.0.0/31"}, "--scan cannot reach 0.0.0.0/8", 2},
        {"an address of this network", {"--scan", "0.1.2.3"}, "--scan cannot reach 0.0.0.0/8", 2},
        {"scan without a range", {"--scan"}, "option '--scan' needs a value", 2},
        {"scan and a command",
         {"--scan", "127.0.0.0/24", "-c", "*IDN?"},
         "--scan cannot be combined with -c",
         2},
        {"scan and an output file",
         {"-o", "x", "--scan", "127.0.0.0/24"},
         "--scan cannot be combined with -o",
         2},
        {"scan and an address",
         {"--scan", "127.0.0.0/24", "127.0.0.1"},
         "--scan takes no ADDRESS",
         2},
        {"no parallel connections",
         {"--scan", "127.0.0.0/24", "--parallel", "0"},
         "--parallel needs a whole number from 1 to 65536",
         2},
        {"too many parallel connections",
         {"--scan", "127.0.0.0/24", "--parallel", "65537"},
         "--parallel needs a whole number",
         2},
        {"parallel past 32 bits",
         {"--scan", "127.0.0.0/24", "--parallel", "99999999999"},
         "--parallel needs a whole number",
         2},
        {"signed parallel",
         {"--scan", "127.0.0.0/24", "--parallel", "+5"},
         "--parallel needs a whole number",
         2},
        {"parallel without a scan", {"--parallel", "5", "127.0.0.1"}, "--parallel needs --scan", 2},
        {"json without a scan", {"--json", "127.0.0.1"}, "--json needs --scan", 2},
        // The interactive console takes no commands or output of the batch's.
        {"interactive and a command",
         {"-i", "-c", "*IDN?", "127.0.0.1"},
         "--interactive cannot be combined with -c",
         2},
        {"interactive and block",
         {"--block", "-i", "127.0.0.1"},
         "--interactive cannot be combined with --block",
         2},
        {"interactive and an output file",
         {"--interactive", "-o", "x", "127.0.0.1"},
         "--interactive cannot be combined with -o",
         2},
        {"interactive scan",
         {"-i", "--scan", "127.0.0.0/24"},
         "--scan cannot be combined with -i",
         2},
        {"interactive without an address", {"-i"}, "ADDRESS is missing after the options", 2},
        // What was typed goes back to the terminal escaped, as notices are.
        {"timeout of escapes",
         {"-t", "\x1b]0;owned\x07", "127.0.0.1"},
         "--timeout needs seconds above 0 and at most 86400, such as 0.5, not '\\x1b]0;owned\\x07'",
         2},
        {"unknown option of escapes", {"--\x1b[2J", "127.0.0.1"}, "unknown option '--\\x1b[2J'", 2},
        {"scan with an address of escapes",
         {"--scan", "127.0.0.0/24", "\x1b[31mred"},
         "--scan takes no ADDRESS, not '\\x1b[31mred'",
         2},
        {"range of escapes", {"--scan", "\x1b[2J"}, "not '\\x1b[2J'", 2},
        {"interactive with a bad address",
         {"-i", "127.0.0.1.1"},
         "zelquip: cannot connect to 127.0.0.1.1: Bad server address\n",
         1},
    };
    // Addresses first, then options; the shares split the combined list by index.
    made.insert(made.end(), options.begin(), options.end());
    return made;
}

// The table is long and each case starts a process (slow in a sanitized
// build on a busy machine): it runs as shares of its own, side by side,
// each well inside a test's time limit.
constexpr int SHARES = 8;

// Gives each test a spy file in the temporary directory, named with the test process's id. SetUp
// removes any stale copy, so if the file exists afterwards, this run made a socket.
class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        spy_file_ = fs::temp_directory_path() / ("zelquip_spy_" + std::to_string(getpid()));
        fs::remove(spy_file_);
    }
    void TearDown() override { fs::remove(spy_file_); }

    // Runs the program with no input and the limit of 20 passed to run_process. The environment
    // preloads the spy, tells it where to write, and turns off the sanitizer's check that its
    // runtime comes first among loaded libraries, which the preload would otherwise fail.
    testkit::process_result run(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {ZELQUIP_BINARY};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return testkit::run_process(
            command, {}, 20,
            {"LD_PRELOAD=" ZELQUIP_SOCKET_SPY, "ZELQUIP_SOCKET_SPY=" + spy_file_.string(),
             "ASAN_OPTIONS=verify_asan_link_order=0"});
    }

    fs::path spy_file_;
};

// The parameter is a share index from 0 to SHARES-1.
class BadInputTest : public CommandLineTest, public ::testing::WithParamInterface<int> {};

TEST_P(BadInputTest, IsTurnedAwayBeforeAnySocket) {
    const std::vector<line_case> all = cases();
    // Share k runs cases k, k+8, k+16 and so on, so together the shares cover every case exactly
    // once.
    for (std::size_t i = static_cast<std::size_t>(GetParam()); i < all.size(); i += SHARES) {
        const line_case& each = all[i];
        // Only the first 40 characters of the last argument are traced, which keeps the
        // 5000-character address from flooding the output.
        SCOPED_TRACE(std::string(each.name) + ": " + each.arguments.back().substr(0, 40));
        const testkit::process_result result = run(each.arguments);
        EXPECT_EQ(result.exit_status, each.exit_status);
        // Nothing reaches stdout on bad input.
        EXPECT_EQ(result.out, "");
        if (each.exit_status == 1) {
            EXPECT_EQ(result.err, each.err);
        } else {
            EXPECT_NE(result.err.find(each.err), std::string::npos) << result.err;
            // A usage error is a single line of stderr.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            // Control bytes typed by the user must come back escaped as text, so no raw ESC byte
            // may appear.
            EXPECT_EQ(result.err.find('\x1b'), std::string::npos)
                << "no escape reaches the terminal";
        }
        // An existing spy file means the program made a socket for this input.
        EXPECT_FALSE(fs::exists(spy_file_)) << "a socket was made";
        // Removed after each case so one case's socket cannot count against the next.
        fs::remove(spy_file_);
    }
}

// One instance per share: parameters 0 through SHARES-1.
INSTANTIATE_TEST_SUITE_P(Share, BadInputTest, ::testing::Range(0, SHARES));

// The spy sees sockets when there are some: a good address is tried.
TEST_F(CommandLineTest, SpySeesAnAttempt) {
    // An existing file here shows that the preload and the path reach the program, which makes its
    // absence meaningful in the bad-input cases.
    const testkit::process_result result = run({testkit::test_address()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(fs::exists(spy_file_));
}

}  // namespace
