// zelquip --record: a session against the simulator written as an
// instrument file, then served by zelquip-sim --instrument and replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "instrument_file/writer.h"
#include "recorder.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scratch.h"
#include "testkit/scripted.h"
#include "testkit/simulator_process.h"

namespace {

TEST(RecorderTest, WhatIsTextAndHowItIsWritten) {
    struct row {
        std::string reply;
        bool text;
    };
    const row rows[] = {
        {"1\n", true},
        {"MAKER,MODEL,1,2\n", true},
        {"tab\there, \"quoted\" \\ back\r\n", true},
        {"gr\xc3\xbc\xc3\x9f"
         "e\n",
         true},
        {"", false},
        {"no line end", false},
        {"two\nlines\n", false},
        {std::string("nul\0\n", 5), false},
        {"#15hello\n", true},
        {"#15\x01\x02\x03\x04\x05\n", false},
        {"\xff\n", false},
        {"\xe2\x80\xae"
         "turned\n",
         false},
    };
    for (const row& each : rows) {
        EXPECT_EQ(instrument_file::is_text_reply(each.reply), each.text) << each.reply;
    }
    EXPECT_EQ(instrument_file::toml_string("a\"b\\c\td\re\x01"), "\"a\\\"b\\\\c\\td\\re\\u0001\"");
}

// Thousands of distinct commands, each sent again in another spelling: one
// dialogue each, found again by the simulator's own matching.
TEST(RecorderTest, ManyCommandsAndTheirSpellings) {
    testkit::scratch_directory folder;
    const std::string path = folder.file("many.toml").string();
    exchange::recorder recording;
    std::string error;
    ASSERT_TRUE(recording.start(path, &error)) << error;
    constexpr int COUNT = 20000;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < COUNT; ++i) {
            const std::string n = std::to_string(i);
            recording.command(round == 0 ? "CHANnel" + n + ":SCALe 1" : ":chan" + n + ":scal 1");
        }
    }
    recording.query("*IDN?", "MAKER,MODEL,1,2\n");
    ASSERT_TRUE(recording.finish(&error)) << error;
    EXPECT_FALSE(recording.recording());
    const std::string file = testkit::read_file(path);
    std::size_t dialogues = 0;
    std::size_t twice = 0;
    for (std::size_t at = file.find("[[dialogue]]"); at != std::string::npos;
         at = file.find("[[dialogue]]", at + 1)) {
        ++dialogues;
    }
    for (std::size_t at = file.find("# sent 2 times"); at != std::string::npos;
         at = file.find("# sent 2 times", at + 1)) {
        ++twice;
    }
    EXPECT_EQ(dialogues, std::size_t{COUNT});
    EXPECT_EQ(twice, std::size_t{COUNT});
    EXPECT_NE(file.find("identity = \"MAKER,MODEL,1,2\""), std::string::npos);
}

// Runs zelquip with `options` and the session's commands against `address`.
testkit::process_result session(const std::string& address, std::vector<std::string> options) {
    const std::vector<std::string> commands = {"-c", "*IDN?",     "-c", "*RST",      "-c", "*OPC?",
                                               "-c", "WAV:DATA?", "-c", "SYST:ERR?", "-c", "*OPC?"};
    options.insert(options.begin(), ZELQUIP_BINARY);
    options.insert(options.end(), commands.begin(), commands.end());
    options.push_back(address);
    return testkit::run_process(options, "", 60);
}

TEST(RecordTest, ARecordedSessionReplaysByteForByte) {
    testkit::scratch_directory folder;
    const std::string record = folder.file("session.toml").string();
    const std::string recorded = folder.file("recorded.out").string();
    const std::string replayed = folder.file("replayed.out").string();
    {
        const std::string address = testkit::test_address();
        testkit::simulator_process simulator(address, {"--points", "3000"});
        const auto first = session(address, {"--record", record, "-o", recorded});
        ASSERT_EQ(first.exit_status, 0) << first.err;
    }
    const std::string file = testkit::read_file(record);
    EXPECT_NE(file.find("identity = \"ZELQUIP,SIMULATED-SCOPE,SIM00001,0.1.0\""), std::string::npos)
        << file;
    EXPECT_NE(file.find("# sent 2 times; the last reply is kept"), std::string::npos) << file;
    EXPECT_NE(file.find("[[dialogue]]\ncommand = \"*RST\""), std::string::npos) << file;
    EXPECT_NE(file.find("reply_file = \"session.wav-data.bin\""), std::string::npos) << file;
    // The binary reply, whole, in the file beside it.
    const std::string wave = testkit::read_file(folder.file("session.wav-data.bin"));
    EXPECT_EQ(wave.size(), std::string("#43000").size() + 3000 + 1);
    EXPECT_NE(testkit::read_file(recorded).find(wave), std::string::npos);

    const std::string address = testkit::test_address(1);
    testkit::simulator_process simulator(address, {"--instrument", record});
    const auto again = session(address, {"-o", replayed});
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_TRUE(testkit::read_file(replayed) == testkit::read_file(recorded))
        << "the replies differ";
}

TEST(RecordTest, AFailedSessionLeavesNoRecord) {
    testkit::scratch_directory folder;
    const std::string address = testkit::test_address();
    testkit::simulator_process simulator(address);
    // An unknown query gets no reply: the run fails at its wait.
    const auto failed =
        testkit::run_process({ZELQUIP_BINARY, "--record", folder.file("r.toml").string(), "-t",
                              "0.3", "-c", "*IDN?", "-c", "NO:SUCH?", address},
                             "", 60);
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_TRUE(folder.entries().empty());
}

// A recording's place is checked before the session, as -o's is: nothing
// is sent when it cannot be written.
TEST(RecordTest, APlaceThatCannotBeWrittenIsRefusedFirst) {
    testkit::scratch_directory folder;
    std::filesystem::create_directory(folder.file("a-folder.toml"));
    const std::string address = testkit::test_address();
    testkit::scripted_instrument instrument(address, {testkit::reply("1\n")});
    for (const std::string& place :
         {folder.file("missing/r.toml").string(), folder.file("a-folder.toml").string()}) {
        const auto refused =
            testkit::run_process({ZELQUIP_BINARY, "--record", place, "-o",
                                  folder.file("out.txt").string(), "-c", "*OPC?", address},
                                 "", 60);
        EXPECT_EQ(refused.exit_status, 1) << place;
        EXPECT_NE(refused.err.find("cannot write " + place), std::string::npos) << refused.err;
    }
    EXPECT_TRUE(instrument.messages().empty()) << "nothing was sent";
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"a-folder.toml"});
}

// Runs `commands` against a scripted instrument that gives `replies` in
// turn, recording to FOLDER/NAME; then serves the recording and runs them
// again. The recording's text, and whether each reply came back the same.
struct replayed {
    std::string file;
    std::string first;   // the replies, in order, as recorded
    std::string second;  // as the simulator served them
    std::string err;
};

replayed record_and_replay(const testkit::scratch_directory& folder, const std::string& name,
                           const std::vector<std::string>& commands,
                           const std::vector<std::string>& replies,
                           std::vector<std::string> replayed_commands = {}) {
    if (replayed_commands.empty()) {
        replayed_commands = commands;
    }
    std::vector<testkit::script> scripts;
    for (const std::string& each : replies) {
        scripts.push_back(testkit::reply(each));
    }
    replayed result;
    const std::string record = folder.file(name).string();
    std::vector<std::string> arguments = {ZELQUIP_BINARY, "--record", record};
    for (const std::string& each : commands) {
        arguments.insert(arguments.end(), {"-c", each});
    }
    {
        const std::string address = testkit::test_address();
        testkit::scripted_instrument instrument(address, scripts);
        arguments.push_back(address);
        const auto first = testkit::run_process(arguments, "", 60);
        EXPECT_EQ(first.exit_status, 0) << first.err;
        result.first = first.out;
        result.err = first.err;
    }
    result.file = testkit::read_file(record);
    const std::string address = testkit::test_address(1);
    testkit::simulator_process simulator(address, {"--instrument", record});
    arguments = {ZELQUIP_BINARY};
    for (const std::string& each : replayed_commands) {
        arguments.insert(arguments.end(), {"-c", each});
    }
    arguments.push_back(address);
    const auto second = testkit::run_process(arguments, "", 60);
    EXPECT_EQ(second.exit_status, 0) << second.err;
    result.second = second.out;
    return result;
}

// What the simulator takes for one query is one dialogue in the recording,
// with the last reply, and says so; what it cannot match again is left out
// with the reason; reply files are named so that any system reads them.
TEST(RecordTest, EveryRecordingReplaysAsTheSimulatorMatches) {
    testkit::scratch_directory folder;
    {
        // Two spellings of one query: one dialogue, the last reply.
        const replayed both =
            record_and_replay(folder, "forms.toml", {"MEAS:VOLT?", ":meas:volt?"}, {"1\n", "2\n"});
        EXPECT_EQ(both.first, "1\n2\n");
        EXPECT_EQ(both.second, "2\n2\n");
        EXPECT_NE(both.file.find("# also sent as \":meas:volt?\""), std::string::npos) << both.file;
        EXPECT_EQ(both.file.find("query = \":meas:volt?\""), std::string::npos) << both.file;
    }
    {
        // "Meas:Volt?" first: its capitals are its short form, so "M:V?" is
        // the same dialogue to the simulator.
        const replayed short_form =
            record_and_replay(folder, "short.toml", {"Meas:Volt?", "M:V?"}, {"1\n", "2\n"});
        EXPECT_EQ(short_form.second, "2\n2\n");
    }
    {
        // An empty reply, a reply of bytes, a query with a long argument.
        const std::string long_argument(300, 'a');
        const replayed binary =
            record_and_replay(folder, "x:1.toml", {"EMPTY?", "DATA? " + long_argument},
                              {"", std::string("\x00\x01\xff\n", 4)});
        EXPECT_EQ(binary.second, binary.first);
        EXPECT_EQ(binary.file.find("x:1."), std::string::npos) << "no name reads as a drive";
        for (const std::string& each : folder.entries()) {
            if (each.size() > 4 && each.compare(each.size() - 4, 4, ".bin") == 0) {
                EXPECT_LE(each.size(), 120u) << each;
                EXPECT_EQ(each.find(':'), std::string::npos) << each;
            }
        }
    }
    {
        // Queries no dialogue can answer: left out, and the rest replays.
        const replayed odd = record_and_replay(
            folder, "odd.toml", {":?", "MEAS:?", "DISP:TEXT 'why?'", "BAD\xff?", "*OPC?"},
            {"a\n", "b\n", "c\n", "d\n", "1\n"}, {"*OPC?"});
        EXPECT_EQ(odd.second, "1\n");
        for (const char* why :
             {"# not kept: \":?\"", "# not kept: \"MEAS:?\"", "# not kept: \"DISP:TEXT 'why?'\"",
              "# not kept: \"BAD\\\\xff?\""}) {
            EXPECT_NE(odd.file.find(why), std::string::npos) << why << " in\n" << odd.file;
        }
        EXPECT_NE(odd.file.find("reply = \"1\""), std::string::npos) << odd.file;
    }
}

// Another output on a path the recording writes is a usage error.
TEST(RecordTest, TwoOutputsOnOnePathAreRefused) {
    testkit::scratch_directory folder;
    const std::string out = folder.file("w.out").string();
    const std::string record = folder.file("r.toml").string();
    struct row {
        std::vector<std::string> options;
        std::string said;
    };
    const row rows[] = {
        {{"-o", out, "--plot", out}, "--output and --plot"},
        {{"-o", out, "--plot", folder.file("./w.out").string()}, "--output and --plot"},
        {{"-o", record, "--record", record}, "--output and --record"},
        {{"--plot", record, "--record", record}, "--plot and --record"},
        {{"-o", folder.file("r.wav-data.bin").string(), "--record", record},
         "--output and --record"},
    };
    for (const row& each : rows) {
        std::vector<std::string> arguments = {ZELQUIP_BINARY};
        arguments.insert(arguments.end(), each.options.begin(), each.options.end());
        arguments.insert(arguments.end(), {"-c", "WAV:DATA?", "127.0.0.1"});
        const auto refused = testkit::run_process(arguments, "", 60);
        EXPECT_EQ(refused.exit_status, 2) << each.said;
        EXPECT_NE(refused.err.find(each.said), std::string::npos) << refused.err;
    }
    EXPECT_TRUE(folder.entries().empty());
}

// A sanitized build's memory is mostly the sanitizer's (freed blocks held
// back to catch their use): memory bounds are the program's alone.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// A recording streams its replies to the disk: a block of 64 MiB takes
// the memory it takes without one.
TEST(RecordTest, LargeRepliesAreNotKeptInMemory) {
    testkit::scratch_directory folder;
    const std::string address = testkit::test_address();
    testkit::simulator_process simulator(address, {"--points", std::to_string(64 << 20)});
    const auto recorded =
        testkit::run_process({"/usr/bin/time", "-f", "peak %M KiB", ZELQUIP_BINARY, "--record",
                              folder.file("big.toml").string(), "-o", "/dev/null", "-c",
                              "WAV:DATA?", "-c", "WAV:DATA?", address},
                             "", 120);
    ASSERT_EQ(recorded.exit_status, 0) << recorded.err;
    const std::size_t at = recorded.err.rfind("peak ");
    ASSERT_NE(at, std::string::npos) << recorded.err;
    if (!sanitized) {
        EXPECT_LT(std::stol(recorded.err.substr(at + 5)), 32 * 1024) << recorded.err;
    }
    EXPECT_EQ(std::filesystem::file_size(folder.file("big.wav-data.bin")),
              std::uintmax_t{64 << 20} + 11);
    // The same query twice: one reply kept, on the disk and in the folder.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"big.toml", "big.wav-data.bin"}));
}

}  // namespace
