// A hostile instrument: replies that no sane instrument sends, against the
// program in both its modes, end to end over loopback. Whatever arrives, the
// program ends within its wait limits, says what happened, prints only what
// it received, and exits with the status that tells the truth. (The
// sanitizer build runs the same table: its reports would show on standard
// error.)
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "testkit/case_name.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scripted.h"

using testkit::block;
using testkit::script;
using testkit::step;
using testkit::then;

namespace {

enum class mode {
    identify,         // zelquip ADDRESS
    console,          // zelquip -c '*IDN?' ADDRESS
    console_limited,  // zelquip --max-bytes 1M -c '*IDN?' ADDRESS
};

struct hostile_case {
    const char* name;
    script reply;
    mode run;
    std::string out;
    std::string err;
    int exit_status;
    double most_seconds;
    double least_seconds = 0;
};

void PrintTo(const hostile_case& each, std::ostream* out) { *out << each.name; }

const std::string prefix = "Scope's reply: ";
const std::string too_small = "zelquip: ERROR: Read buffer size (512 bytes) is too small\n";
const std::string header_failed =
    "zelquip: ERROR: Unable to receive header info from the server.\n";
const std::string data_failed = "zelquip: ERROR: Unable to receive data from the server.\n";
const std::string six_hundred(600, 'h');
const std::string kibibyte(1024, 'k');

std::string header_only(std::uint8_t flags, std::uint32_t length) {
    return block("", false, length, flags);
}

const hostile_case cases[] = {
    // Length fields in the first block.
    {"0x7fffffff first, then a stall: id query",
     script{{step{0, header_only(0x81, 0x7fffffff) + six_hundred}}, then::hold}, mode::identify, "",
     too_small + data_failed, 1, 8},
    {"0x7fffffff first, then a stall: console",
     script{{step{0, header_only(0x81, 0x7fffffff) + six_hundred}}, then::hold}, mode::console,
     six_hundred, data_failed, 1, 8},
    {"0x80000000 first: id query (ends the reply, as written)",
     script{{step{0, header_only(0x81, 0x80000000u)}}}, mode::identify, prefix + "\n", "", 0, 5},
    {"0x80000000 first: console", script{{step{0, header_only(0x81, 0x80000000u)}}}, mode::console,
     "", header_failed, 1, 5},
    {"-1 first: console", script{{step{0, header_only(0x81, 0xffffffffu)}}}, mode::console, "",
     header_failed, 1, 5},
    {"0 first: id query", script{{step{0, header_only(0x81, 0)}}}, mode::identify, prefix + "\n",
     "", 0, 5},
    {"0 first: console", script{{step{0, header_only(0x81, 0)}}}, mode::console, "", "", 0, 5},
    // Length fields in a later block.
    {"0x7fffffff later, then a stall: id query",
     script{{step{0, block("AB", false) + header_only(0x81, 0x7fffffff) + six_hundred}},
            then::hold},
     mode::identify, "", too_small + data_failed, 1, 8},
    {"0x80000000 later: id query (ends the reply, as written)",
     script{{step{0, block("AB", false) + header_only(0x81, 0x80000000u)}}}, mode::identify,
     prefix + "AB\n", "", 0, 5},
    {"-1 later: console", script{{step{0, block("AB", false) + header_only(0x81, 0xffffffffu)}}},
     mode::console, "AB", header_failed, 1, 5},
    {"0 later, the end: console", script{{step{0, block("AB", false) + header_only(0x81, 0)}}},
     mode::console, "AB", "", 0, 5},
    // An empty block without the end flag is a piece like any other: the
    // reply goes on, and none of it is left for the next command's.
    {"0 later, no end, then the rest: console",
     script{{step{0, block("AB", false) + header_only(0x80, 0) + block("CD", true)}}},
     mode::console, "ABCD", "", 0, 5},
    {"0 first, no end, then the rest: console",
     script{{step{0, header_only(0x80, 0) + header_only(0x80, 0) + block("CD", true)}}},
     mode::console, "CD", "", 0, 5},
    {"0 later, no end, then nothing: console",
     script{{step{0, block("AB", false) + header_only(0x80, 0)}}, then::hold}, mode::console, "AB",
     "zelquip: Read timeout: *IDN?\n\n", 1, 8, 2.5},
    // Blocks without end.
    {"endless blocks: id query stops when full",
     script{{step{0, block(std::string(128, 'e'), false)}}, then::repeat_last}, mode::identify,
     prefix + std::string(512, 'e') + "\n", "", 0, 5},
    {"endless blocks: console stops at --max-bytes",
     script{{step{0, block(kibibyte, false)}}, then::repeat_last}, mode::console_limited,
     std::string(1024 * 1024, 'k'),
     "zelquip: *IDN?: reply is longer than --max-bytes (1048576 bytes)\n", 1, 10},
    // A flag byte without the data bit.
    {"no data flag: id query (only the end flag counts, as written)",
     script{{step{0, block("ABC\n", true, -1, 0x01)}}}, mode::identify, prefix + "ABC\n\n", "", 0,
     5},
    {"no data flag: console", script{{step{0, block("ABC\n", true, -1, 0x01)}}}, mode::console, "",
     header_failed, 1, 5},
    // Slow and broken deliveries.
    // Pauses of a third of the 3 s wait limit: a busy machine cannot make
    // one of them a timeout.
    {"header split across waits",
     script{{step{0, block("ABC\n").substr(0, 4)}, step{1000, block("ABC\n").substr(4)}}},
     mode::identify, prefix + "ABC\n\n", "", 0, 8, 0.9},
    {"one byte a second, longer in all than one wait",
     script{{step{0, header_only(0x81, 4)}, step{1000, "A"}, step{1000, "B"}, step{1000, "C"},
             step{1000, "D"}}},
     mode::console, "ABCD", "", 0, 14, 3.8},
    {"reset in the header", script{{step{0, block("ABC\n").substr(0, 4)}}, then::reset},
     mode::identify, "", header_failed, 1, 5},
    {"reset in the data", script{{step{0, block("ABCDEF").substr(0, 10)}}, then::reset},
     mode::console, "AB", data_failed, 1, 5},
    {"half-close after the reply", script{{step{0, block("ABC\n")}}, then::half_close},
     mode::identify, prefix + "ABC\n\n", "", 0, 5},
    {"half-close in the data", script{{step{0, block("ABCDEF").substr(0, 10)}}, then::half_close},
     mode::identify, "", data_failed, 1, 5},
};

class HostileInstrumentTest : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileInstrumentTest, EndsWithinItsLimitsAndTellsTheTruth) {
    const hostile_case& each = GetParam();
    const std::string address = testkit::test_address();
    // After a failure the link reopens the connection: the new one is silent.
    testkit::scripted_instrument instrument(address, {each.reply});
    std::vector<std::string> command = {ZELQUIP_BINARY};
    if (each.run == mode::console_limited) {
        command.insert(command.end(), {"--max-bytes", "1M"});
    }
    if (each.run != mode::identify) {
        command.insert(command.end(), {"-c", "*IDN?"});
    }
    command.push_back(address);
    const testkit::process_result result = testkit::run_process(command, {}, 30);
    EXPECT_TRUE(result.out == each.out) << "standard output: " << result.out.size() << " bytes";
    EXPECT_EQ(result.err, each.err);
    EXPECT_EQ(result.exit_status, each.exit_status);
    EXPECT_LE(result.seconds, each.most_seconds);
    EXPECT_GE(result.seconds, each.least_seconds);
}

INSTANTIATE_TEST_SUITE_P(Matrix, HostileInstrumentTest, ::testing::ValuesIn(cases),
                         testkit::case_name());

}  // namespace
