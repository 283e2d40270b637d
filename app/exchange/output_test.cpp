// Where replies go, when the environment is hostile: standard streams closed
// or full, -o through symbolic links and over private files, crashes and
// signals in the middle of a transfer, text the instrument chose.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/instrument.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scratch.h"
#include "testkit/scripted.h"
#include "testkit/simulator_process.h"

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::scratch_directory;

namespace {

const std::string identity = std::string(sim::DEFAULT_IDENTITY) + "\n";

// zelquip run by the shell, after `setup` (redirections, ulimit, umask).
testkit::process_result zelquip_after(const std::string& setup,
                                      const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment = {}) {
    std::vector<std::string> command = {"/bin/sh", "-c", setup + " exec \"$0\" \"$@\"",
                                        ZELQUIP_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testkit::run_process(command, {}, 30, environment);
}

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// A closed standard stream must not be taken by the instrument's socket, and
// a full one is a failure that says so.
TEST(OutputTest, StandardStreamsClosedOrFull) {
    struct stream_case {
        const char* name;
        const char* setup;
        std::vector<std::string> arguments;  // "ADDRESS" stands for the instrument's
        int exit_status;
        std::string err;
    };
    const std::string no_space = "zelquip: cannot write standard output: No space left on device\n";
    const stream_case cases[] = {
        {"console, standard output closed", "exec >&-;", {"-c", "*IDN?", "ADDRESS"}, 0, ""},
        {"console tracing, standard error closed",
         "exec 2>&-;",
         {"--trace", "-c", "*IDN?", "ADDRESS"},
         0,
         ""},
        {"identification query, standard output full",
         "exec >/dev/full;",
         {"ADDRESS"},
         1,
         no_space},
        {"console, standard output full",
         "exec >/dev/full;",
         {"-c", "*IDN?", "ADDRESS"},
         1,
         no_space},
        {"scan, standard output full", "exec >/dev/full;", {"--scan", "ADDRESS"}, 1, no_space},
    };
    for (const stream_case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string address = testkit::test_address(static_cast<int>(&each - cases));
        testkit::scripted_instrument instrument(address, {testkit::reply(identity)});
        std::vector<std::string> arguments;
        for (const std::string& argument : each.arguments) {
            arguments.push_back(argument == "ADDRESS" ? address : argument);
        }
        const testkit::process_result result = zelquip_after(each.setup, arguments);
        EXPECT_EQ(result.exit_status, each.exit_status);
        EXPECT_EQ(result.err.substr(0, each.err.size()), each.err);
        const std::string query = arguments.size() > 1 ? "*IDN?\n" : "*idn?\n";
        EXPECT_EQ(instrument.received(), testkit::block(query))
            << "the instrument got the query and nothing else";
    }
}

class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        address_ = testkit::test_address();
        simulator_.emplace(address_);
    }

    testkit::process_result to(const std::string& output, const std::string& setup = "") {
        return zelquip_after(setup, {"-o", output, "-c", "*IDN?", address_});
    }

    std::string address_;
    std::optional<testkit::simulator_process> simulator_;
    scratch_directory scratch_;
};

// Symbolic links are followed: the file at the end takes the reply and the
// links stay; an open file that /proc names is written through.
TEST_F(OutputFileTest, FollowsSymbolicLinks) {
    const fs::path wave = scratch_.file("wave.txt");
    std::ofstream(wave) << "older";
    fs::create_symlink("wave.txt", scratch_.file("near"));
    fs::create_symlink(scratch_.file("near"), scratch_.file("far"));
    fs::create_symlink("made.txt", scratch_.file("dangling"));

    for (const char* link : {"near", "far"}) {
        SCOPED_TRACE(link);
        std::ofstream(wave) << "older";
        const testkit::process_result result = to(scratch_.file(link).string());
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_TRUE(fs::is_symlink(scratch_.file(link)));
        EXPECT_EQ(read_file(wave), identity);
    }
    EXPECT_EQ(to(scratch_.file("dangling").string()).exit_status, 0);
    EXPECT_TRUE(fs::is_symlink(scratch_.file("dangling")));
    EXPECT_EQ(read_file(scratch_.file("made.txt")), identity);

    // A link to /proc/self/fd/1, as /dev/stdout is (a link of the test's
    // own: were the link replaced by a file, it would not be the system's),
    // names the open file of the shell's redirection, or the pipe.
    const fs::path stdout_link = scratch_.file("stdout");
    fs::create_symlink("/proc/self/fd/1", stdout_link);
    const fs::path redirected = scratch_.file("redirected.txt");
    std::ofstream(redirected) << "before\n";
    const testkit::process_result through =
        to(stdout_link.string(), "exec >>'" + redirected.string() + "';");
    EXPECT_EQ(through.exit_status, 0) << through.err;
    EXPECT_EQ(read_file(redirected), "before\n" + identity);
    EXPECT_TRUE(fs::is_symlink(stdout_link));
    const testkit::process_result piped = to(stdout_link.string());
    EXPECT_EQ(piped.out, identity);

    fs::create_symlink("/dev/null", scratch_.file("nowhere"));
    EXPECT_EQ(to(scratch_.file("nowhere").string()).exit_status, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(scratch_.entries(),
              (std::vector<std::string>{"dangling", "far", "made.txt", "near", "nowhere",
                                        "redirected.txt", "stdout", "wave.txt"}))
        << "no temporary file is left";
}

TEST_F(OutputFileTest, KeepsTheModeOfTheFileItReplaces) {
    struct mode_case {
        const char* name;
        int existing_mode;  // -1: no file yet
        const char* setup;
        mode_t mode;
    };
    const mode_case cases[] = {
        {"private file", 0600, "", 0600},
        {"group-readable file", 0640, "", 0640},
        {"read-only file", 0444, "", 0444},
        {"new file, umask 027", -1, "umask 027;", 0640},
        {"new file, umask 022", -1, "umask 022;", 0644},
    };
    for (const mode_case& each : cases) {
        SCOPED_TRACE(each.name);
        const fs::path file = scratch_.file("reply.txt");
        fs::remove(file);
        if (each.existing_mode >= 0) {
            std::ofstream(file) << "older";
            fs::permissions(file, static_cast<fs::perms>(each.existing_mode));
        }
        const testkit::process_result result = to(file.string(), each.setup);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_file(file), identity);
        EXPECT_EQ(mode_of(file), each.mode);
    }
}

TEST_F(OutputFileTest, LongFileNameWorks) {
    const fs::path file = scratch_.file(std::string(250, 'n'));
    const testkit::process_result result = to(file.string());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(file), identity);
    EXPECT_EQ(scratch_.entries().size(), 1u);
}

// The file is on the disk before it takes its place: when it cannot be put
// there, nothing takes the old file's place.
TEST_F(OutputFileTest, FailedFlushToDiskLeavesTheOlderFile) {
    const fs::path file = scratch_.file("reply.txt");
    std::ofstream(file) << "older";
    const testkit::process_result result =
        zelquip_after("", {"-o", file.string(), "-c", "*IDN?", address_},
                      {std::string("LD_PRELOAD=") + ZELQUIP_FAULT_SHIM, "ZELQUIP_FAIL_FSYNC=1",
                       "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "zelquip: cannot write " + file.string() + ": Input/output error\n");
    EXPECT_EQ(read_file(file), "older");
    EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"reply.txt"});
}

// Whatever signal ends a transfer, and a file grown past its limit, leave
// no partial file behind and the older file as it was.
TEST(OutputSignalTest, NoPartialFileIsLeft) {
    const std::string address = testkit::test_address();
    // 1,024 blocks of 64 KiB, each 10 ms late: about 10 s in all.
    testkit::simulator_process simulator(
        address, {"--points", std::to_string(64u << 20), "--fault", "slow=0.01"});
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE}) {
        // The output alone; and with a picture and a recording, whose
        // temporary files (the recording's replies among them) go too.
        for (const bool more : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + (more ? ", three outputs" : ""));
            scratch_directory scratch;
            const fs::path file = scratch.file("wave.bin");
            std::ofstream(file) << "older";
            std::vector<std::string> arguments = {ZELQUIP_BINARY, "-o", file.string()};
            if (more) {
                arguments.insert(arguments.end(),
                                 {"--samples", "int8", "--plot", scratch.file("wave.svg").string(),
                                  "--record", scratch.file("wave.toml").string()});
            }
            arguments.insert(arguments.end(), {"-c", "WAV:DATA?", address});
            testkit::child_process run(arguments);
            // Under way once the temporary file beside it grows.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            bool under_way = false;
            while (!under_way && std::chrono::steady_clock::now() < deadline) {
                for (const std::string& name : scratch.entries()) {
                    under_way = under_way || (name != "wave.bin" &&
                                              fs::file_size(scratch.file(name)) > (1u << 20));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(under_way);
            run.send_signal(signal_number);
            const testkit::process_result result = run.finish(10);
            EXPECT_EQ(result.exit_status, 128 + signal_number);
            EXPECT_EQ(scratch.entries(), std::vector<std::string>{"wave.bin"});
            EXPECT_EQ(read_file(file), "older");
        }
    }
}

TEST(OutputSignalTest, FileSizeLimitIsAWriteError) {
    const std::string address = testkit::test_address();
    testkit::simulator_process simulator(address, {"--points", "2000000"});
    scratch_directory scratch;
    const fs::path file = scratch.file("wave.bin");
    std::ofstream(file) << "older";
    const testkit::process_result result =
        zelquip_after("ulimit -f 100;", {"-o", file.string(), "-c", "WAV:DATA?", address});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "zelquip: cannot write " + file.string() + ": File too large\n");
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"wave.bin"});
    EXPECT_EQ(read_file(file), "older");
}

// A reader that stops early (| head) ends the program as SIGPIPE does: 141.
TEST(OutputSignalTest, ClosedPipeEndsWithStatus141) {
    const std::string address = testkit::test_address();
    testkit::simulator_process simulator(address, {"--points", "20000000"});
    const std::string line = std::string("'") + ZELQUIP_BINARY + "' -c WAV:DATA? " + address +
                             " | head -c 10 > /dev/null; echo ${PIPESTATUS[0]}";
    const testkit::process_result result = testkit::run_process({"/bin/bash", "-c", line});
    EXPECT_EQ(result.out, "141\n") << result.err;
}

// An error-queue entry is text the instrument chose: control bytes are shown
// escaped, so it can neither drive the terminal nor pass for a line of
// zelquip's.
TEST(OutputTextTest, InstrumentTextIsShownEscaped) {
    const std::string address = testkit::test_address();
    testkit::scripted_instrument instrument(
        address,
        {testkit::script{}, testkit::reply("-1,\"\x1b]0;title\x07\rzelquip: forged\x1b[2K\"\n"),
         testkit::reply("0,\"No error\"\n")});
    const testkit::process_result result =
        testkit::run_process({ZELQUIP_BINARY, "--check-errors", "-c", "*RST", address});
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.err,
              "zelquip: instrument error after '*RST': "
              "-1,\"\\x1b]0;title\\x07\\x0dzelquip: forged\\x1b[2K\"\n");
}

}  // namespace
