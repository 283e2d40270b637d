// The Windows program, zelquip.exe, run under Wine as a process against
// instruments on loopback. Its notices are message boxes: Wine's relay trace
// of user32.MessageBoxA shows each one's text and caption. (The Wine prefix
// must trace that one function: see test.sh.)
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/case_name.h"
#include "testkit/client.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scratch.h"
#include "testkit/scripted.h"
#include "testkit/simulator_process.h"

namespace {

struct notice {
    std::string text;
    std::string caption;
    bool operator==(const notice&) const = default;
};

// Why a program that should have gone on ended: its status and its
// standard error, for a failed assertion's message.
std::string how_it_ended(testkit::child_process& program) {
    const testkit::process_result ended = program.finish(10);
    return "exit " + std::to_string(ended.exit_status) + ", standard error:\n" + ended.err;
}

std::ostream& operator<<(std::ostream& out, const notice& shown) {
    return out << shown.caption << ": \"" << shown.text << "\"";
}

// Reads the quoted string that starts at `at` in a trace line, undoing Wine's
// escapes; `at` ends past its closing quote.
std::string quoted(const std::string& line, std::size_t& at) {
    std::string text;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] != '\\' || at + 1 >= line.size()) {
            text += line[at];
            continue;
        }
        const char escaped = line[++at];
        switch (escaped) {
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case 'x':
                text += static_cast<char>(std::stoi(line.substr(at + 1, 2), nullptr, 16));
                at += 2;
                break;
            default:
                text += escaped;
                break;
        }
    }
    ++at;
    return text;
}

// Every message box the program showed, in order.
std::vector<notice> message_boxes(const std::string& trace) {
    std::vector<notice> shown;
    const std::string call = "Call user32.MessageBoxA(";
    std::size_t line_start = 0;
    while (line_start < trace.size()) {
        std::size_t line_end = trace.find('\n', line_start);
        if (line_end == std::string::npos) {
            line_end = trace.size();
        }
        const std::string line = trace.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        const std::size_t found = line.find(call);
        if (found == std::string::npos) {
            continue;
        }
        std::size_t at = line.find('"', found);
        const std::string text = quoted(line, at);
        at = line.find('"', at);
        shown.push_back({text, quoted(line, at)});
    }
    return shown;
}

// The program's own lines on standard error, without Wine's.
std::string console_lines(const std::string& err) {
    std::string kept;
    std::size_t at = 0;
    while ((at = err.find("zelquip: ", at)) != std::string::npos) {
        const std::size_t end = err.find('\n', at);
        kept += err.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        at = end == std::string::npos ? err.size() : end;
    }
    return kept;
}

enum class peer { scripted, nothing, silent_address };

struct windows_case {
    const char* name;
    peer at;
    std::vector<testkit::script> scripts;
    std::vector<std::string> arguments;  // "ADDRESS" stands for the test's address
    std::string out;
    std::vector<notice> notices;  // "ADDRESS" in a text likewise
    int exit_status;
    double least_seconds;
    double most_seconds;  // 0: no bound (the behaviour is no time limit)
};

void PrintTo(const windows_case& each, std::ostream* out) { *out << each.name; }

const std::string timeout_text = "Unable to make connection to IP:ADDRESS";

// Windows' C library writes standard output in text mode: each line feed of
// the result line, the reply's own included, goes out as CR LF.
const windows_case cases[] = {
    {"reply",
     peer::scripted,
     {testkit::reply("ABC\n")},
     {"ADDRESS"},
     "Scope's reply: ABC\r\n\r\n",
     {},
     0,
     0,
     0},
    {"usage", peer::nothing, {}, {}, "\r\nEXAMPLE: zelquip 192.0.2.10\r\n", {}, 0, 0, 0},
    {"bad address", peer::nothing, {}, {"1.2.3"}, "", {{"Bad server address", "ERROR"}}, 1, 0, 0},
    {"refused connection waits its limit",
     peer::nothing,
     {},
     {"ADDRESS"},
     "",
     {{timeout_text, "TIMEOUT"}},
     1,
     2.5,
     20},
    {"silent address",
     peer::silent_address,
     {},
     {"ADDRESS"},
     "",
     {{timeout_text, "TIMEOUT"}},
     1,
     2.5,
     20},
    {"read timeout",
     peer::scripted,
     {},
     {"ADDRESS"},
     "",
     {{"*idn?\n", "Read timeout"}},
     1,
     2.5,
     20},
    {"console with a binary reply",
     peer::scripted,
     {testkit::reply(std::string("#15a\nb\0c\n", 9))},
     {"--block", "-c", "WAV:DATA?", "ADDRESS"},
     std::string("a\nb\0c", 5),
     {},
     0,
     0,
     0},
};

std::string with_address(std::string text, const std::string& address) {
    const std::size_t at = text.find("ADDRESS");
    return at == std::string::npos ? text : text.replace(at, 7, address);
}

class WindowsProgramTest : public ::testing::TestWithParam<windows_case> {};

TEST_P(WindowsProgramTest, UnderWine) {
    const windows_case& each = GetParam();
    const std::string address = testkit::test_address();
    std::optional<testkit::scripted_instrument> instrument;
    std::optional<testkit::silent_listener> silent;
    if (each.at == peer::scripted) {
        instrument.emplace(address, each.scripts);
    } else if (each.at == peer::silent_address) {
        silent.emplace(address);
    }
    std::vector<std::string> command = {ZELQUIP_WINE, ZELQUIP_WINDOWS_PROGRAM};
    for (const std::string& argument : each.arguments) {
        command.push_back(with_address(argument, address));
    }
    const testkit::process_result result =
        testkit::run_process(command, {}, 60, {"WINEDEBUG=+relay"});
    std::vector<notice> expected;
    for (const notice& shown : each.notices) {
        expected.push_back({with_address(shown.text, address), shown.caption});
    }
    EXPECT_EQ(result.out, each.out);
    EXPECT_EQ(message_boxes(result.err), expected);
    EXPECT_EQ(result.exit_status, each.exit_status) << console_lines(result.err);
    EXPECT_GE(result.seconds, each.least_seconds);
    if (each.most_seconds > 0) {  // only where the behaviour is a time limit
        EXPECT_LE(result.seconds, each.most_seconds);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsProgramTest, ::testing::ValuesIn(cases),
                         testkit::case_name());

// The scan in zelquip.exe: one connection at a time, so a refusal that
// waited out its limit would show as 3 s for each of the four refusing
// addresses; the one that accepts and never answers takes its 3 s.
TEST(WindowsScanTest, FindsInstrumentsAndTakesRefusalsAtOnce) {
    const std::string subnet = testkit::test_subnet();
    testkit::scripted_instrument instrument(subnet + "3", {testkit::reply("WINDOWS,1\n")});
    testkit::scripted_instrument mute(subnet + "5", {});
    const testkit::process_result result =
        testkit::run_process({ZELQUIP_WINE, ZELQUIP_WINDOWS_PROGRAM, "--scan", subnet + "0/29",
                              "--parallel", "1", "-t", "3"},
                             {}, 60, {"WINEDEBUG=+relay"});
    EXPECT_EQ(result.exit_status, 0) << console_lines(result.err);
    EXPECT_TRUE(message_boxes(result.err).empty());
    const std::regex table("ADDRESS +MS +IDENTITY\r\n" + subnet + "3 +[0-9]+  WINDOWS,1\r\n" +
                           subnet + "5 +[0-9]+  \\(no reply\\)\r\n");
    EXPECT_TRUE(std::regex_match(result.out, table)) << result.out;
    // The scan's own time, without Wine's start-up, which varies with load.
    std::smatch summary;
    const std::string lines = console_lines(result.err);
    ASSERT_TRUE(
        std::regex_search(lines, summary, std::regex("scanned 6 of 6 addresses in ([0-9.]+) s")))
        << lines;
    EXPECT_LT(std::stod(summary[1]), 6);
}

// The interactive console of zelquip.exe without a terminal: the lines of
// standard input in turn, local commands too, and only the replies, byte
// for byte, on standard output.
TEST(WindowsInteractiveTest, LinesFromStandardInput) {
    const std::string address = testkit::test_address();
    testkit::scripted_instrument instrument(address,
                                            {testkit::reply("WINDOWS,1\n"), testkit::reply("1\n")});
    const testkit::process_result result =
        testkit::run_process({ZELQUIP_WINE, ZELQUIP_WINDOWS_PROGRAM, "-i", address},
                             "*IDN?\n.bogus\n\n*OPC?\n.quit\n", 60, {"WINEDEBUG=+relay"});
    EXPECT_EQ(result.out, "WINDOWS,1\n1\n");
    EXPECT_EQ(result.exit_status, 1) << console_lines(result.err);
    // Standard error is in text mode there: CR LF.
    EXPECT_EQ(console_lines(result.err), "zelquip: unknown command '.bogus' (see .help)\r\n");
    EXPECT_TRUE(message_boxes(result.err).empty());
}

// zelquip-sim.exe serves as the Linux simulator does, and Ctrl-C (Wine
// turns SIGINT into it) stops it cleanly.
TEST(WindowsSimulatorTest, ServesAndStopsOnCtrlC) {
    const std::string address = testkit::test_address();
    testkit::child_process simulator({ZELQUIP_WINE, ZELQUIP_WINDOWS_SIM, address});
    ASSERT_TRUE(simulator.wait_for_err("listening on " + address + ":1861", 60))
        << how_it_ended(simulator);
    {
        testkit::raw_client client(address);
        ASSERT_TRUE(client.send_message("*IDN?"));
        EXPECT_EQ(client.read_reply_data(10), "ZELQUIP,SIMULATED-SCOPE,SIM00001,0.1.0\n");
    }
    simulator.send_signal(SIGINT);
    const testkit::process_result result = simulator.finish(60);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_NE(result.err.find("zelquip-sim: stopped by Ctrl-C (1 connections served)"),
              std::string::npos)
        << result.err;
}

// zelquip-sim.exe serves an instrument file as the Linux simulator does,
// and refuses a faulty one with its line.
TEST(WindowsSimulatorTest, ServesAnInstrumentFile) {
    const std::string address = testkit::test_address();
    testkit::scratch_directory folder;
    const std::string file = folder.file("scope.toml").string();
    {
        std::ofstream out(file, std::ios::binary);
        out << "identity = \"EXAMPLE,WINDOWS,1,1\"\n"
               "[[dialogue]]\nquery = \"MEASure:VOLTage?\"\nreply = \"1.25\"\n"
               "[[property]]\ncommand = \"VOLTage\"\nvalue = \"1\"\nrange = [0, 10]\n";
    }
    testkit::child_process simulator(
        {ZELQUIP_WINE, ZELQUIP_WINDOWS_SIM, "--instrument", file, address});
    ASSERT_TRUE(simulator.wait_for_err("listening on " + address + ":1861", 60))
        << how_it_ended(simulator);
    const testkit::process_result result =
        testkit::run_process({ZELQUIP_BINARY, "-c", "*IDN?", "-c", "meas:volt?", "-c", "VOLT 11",
                              "-c", "SYST:ERR?", address},
                             "", 60);
    EXPECT_EQ(result.out, "EXAMPLE,WINDOWS,1,1\n1.25\n-222,\"Data out of range\"\n") << result.err;
    simulator.send_signal(SIGINT);
    simulator.finish(60);

    const std::string faulty = folder.file("faulty.toml").string();
    std::ofstream(faulty, std::ios::binary) << "[[dialogue]]\nquery = \"X?\"\nrepy = \"1\"\n";
    const testkit::process_result refused = testkit::run_process(
        {ZELQUIP_WINE, ZELQUIP_WINDOWS_SIM, "--instrument", faulty, address}, "", 60);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.err.find(":3: unknown key 'repy'"), std::string::npos) << refused.err;
}

// Under Windows too the batch console reaches an instrument by a port and
// a host name, and the simulator listens on ADDRESS:PORT.
TEST(WindowsAddressingTest, PortsAndNames) {
    const std::string address = testkit::test_address();
    const std::string identity = "ZELQUIP,SIMULATED-SCOPE,SIM00001,0.1.0\n";
    testkit::child_process simulator({ZELQUIP_WINE, ZELQUIP_WINDOWS_SIM, address + ":18631"});
    ASSERT_TRUE(simulator.wait_for_err("listening on " + address + ":18631", 60))
        << how_it_ended(simulator);
    const testkit::process_result by_port = testkit::run_process(
        {ZELQUIP_WINE, ZELQUIP_WINDOWS_PROGRAM, "-c", "*IDN?", address + ":18631"}, "", 60);
    EXPECT_EQ(by_port.exit_status, 0) << by_port.err;
    EXPECT_EQ(by_port.out, identity);
    simulator.send_signal(SIGINT);
    simulator.finish(60);

    testkit::child_process local({ZELQUIP_WINE, ZELQUIP_WINDOWS_SIM, "127.0.0.1:18632"});
    ASSERT_TRUE(local.wait_for_err("listening on 127.0.0.1:18632", 60)) << how_it_ended(local);
    const testkit::process_result by_name = testkit::run_process(
        {ZELQUIP_WINE, ZELQUIP_WINDOWS_PROGRAM, "-c", "*IDN?", "localhost:18632"}, "", 60);
    EXPECT_EQ(by_name.exit_status, 0) << by_name.err;
    EXPECT_EQ(by_name.out, identity);
    local.send_signal(SIGINT);
    local.finish(60);
}

// Ctrl-C while a reply streams into -o FILE (Wine turns SIGINT into the
// console's Ctrl-C event, handled on a thread of its own while the main one
// still writes): the program ends with 130 and leaves no file at all.
TEST(WindowsInterruptTest, CtrlCDuringAReplyToAFileLeavesNothing) {
    const std::string address = testkit::test_address();
    // A block that never ends: the first part, then silence.
    testkit::scripted_instrument instrument(
        address, {testkit::script{{{0, testkit::block(std::string(1 << 20, 'w'), false)}},
                                  testkit::then::hold}});
    testkit::scratch_directory folder;
    testkit::child_process program({ZELQUIP_WINE, ZELQUIP_WINDOWS_PROGRAM, "-t", "60", "-c",
                                    "WAV:DATA?", "-o", folder.file("wave.bin").string(), address});
    // Until the temporary file beside wave.bin holds some of the reply.
    bool writing = false;
    for (int tries = 0; tries < 600 && !writing; ++tries) {
        for (const std::string& name : folder.entries()) {
            writing = writing || std::filesystem::file_size(folder.file(name)) > 0;
        }
        program.collect();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(writing) << "no temporary file appeared";
    program.send_signal(SIGINT);
    const testkit::process_result result = program.finish(60);
    EXPECT_EQ(result.exit_status, 130) << result.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(folder.entries().empty()) << folder.entries().front();
}

// zelquip.exe writes the same numbers and the same picture as the Linux
// program: the same shortest forms, the same ticks.
TEST(WindowsWaveformTest, SamplesAndPlotAsOnLinux) {
    const std::string address = testkit::test_address();
    testkit::simulator_process simulator(address, {"--sample-format", "int16be"});
    testkit::scratch_directory folder;
    const auto run = [&](const std::vector<std::string>& program, const std::string& name) {
        std::vector<std::string> arguments = program;
        arguments.insert(arguments.end(),
                         {"--samples", "int16be", "--scale", "3.0517578125e-05", "--x-increment",
                          "1e-6", "--csv", "-o", folder.file(name + ".csv").string(), "--plot",
                          folder.file(name + ".svg").string(), "-c", "WAV:DATA?", address});
        const testkit::process_result result = testkit::run_process(arguments, "", 120);
        EXPECT_EQ(result.exit_status, 0) << name << ": " << result.err;
    };
    run({ZELQUIP_BINARY}, "linux");
    run({ZELQUIP_WINE, ZELQUIP_WINDOWS_PROGRAM}, "windows");
    const std::string csv = testkit::read_file(folder.file("linux.csv"));
    EXPECT_EQ(csv.rfind("time,value\n0,", 0), 0u) << csv.substr(0, 100);
    EXPECT_TRUE(testkit::read_file(folder.file("windows.csv")) == csv) << "the CSV files differ";
    const std::string svg = testkit::read_file(folder.file("linux.svg"));
    EXPECT_EQ(testkit::read_file(folder.file("windows.svg")), svg);
}

// zelquip.exe --capture writes the NetCDF file that zelquip writes: the
// same data, as ncdump and xarray read it.
TEST(WindowsCaptureTest, TheFileIsLinuxsFile) {
    const std::string address = testkit::test_address();
    testkit::simulator_process simulator(address,
                                         {"--sample-format", "int16be", "--points", "500"});
    testkit::scratch_directory folder;
    const auto run = [&](const std::vector<std::string>& program, const std::string& name) {
        std::vector<std::string> arguments = program;
        arguments.insert(arguments.end(),
                         {"--capture", "3", "--every", "0.1", "-c", "WAV:DATA?", "--samples",
                          "int16be", "--scale", "3.0517578125e-05", "--unit", "V", "--x-increment",
                          "1e-6", "-q", "-o", folder.file(name + ".nc").string(), address});
        const testkit::process_result result = testkit::run_process(arguments, "", 120);
        EXPECT_EQ(result.exit_status, 0) << name << ": " << result.err;
    };
    run({ZELQUIP_BINARY}, "linux");
    run({ZELQUIP_WINE, ZELQUIP_WINDOWS_PROGRAM}, "windows");
    std::string variable = "_" + address;
    std::replace(variable.begin(), variable.end(), '.', '_');
    const auto data_of = [&](const std::string& name) {
        const testkit::process_result dumped =
            testkit::run_process({"/usr/bin/ncdump", "-v", variable + "," + variable + "_sample",
                                  folder.file(name + ".nc").string()},
                                 "", 60);
        EXPECT_EQ(dumped.exit_status, 0) << dumped.err;
        return dumped.out.substr(std::min(dumped.out.size(), dumped.out.find("\ndata:")));
    };
    const std::string linux_data = data_of("linux");
    EXPECT_NE(linux_data.find(variable + " ="), std::string::npos) << linux_data.substr(0, 200);
    EXPECT_TRUE(data_of("windows") == linux_data) << "ncdump reads the files differently";
    const testkit::process_result read = testkit::run_process(
        {"/usr/bin/python3", "-W", "ignore", "-c",
         "import sys, numpy, xarray\n"
         "a, b = (xarray.open_dataset(path) for path in sys.argv[1:3])\n"
         "name = sys.argv[3]\n"
         "same = numpy.array_equal(a[name].values, b[name].values) and "
         "a[name].attrs == b[name].attrs and a.sizes == b.sizes\n"
         "print('same' if same else 'different')\n",
         folder.file("linux.nc").string(), folder.file("windows.nc").string(), variable},
        "", 120);
    EXPECT_EQ(read.out, "same\n") << read.err;
}

// The library, zelquip.dll, used from C under Wine: the same checks as on
// Linux, against the simulator on loopback.
TEST(WindowsLibraryTest, TheChecksInCHold) {
    const std::string address = testkit::test_address();
    testkit::simulator_process simulator(address, {"--points", "1000"});
    const testkit::process_result result =
        testkit::run_process({ZELQUIP_WINE, ZELQUIP_WINDOWS_C_CHECKS, address,
                              "ZELQUIP,SIMULATED-SCOPE,SIM00001,0.1.0", "1000", address + ":18651"},
                             "", 120);
    EXPECT_EQ(result.exit_status, 0) << result.out << console_lines(result.err);
    EXPECT_NE(result.out.find("every check holds"), std::string::npos) << result.out;
}

// zq_cancel from another thread ends a connection's wait at once on Windows
// too, where a shutdown does not wake a select() on a connecting socket.
TEST(WindowsLibraryTest, ACancelEndsAConnectionWait) {
    const std::string unanswering = testkit::test_address();
    testkit::silent_listener listener(unanswering);
    const testkit::process_result result = testkit::run_process(
        {ZELQUIP_WINE, ZELQUIP_WINDOWS_C_CHECKS, "connect-cancel", unanswering}, "", 120);
    EXPECT_EQ(result.exit_status, 0) << result.out << console_lines(result.err);
    EXPECT_NE(result.out.find("every check holds"), std::string::npos) << result.out;
}

}  // namespace
