// The zelquip program run as a process, as a user runs it.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "testkit/case_name.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scripted.h"

using testkit::block;
using testkit::reply;
using testkit::script;
using testkit::step;
using testkit::test_address;
using testkit::then;

namespace {

// Printed before each reply; a successful run ends with the reply and one more line feed.
const std::string reply_prefix = "Scope's reply: ";

// What the test starts at its address: a scripted instrument, no listener at all, or a silent
// listener.
enum class peer { scripted, nothing, silent_address };

struct run_case {
    const char* name;
    peer at;
    std::vector<script> scripts;
    std::vector<std::string> arguments;  // "ADDRESS" stands for the test's address
    std::string out;
    std::string err;  // "ADDRESS" likewise
    int exit_status;
    double least_seconds;
    double most_seconds;  // 0: no bound (the behaviour is no time limit)
};

std::string with_address(std::string text, const std::string& address) {
    for (std::size_t at = text.find("ADDRESS"); at != std::string::npos;
         at = text.find("ADDRESS", at + address.size())) {
        text.replace(at, 7, address);
    }
    return text;
}

// full is exactly the 512-byte read buffer named in the oversize warning, so it prints without a
// warning; thousand overflows it, and only its first 512 bytes are printed.
const std::string full(512, 'F');
const std::string thousand(1000, 'T');

// Time bounds come from this table: a refused connection must fail within 1.5 s, while a silent
// address and an instrument that never answers must each take at least 2.5 s.
const run_case cases[] = {
    {"no argument prints the example",
     peer::nothing,
     {},
     {},
     "\nEXAMPLE: zelquip 192.0.2.10\n",
     "",
     0,
     0,
     0},
    {"reply is printed after the prefix",
     peer::scripted,
     {reply("ABC\n")},
     {"ADDRESS"},
     reply_prefix + "ABC\n\n",
     "",
     0,
     0,
     0},
    {"arguments after the address change nothing",
     peer::scripted,
     {reply("ABC\n")},
     {"ADDRESS", "extra", "more"},
     reply_prefix + "ABC\n\n",
     "",
     0,
     0,
     0},
    {"reply in several blocks",
     peer::scripted,
     {script{{step{0, block("MAKER,", false)}, step{50, block("MODEL\n", true)}}}},
     {"ADDRESS"},
     reply_prefix + "MAKER,MODEL\n\n",
     "",
     0,
     0,
     0},
    {"reply that fills the buffer prints just its 512 bytes",
     peer::scripted,
     {reply(full)},
     {"ADDRESS"},
     reply_prefix + full + "\n",
     "",
     0,
     0,
     0},
    {"oversized reply warns and prints what fits",
     peer::scripted,
     {reply(thousand)},
     {"ADDRESS"},
     reply_prefix + thousand.substr(0, 512) + "\n",
     "zelquip: ERROR: Read buffer size (512 bytes) is too small\n",
     0,
     0,
     0},
    {"bad address",
     peer::nothing,
     {},
     {"1.2.3.999"},
     "",
     "zelquip: ERROR: Bad server address\n",
     1,
     0,
     0},
    {"refused connection",
     peer::nothing,
     {},
     {"ADDRESS"},
     "",
     "zelquip: TIMEOUT: Unable to make connection to IP:ADDRESS\n",
     1,
     0,
     1.5},
    {"silent address",
     peer::silent_address,
     {},
     {"ADDRESS"},
     "",
     "zelquip: TIMEOUT: Unable to make connection to IP:ADDRESS\n",
     1,
     2.5,
     6},
    {"instrument that never answers",
     peer::scripted,
     {},
     {"ADDRESS"},
     "",
     "zelquip: Read timeout: *idn?\n\n",
     1,
     2.5,
     7},
    {"instrument that closes in the data",
     peer::scripted,
     {script{{step{0, block("ABCDEF").substr(0, 10)}}, then::close}},
     {"ADDRESS"},
     "",
     "zelquip: ERROR: Unable to receive data from the server.\n",
     1,
     0,
     0},
};

// Lets googletest show a case by its name instead of dumping its bytes.
void PrintTo(const run_case& each, std::ostream* out) { *out << each.name; }

class ProgramTest : public ::testing::TestWithParam<run_case> {};

TEST_P(ProgramTest, IdentificationQuery) {
    const run_case& each = GetParam();
    const std::string address = test_address();
    // At most one peer is constructed, and it stays alive until the process has finished and the
    // test ends.
    std::optional<testkit::scripted_instrument> instrument;
    std::optional<testkit::silent_listener> silent;
    if (each.at == peer::scripted) {
        instrument.emplace(address, each.scripts);
    } else if (each.at == peer::silent_address) {
        silent.emplace(address);
    }
    std::vector<std::string> arguments = {ZELQUIP_BINARY};
    for (const std::string& argument : each.arguments) {
        arguments.push_back(with_address(argument, address));
    }
    const testkit::process_result result = testkit::run_process(arguments);
    EXPECT_EQ(result.out, each.out);
    EXPECT_EQ(result.err, with_address(each.err, address));
    EXPECT_EQ(result.exit_status, each.exit_status);
    EXPECT_GE(result.seconds, each.least_seconds);
    if (each.most_seconds > 0) {  // only where the behaviour is a time limit
        EXPECT_LE(result.seconds, each.most_seconds);
    }
    if (instrument) {
        // The instrument must have received the lowercase query with its line feed as its first
        // message. at(0) throws, failing the test, when nothing arrived.
        EXPECT_EQ(instrument->messages().at(0), "*idn?\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramTest, ::testing::ValuesIn(cases), testkit::case_name());

}  // namespace
