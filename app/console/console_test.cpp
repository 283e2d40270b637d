// The instrument console end to end: zelquip with options, as a process,
// against zelquip-sim (or a scripted instrument where a reply must be wrong
// in a way the simulator never is).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/instrument.h"
#include "testkit/case_name.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scratch.h"
#include "testkit/scripted.h"
#include "testkit/simulator_process.h"

namespace fs = std::filesystem;

namespace {

const std::string identity = std::string(sim::DEFAULT_IDENTITY) + "\n";
constexpr std::uint64_t BIG_POINTS = 64ull << 20;

std::string waveform(std::uint64_t points) {
    std::string bytes(points, '\0');
    for (std::uint64_t i = 0; i < points; ++i) {
        bytes[i] = static_cast<char>(sim::waveform_sample(i));
    }
    return bytes;
}

const std::string& big_waveform() {
    static const std::string bytes = waveform(BIG_POINTS);
    return bytes;
}

using testkit::read_file;
using testkit::scratch_directory;

testkit::process_result zelquip(const std::vector<std::string>& arguments,
                                const std::string& input = {}, double limit_seconds = 30) {
    std::vector<std::string> command = {ZELQUIP_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testkit::run_process(command, input, limit_seconds);
}

// --- against the simulator ----------------------------------------------------

struct sim_case {
    const char* name;
    std::vector<std::string> sim_options;
    std::vector<std::string> arguments;  // before ADDRESS; "OUT" names the output file
    std::string input;
    std::string out;
    std::string err;  // exact
    int exit_status;
    std::optional<std::string> file;  // the output file's bytes; nullopt: no file
    double least_seconds = 0;
    double most_seconds = 0;  // 0: no bound (the behaviour is no time limit)
};

void PrintTo(const sim_case& each, std::ostream* out) { *out << each.name; }

const sim_case sim_cases[] = {
    {"no command means *IDN?", {}, {"-t", "2"}, "", identity, "", 0, std::nullopt},
    {"several commands in order",
     {},
     {"-c", "*IDN?", "-c", "*OPC?", "-c", "*ESR?"},
     "",
     identity + "1\n0\n",
     "",
     0,
     std::nullopt},
    {"query after a command without reply",
     {},
     {"-c", "*RST", "-c", "*OPC?"},
     "",
     "1\n",
     "",
     0,
     std::nullopt},
    {"commands from a file after -c",
     {},
     {"-c", "*OPC?", "-f", "-"},
     "# set up\n\n*CLS\r\n  \n*IDN?\n*ESR?",
     "1\n" + identity + "0\n",
     "",
     0,
     std::nullopt},
    {"replies to a file",
     {},
     {"-o", "OUT", "-c", "*IDN?", "-c", "*OPC?"},
     "",
     "",
     "",
     0,
     identity + "1\n"},
    {"block unframed to a file",
     {"--points", "1000"},
     {"--block", "-o", "OUT", "-c", "WAV:DATA?"},
     "",
     "",
     "",
     0,
     waveform(1000)},
    {"block that is no block",
     {},
     {"--block", "-o", "OUT", "-c", "*IDN?"},
     "",
     "",
     "zelquip: *IDN?: reply is not an IEEE 488.2 block: it starts with 'Z', not '#'\n",
     1,
     std::nullopt},
    {"reply over --max-bytes",
     {"--points", "100000"},
     {"--max-bytes", "64K", "-o", "OUT", "-c", "WAV:DATA?"},
     "",
     "",
     "zelquip: WAV:DATA?: reply is longer than --max-bytes (65536 bytes)\n",
     1,
     std::nullopt},
    {"reply within --max-bytes",
     {"--points", "10"},
     {"--max-bytes", "15", "-c", "WAV:DATA?"},
     "",
     "#210" + waveform(10) + "\n",
     "",
     0,
     std::nullopt},
    {"failure after a good reply leaves no file",
     {},
     {"-t", "0.5", "-o", "OUT", "-c", "*IDN?", "-c", "NOPE?"},
     "",
     "",
     "zelquip: Read timeout: NOPE?\n\n",
     1,
     std::nullopt},
    {"silent instrument with --timeout 0.5",
     {"--fault", "silent"},
     {"-t", "0.5"},
     "",
     "",
     "zelquip: Read timeout: *IDN?\n\n",
     1,
     std::nullopt,
     0.4,
     3},
    {"check-errors after an unknown command",
     {},
     {"--check-errors", "-c", "BOGUS", "-c", "*OPC?"},
     "",
     "1\n",
     "zelquip: instrument error after 'BOGUS': -113,\"Undefined header\"\n",
     3,
     std::nullopt},
    {"check-errors with a clean queue",
     {},
     {"--check-errors", "-c", "*OPC?"},
     "",
     "1\n",
     "",
     0,
     std::nullopt},
    {"trace of a two-block reply",
     {"--fault", "blocks=20"},
     {"--trace", "-c", "*IDN?"},
     "",
     identity,
     "zelquip: trace: sent block, flags 0x81 (data, end), 6 bytes: 2a 49 44 4e 3f 0a  |*IDN?.|\n"
     "zelquip: trace: received block, flags 0x80 (data), 20 bytes: 5a 45 4c 51 55 49 50 2c 53 49 "
     "4d 55 4c 41 54 45  |ZELQUIP,SIMULATE| ...\n"
     "zelquip: trace: received block, flags 0x81 (data, end), 19 bytes: 4f 50 45 2c 53 49 4d 30 "
     "30 30 30 31 2c 30 2e 31  |OPE,SIM00001,0.1| ...\n",
     0,
     std::nullopt},
};

class ConsoleTest : public ::testing::TestWithParam<sim_case> {};

TEST_P(ConsoleTest, AgainstTheSimulator) {
    const sim_case& each = GetParam();
    const std::string address = testkit::test_address();
    scratch_directory scratch;
    const fs::path output = scratch.file("replies.out");
    testkit::simulator_process simulator(address, each.sim_options);
    std::vector<std::string> arguments;
    for (const std::string& argument : each.arguments) {
        arguments.push_back(argument == "OUT" ? output.string() : argument);
    }
    arguments.push_back(address);
    arguments.push_back("ignored-after-the-address");
    const testkit::process_result result = zelquip(arguments, each.input);
    EXPECT_EQ(result.out, each.out);
    EXPECT_EQ(result.err, each.err);
    EXPECT_EQ(result.exit_status, each.exit_status);
    if (each.file) {
        EXPECT_EQ(read_file(output), *each.file);
    }
    EXPECT_GE(result.seconds, each.least_seconds);
    if (each.most_seconds > 0) {
        EXPECT_LE(result.seconds, each.most_seconds);
    }
    const std::vector<std::string> left = scratch.entries();
    EXPECT_EQ(left,
              each.file ? std::vector<std::string>{"replies.out"} : std::vector<std::string>{})
        << "no partial or temporary file";
    const testkit::process_result stopped = simulator.stop();
    if (each.exit_status != 1) {  // a failed read reopens the connection
        EXPECT_NE(stopped.err.find("(1 connections served)"), std::string::npos)
            << "every command on one connection: " << stopped.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleTest, ::testing::ValuesIn(sim_cases), testkit::case_name());

TEST(ConsoleBigReplyTest, SixtyFourMebibytesByteExact) {
    const std::string address = testkit::test_address();
    scratch_directory scratch;
    testkit::simulator_process simulator(address, {"--points", std::to_string(BIG_POINTS)});
    const std::string framed = "#8" + std::to_string(BIG_POINTS) + big_waveform() + "\n";

    const testkit::process_result to_stdout = zelquip({"-c", "WAV:DATA?", address});
    EXPECT_EQ(to_stdout.exit_status, 0);
    EXPECT_EQ(to_stdout.err, "");
    EXPECT_TRUE(to_stdout.out == framed)
        << "standard output differs; " << to_stdout.out.size() << " bytes";

    const fs::path file = scratch.file("wave.bin");
    const testkit::process_result to_file =
        zelquip({"--block", "-o", file.string(), "-c", "WAV:DATA?", address});
    EXPECT_EQ(to_file.exit_status, 0);
    EXPECT_TRUE(read_file(file) == big_waveform()) << "the file differs";
}

TEST(ConsoleBigReplyTest, InterruptInTheMiddleLeavesNoFile) {
    const std::string address = testkit::test_address();
    scratch_directory scratch;
    // 1,024 blocks of 64 KiB, each 10 ms late: about 10 s in all.
    testkit::simulator_process simulator(
        address, {"--points", std::to_string(BIG_POINTS), "--fault", "slow=0.01"});
    const fs::path file = scratch.file("wave.bin");
    std::ofstream(file) << "an older file";
    testkit::child_process run({ZELQUIP_BINARY, "-o", file.string(), "-c", "WAV:DATA?", address});
    // Wait until the transfer is under way: the temporary file is growing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool under_way = false;
    while (!under_way && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : scratch.entries()) {
            under_way =
                under_way || (name != "wave.bin" && fs::file_size(scratch.file(name)) > (1u << 20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(under_way);
    run.send_signal(SIGINT);
    const testkit::process_result result = run.finish(10);
    EXPECT_EQ(result.exit_status, 130);
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"wave.bin"});
    EXPECT_EQ(read_file(file), "an older file") << "the older file is untouched";
}

// An instrument that takes no commands: each send waits the limit at most,
// and the run ends with the send's notice.
TEST(ConsoleSendTest, AnInstrumentThatTakesNothingEndsTheRun) {
    const std::string address = testkit::test_address();
    testkit::deaf_listener deaf(address);
    scratch_directory scratch;
    const fs::path commands = scratch.file("commands.txt");
    {
        std::ofstream out(commands);
        const std::string line((1 << 20) - 2, 'c');
        for (int i = 0; i < 64; ++i) {
            out << line << "\n";
        }
    }
    const testkit::process_result result = testkit::run_process(
        {ZELQUIP_BINARY, "-t", "0.5", "-f", commands.string(), address}, "", 60);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "zelquip: ERROR: Unable to send data to the server.\n");
    EXPECT_LT(result.seconds, 20) << "one limit per wait, not for ever";
}

TEST(ConsoleOutputTest, DeviceIsWrittenDirectly) {
    const std::string address = testkit::test_address();
    testkit::simulator_process simulator(address);
    const testkit::process_result result = zelquip({"-o", "/dev/null", "-c", "*IDN?", address});
    EXPECT_EQ(result.exit_status, 0);
    struct stat status {};
    ASSERT_EQ(stat("/dev/null", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode)) << "never renamed over";
}

TEST(ConsoleOutputTest, FileThatCannotBeWrittenFailsBeforeConnecting) {
    const testkit::process_result result =
        zelquip({"-o", "/nonexistent-directory/out.bin", "-c", "*IDN?", "192.0.2.1"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err,
              "zelquip: cannot write /nonexistent-directory/out.bin: No such file or "
              "directory\n");
}

// --- replies the simulator never sends ----------------------------------------

TEST(ConsoleScriptedTest, BlockRepliesCutShortOrIndefinite) {
    struct scripted_case {
        const char* name;
        std::string reply;
        std::optional<std::string> file;
        std::string err;
        int exit_status;
    };
    const scripted_case cases[] = {
        {"announces more than it carries", "#15abc\n", std::nullopt,
         "zelquip: WAV:DATA?: reply ends after 4 of the 5 bytes its block announces\n", 1},
        {"indefinite length", "#0abc\n", "abc", "", 0},
    };
    for (const scripted_case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string address = testkit::test_address(static_cast<int>(&each - cases));
        scratch_directory scratch;
        const fs::path output = scratch.file("wave.bin");
        testkit::scripted_instrument instrument(address, {testkit::reply(each.reply)});
        const testkit::process_result result =
            zelquip({"--block", "-o", output.string(), "-c", "WAV:DATA?", address});
        EXPECT_EQ(result.err, each.err);
        EXPECT_EQ(result.exit_status, each.exit_status);
        EXPECT_EQ(fs::exists(output), each.file.has_value());
        if (each.file) {
            EXPECT_EQ(read_file(output), *each.file);
        }
    }
}

// A reply that no command asked for is dropped before the next command, and
// said: every later reply still answers its own command.
TEST(ConsoleScriptedTest, AnUnaskedReplyIsDroppedAndSaid) {
    const std::string address = testkit::test_address();
    testkit::scripted_instrument instrument(
        address, {testkit::script{{{0, testkit::block("FIRST\n") + testkit::block("STRAY\n")}}},
                  testkit::reply("1\n")});
    const testkit::process_result result = zelquip({"-c", "*IDN?", "-c", "*OPC?", address});
    EXPECT_EQ(result.out, "FIRST\n1\n");
    EXPECT_EQ(result.err, "zelquip: dropped 1 reply that no command asked for, before '*OPC?'\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(instrument.connections(), 1);
}

// --- the command line ---------------------------------------------------------

TEST(ConsoleCommandLineTest, UsageErrorsNameTheProblemInOneLine) {
    struct usage_case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const usage_case cases[] = {
        {{"--colour", "127.0.0.1"}, "unknown option '--colour'"},
        {{"-x", "127.0.0.1"}, "unknown option '-x'"},
        {{"-t", "abc", "127.0.0.1"}, "--timeout needs seconds above 0"},
        {{"-t", "-1", "127.0.0.1"}, "--timeout needs seconds above 0"},
        {{"--max-bytes", "12Q", "127.0.0.1"}, "--max-bytes needs a size"},
        {{"-c", "*IDN?"}, "ADDRESS is missing after the options"},
        {{"-c"}, "option '-c' needs a value"},
        {{"--timeout"}, "option '--timeout' needs a value"},
        {{"-f", "/nonexistent/commands.txt", "127.0.0.1"},
         "cannot read /nonexistent/commands.txt: No such file or directory"},
    };
    for (const usage_case& each : cases) {
        SCOPED_TRACE(each.arguments.front());
        const testkit::process_result result = zelquip(each.arguments);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(each.err), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

TEST(ConsoleCommandLineTest, HelpListsEveryOptionAndExitStatus) {
    const testkit::process_result result = zelquip({"--help"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    for (const char* shown :
         {"-c, --command", "-f, --file", "-o, --output", "--block", "--max-bytes", "-t, --timeout",
          "--trace", "-q, --quiet", "--check-errors", "-h, --help", "-V, --version", "  0 ", "  1 ",
          "  2 ", "  3 ", "  130 "}) {
        EXPECT_NE(result.out.find(shown), std::string::npos) << shown;
    }
    const testkit::process_result version = zelquip({"-V"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out.rfind("zelquip ", 0), 0u) << version.out;
}

}  // namespace
