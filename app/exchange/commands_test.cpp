// The console's commands: -c ones, then -f files read a line at a time, each
// line held to what one message can carry.
#include "commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scratch.h"
#include "testkit/scripted.h"

using exchange::command_source;
using exchange::MOST_COMMAND_BYTES;

namespace {

// Every command of a source, or the first failure's message.
std::vector<std::string> drain(command_source& source, std::string* error) {
    std::vector<std::string> commands;
    std::string command;
    for (;;) {
        switch (source.next(&command, error)) {
            case command_source::result::command:
                commands.push_back(command);
                break;
            case command_source::result::end:
                return commands;
            case command_source::result::failed:
                return commands;
        }
    }
}

TEST(CommandSourceTest, LinesBlanksCommentsAndLineEnds) {
    testkit::scratch_directory scratch;
    const auto file = scratch.file("setup.txt");
    std::ofstream(file) << "*RST\r\n\n \t\n# a comment\n  # indented\n*IDN?\r\r\n"
                        << " spaced out \nno line end";
    command_source source({"-c first"}, {file.string()});
    std::string error;
    ASSERT_TRUE(source.open(&error)) << error;
    EXPECT_EQ(drain(source, &error), (std::vector<std::string>{"-c first", "*RST", "*IDN?",
                                                               " spaced out ", "no line end"}));
    EXPECT_EQ(error, "");
}

TEST(CommandSourceTest, ALineHoldsOneMessageAtMost) {
    testkit::scratch_directory scratch;
    struct length_case {
        std::size_t length;
        bool fits;
    };
    // With the line feed that ends it, a command may fill a message exactly.
    const length_case cases[] = {
        {.length = MOST_COMMAND_BYTES - 1, .fits = true},
        {.length = MOST_COMMAND_BYTES, .fits = false},
        {.length = 3 * MOST_COMMAND_BYTES, .fits = false},
    };
    for (const length_case& each : cases) {
        SCOPED_TRACE(each.length);
        const auto file = scratch.file("long.txt");
        std::ofstream(file) << "*RST\n\n" << std::string(each.length, 'x') << "\n*OPC?\n";
        command_source source({}, {file.string()});
        std::string error;
        ASSERT_TRUE(source.open(&error));
        const std::vector<std::string> commands = drain(source, &error);
        if (each.fits) {
            EXPECT_EQ(commands.size(), 3u);
            EXPECT_EQ(commands[1].size(), each.length);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(commands, std::vector<std::string>{"*RST"}) << "what came before went out";
            EXPECT_EQ(error, file.string() +
                                 ":3: the command is longer than the 1 MiB an instrument takes");
        }
    }
}

// A file that never ends a line is found out at the bound, in bounded
// memory, not after reading it all.
TEST(CommandSourceTest, EndlessLineIsTurnedAway) {
    command_source source({}, {"/dev/zero"});
    std::string error;
    ASSERT_TRUE(source.open(&error));
    EXPECT_TRUE(drain(source, &error).empty());
    EXPECT_EQ(error, "/dev/zero:1: the command is longer than the 1 MiB an instrument takes");
}

TEST(CommandSourceTest, UnreadableFileFailsBeforeAnyCommand) {
    command_source source({"*RST"}, {"/nonexistent/setup.txt"});
    std::string error;
    EXPECT_FALSE(source.open(&error));
    EXPECT_EQ(error, "cannot read /nonexistent/setup.txt: No such file or directory");
}

// End to end: the commands before an over-long line have gone out when it is
// found; it is a usage error naming the line; stray carriage returns never
// reach the instrument.
TEST(CommandFileTest, StreamedToTheInstrument) {
    const std::string address = testkit::test_address();
    testkit::scratch_directory scratch;
    testkit::scripted_instrument instrument(address, {testkit::script{}, testkit::reply("1\n")});
    const auto file = scratch.file("setup.txt");
    std::ofstream(file) << "*RST\r\r\n*OPC?\r\n" << std::string(2 * MOST_COMMAND_BYTES, 'x');
    const testkit::process_result result =
        testkit::run_process({ZELQUIP_BINARY, "-f", file.string(), address});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "1\n");
    EXPECT_EQ(result.err, "zelquip: " + file.string() +
                              ":3: the command is longer than the 1 MiB an instrument takes\n");
    EXPECT_EQ(instrument.received(), testkit::block("*RST\n") + testkit::block("*OPC?\n"));

    const testkit::process_result from_standard_input = testkit::run_process(
        {ZELQUIP_BINARY, "-f", "-", address}, "*RST\n" + std::string(MOST_COMMAND_BYTES, 'y'));
    EXPECT_EQ(from_standard_input.exit_status, 2);
    EXPECT_EQ(from_standard_input.err,
              "zelquip: standard input:2: the command is longer than the 1 MiB an instrument "
              "takes\n");
}

}  // namespace
