// zelquip --record: a session against the simulator written as an
// instrument file, then served by zelquip-sim --instrument and replayed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scratch.h"
#include "testkit/simulator_process.h"

namespace {

// The table fixes what counts as text: exactly one line feed, at the end, with printable ASCII,
// tabs, carriage returns and UTF-8 that does not act on terminals. "#15hello\n" looks like a block
// but is text, because every one of its bytes is printable.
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
        EXPECT_EQ(console::is_text_reply(each.reply), each.text) << each.reply;
    }
    EXPECT_EQ(console::toml_string("a\"b\\c\td\re\x01"), "\"a\\\"b\\\\c\\td\\re\\u0001\"");
}

// Runs zelquip with `options` and the session's commands against `address`.
testkit::process_result session(const std::string& address, std::vector<std::string> options) {
    // *OPC? is sent twice to produce the "sent 2 times" note, and WAV:DATA? produces the one
    // binary reply.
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
    // The repeated *OPC? is the only message sent twice, so this note belongs to it.
    EXPECT_NE(file.find("# sent 2 times; the last reply is kept"), std::string::npos) << file;
    EXPECT_NE(file.find("[[dialogue]]\ncommand = \"*RST\""), std::string::npos) << file;
    EXPECT_NE(file.find("reply_file = \"session.wav-data.bin\""), std::string::npos) << file;
    // The binary reply, whole, in the file beside it.
    const std::string wave = testkit::read_file(folder.file("session.wav-data.bin"));
    // With 3000 points, as the expected size shows, the block is the 6-byte head "#43000", 3000
    // data bytes and a line feed: 3007 bytes.
    EXPECT_EQ(wave.size(), std::string("#43000").size() + 3000 + 1);
    // The reply file holds the reply exactly as it appeared in the recorded output.
    EXPECT_NE(testkit::read_file(recorded).find(wave), std::string::npos);

    const std::string address = testkit::test_address(1);
    testkit::simulator_process simulator(address, {"--instrument", record});
    const auto again = session(address, {"-o", replayed});
    ASSERT_EQ(again.exit_status, 0) << again.err;
    // Comparing whole outputs checks every reply, the binary one included, byte for byte.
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
    // Exit status 1 is EXIT_FAILED, and an empty folder shows that not even the reply files were
    // written.
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_TRUE(folder.entries().empty());
}

}  // namespace
