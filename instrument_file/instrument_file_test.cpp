// Instruments of one's own: the file format part by part, through the
// simulated instrument itself, and every fault of a file with its line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "instrument_file/reader.h"
#include "sim/instrument.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scratch.h"

namespace {

TEST(ScpiPatternTest, ShortAndLongFormsCaseAside) {
    struct row {
        const char* written;
        const char* header;
        bool matches;
    };
    const row rows[] = {
        {"MEASure:VOLTage?", "MEAS:VOLT?", true},
        {"MEASure:VOLTage?", "measure:voltage?", true},
        {"MEASure:VOLTage?", "Meas:Voltage?", true},
        {"MEASure:VOLTage?", ":MEAS:VOLT?", true},
        {"MEASure:VOLTage?", "MEAS:VOLT", false},      // a command is no query
        {"MEASure:VOLTage?", "MEASU:VOLT?", false},    // neither form
        {"MEASure:VOLTage?", "MEAS?", false},          // a node missing
        {"MEASure:VOLTage?", "MEAS:VOLT:DC?", false},  // a node too many
        {"CHANnel1:SCALe", "CHAN1:SCAL", true},        // digits belong to both forms
        {"CHANnel1:SCALe", "CHANNEL1:SCALE", true},
        {"CHANnel1:SCALe", "CHAN2:SCAL", false},
        {"*IDN?", "*idn?", true},
        {"*IDN?", "*IDN", false},
    };
    for (const row& each : rows) {
        std::string why;
        const auto pattern = instrument_file::scpi_pattern::parse(each.written, &why);
        ASSERT_TRUE(pattern) << each.written << ": " << why;
        EXPECT_EQ(pattern->matches(each.header), each.matches)
            << each.written << " against " << each.header;
    }
    std::string why;
    for (const char* bad : {"", "?", "MEAS::VOLT?", "MEAS VOLT", "MEAS:VOLT-DC"}) {
        EXPECT_FALSE(instrument_file::scpi_pattern::parse(bad, &why)) << bad;
    }
}

// A file of `text` in a folder of the test's own, beside `others`.
class InstrumentFileTest : public ::testing::Test {
protected:
    std::string write(const std::string& text, const std::string& name = "scope.toml") {
        const std::string path = folder_.file(name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    sim::instrument instrument_of(const std::string& text) {
        std::string error;
        auto described = instrument_file::load_instrument_file(write(text), &error);
        EXPECT_TRUE(described) << error;
        sim::instrument_settings settings;
        settings.identity = described ? described->identity : "";
        settings.described = std::make_shared<const instrument_file::instrument_description>(
            described ? *described : instrument_file::instrument_description{});
        return sim::instrument(settings);
    }

    testkit::scratch_directory folder_;
};

// What the instrument replies to each message in turn (nullopt: nothing).
std::vector<std::optional<std::string>> replies(sim::instrument& scope,
                                                const std::vector<std::string>& messages) {
    std::vector<std::optional<std::string>> got;
    for (const std::string& message : messages) {
        const auto reply = scope.handle(message);
        if (!reply) {
            got.emplace_back();
            continue;
        }
        std::string bytes(reply->size(), '\0');
        reply->copy(0, bytes.size(), bytes.data());
        got.emplace_back(bytes);
    }
    return got;
}

using replies_list = std::vector<std::optional<std::string>>;
const std::optional<std::string> NONE;

TEST_F(InstrumentFileTest, DialoguesInShortAndLongFormsWithTheirArguments) {
    auto scope = instrument_of(R"(
identity = "EXAMPLE,ONE,1,1"
[[dialogue]]
query = "MEASure:VOLTage?"
reply = "1.25"
[[dialogue]]
query = "MEASure:FREQuency? CH2"
reply = "1000.0\n"
[[dialogue]]
command = "ACQuire:SINGle"
)");
    EXPECT_EQ(replies(scope, {"*IDN?", "MEAS:VOLT?", "measure:voltage?\n", "MEAS:FREQ? ch2",
                              "MEAS:FREQ?   CH2 ", "MEAS:FREQ? CH1", "ACQ:SING", "SYST:ERR?",
                              "SYST:ERR?"}),
              (replies_list{"EXAMPLE,ONE,1,1\n", "1.25\n", "1.25\n", "1000.0\n", "1000.0\n", NONE,
                            NONE, "-113,\"Undefined header\"\n", "0,\"No error\"\n"}));
}

TEST_F(InstrumentFileTest, PropertiesWithRangesValuesAndTheirErrors) {
    auto scope = instrument_of(R"(
[errors]
unknown = '-100,"Command error"'
[[property]]
command = "VOLTage"
value = "1.0"
range = [0.0, 10.0]
[[property]]
command = "INPut:COUPling"
query = "INPut:COUPling?"
value = "DC"
values = ["DC", "AC"]
error = '-224,"Illegal parameter value"'
)");
    EXPECT_EQ(replies(scope, {"VOLT?", "VOLT 1.5", "VOLTAGE?", "VOLT 11", "VOLT?", "VOLT abc",
                              "SYST:ERR?", "SYST:ERR?", "INP:COUP ac", "INP:COUP?", "INP:COUP HF",
                              "SYST:ERR?", "FROB", "SYST:ERR?", "*RST", "VOLT?", "INP:COUP?"}),
              (replies_list{"1.0\n", NONE, "1.5\n", NONE, "1.5\n", NONE,
                            "-222,\"Data out of range\"\n", "-222,\"Data out of range\"\n", NONE,
                            "AC\n", NONE, "-224,\"Illegal parameter value\"\n", NONE,
                            "-100,\"Command error\"\n", NONE, "1.0\n", "DC\n"}));
}

TEST_F(InstrumentFileTest, BinaryRepliesFromAFileAndInHexAndDelays) {
    const std::string wave("#15\x00\x01\xfe\xff\x80\n", 9);
    std::ofstream(folder_.file("wave.bin"), std::ios::binary) << wave;
    auto scope = instrument_of(R"(
[[dialogue]]
query = "WAVeform:DATA?"
reply_file = "wave.bin"
delay = 0.25
[[dialogue]]
query = "CALibration:DATA?"
reply_hex = "23 31 34 de ad  be ef 0A"
)");
    EXPECT_EQ(replies(scope, {"WAV:DATA?", "CAL:DATA?"}),
              (replies_list{wave, std::string("#14\xde\xad\xbe\xef\n", 8)}));
    EXPECT_EQ(scope.handle("WAV:DATA?")->delay_seconds, 0.25);
    EXPECT_EQ(scope.handle("CAL:DATA?")->delay_seconds, 0);
}

TEST_F(InstrumentFileTest, AFaultyFileIsRefusedWithItsLine) {
    // "k.k.k...": a dotted key of `parts` parts.
    const auto deep_key = [](char k, int parts) {
        std::string key(1, k);
        for (int i = 1; i < parts; ++i) {
            key += '.';
            key += k;
        }
        return key;
    };
    // 4 GiB, of which nothing is on the disk: refused before it is read.
    std::ofstream(folder_.file("ok.bin")) << "ok\n";
    std::filesystem::resize_file(
        [&] {
            std::ofstream(folder_.file("huge.bin"));
            return folder_.file("huge.bin");
        }(),
        std::uintmax_t{4} << 30);
    struct row {
        std::string text;
        std::string said;  // after "PATH:"
    };
    const row rows[] = {
        {"identity = \"A\"\nidentity = \"B\"\n", "2: "},  // the parser's own words
        {"x = [\n", "1: "},
        {"\nidentity = 5\n", "2: identity must be a text in quotes"},
        {"\n\nmodel = \"X\"\n", "3: unknown key 'model'"},
        {"[[dialogue]]\nquery = \"A?\"\nrepy = \"1\"\n", "3: unknown key 'repy'"},
        {"[[dialogue]]\nreply = \"1\"\n", "1: a dialogue has a query or a command"},
        {"[[dialogue]]\nquery = \"A?\"\ncommand = \"A\"\n", "1: a dialogue has a query or a"},
        {"[[dialogue]]\nquery = \"A\"\nreply = \"1\"\n", "2: a query ends in '?'"},
        {"[[dialogue]]\ncommand = \"A?\"\n", "2: a command has no '?'"},
        {"[[dialogue]]\nquery = \"A?\"\n", "1: a query has one reply"},
        {"[[dialogue]]\nquery = \"A?\"\nreply = \"1\"\nreply_hex = \"31\"\n",
         "1: a query has one reply"},
        {"[[dialogue]]\ncommand = \"A\"\nreply = \"1\"\n", "1: a command gets no reply"},
        {"[[dialogue]]\nquery = \"A::B?\"\nreply = \"1\"\n", "2: 'A::B?' is no command header"},
        {"[[dialogue]]\nquery = \"A?\"\nreply_hex = \"3G\"\n",
         "3: reply_hex holds hexadecimal digits"},
        {"[[dialogue]]\nquery = \"A?\"\nreply_hex = \"313\"\n", "3: reply_hex needs two"},
        {"[[dialogue]]\nquery = \"A?\"\nreply_file = \"none.bin\"\n", "3: reply_file "},
        {"[[dialogue]]\nquery = \"A?\"\nreply = \"1\"\ndelay = -1\n", "4: delay is seconds"},
        {"[[dialogue]]\nquery = \"A?\"\nreply = \"1\"\ndelay = \"soon\"\n", "4: delay is seconds"},
        {"dialogue = 3\n", "1: dialogue must be written [[dialogue]]"},
        {"[[property]]\nvalue = \"1\"\n", "1: a property has a command and a value"},
        {"[[property]]\ncommand = \"VOLT 1\"\nvalue = \"1\"\n",
         "2: a property's command is its header alone"},
        {"[[property]]\ncommand = \"VOLT\"\nvalue = \"1\"\nrange = [2, 1]\n",
         "4: range is two numbers"},
        {"[[property]]\ncommand = \"VOLT\"\nvalue = \"1\"\nrange = [0]\n", "4: range is two"},
        {"[[property]]\ncommand = \"VOLT\"\nvalue = \"11\"\nrange = [0, 10]\n",
         "3: the value '11' is not one the property allows"},
        {"[[property]]\ncommand = \"MODE\"\nvalue = \"A\"\nvalues = [1, 2]\n",
         "4: values is a list of texts"},
        {"[[property]]\ncommand = \"MODE\"\nvalue = \"A\"\nvalues = [\"A\"]\nrange = [0, 1]\n",
         "1: a property has a range or values, not both"},
        {"[errors]\nunknown = 5\n", "2: unknown must be a text in quotes"},
        // Characters that are not ASCII where the parser looks for blanks:
        // the parser's own words, with the line.
        {"identity = \"A\"\n\xc3\x8f = 1\n", "2: "},
        {"KJ=-\"2\xef\xbb\xb6", "1: "},
        {"errors = \"x\"\n", "1: errors must be a table"},
        // A table heading without a name: the parser's own words, never an
        // abort in its key reader.
        {"[\n\n\n", "1: "},
        // Keys and table names nested deeper than the parser's stack goes.
        {"identity = \"A\"\n" + deep_key('a', 300000) + " = 1\n",
         "2: a key or table name of more than 64 dotted parts"},
        {"\n[" + deep_key('t', 300000) + "]\n", "2: a key or table name of more than 64"},
        {"[[" + deep_key('d', 100) + "]]\n", "1: a key or table name of more than 64"},
        {"[[dialogue]]\nquery = \"A?\"\nreply_file = \"ok.bin\\u0000.txt\"\n",
         "3: reply_file needs the name of a file (without NUL characters)"},
        {"[[dialogue]]\nquery = \"A?\"\nreply_file = \"huge.bin\"\n",
         "3: reply_file " + folder_.file("huge.bin").string() + " is larger than the 1 GiB"},
    };
    for (const row& each : rows) {
        const std::string path = write(each.text);
        std::string error;
        EXPECT_FALSE(instrument_file::load_instrument_file(path, &error)) << each.text;
        EXPECT_EQ(error.rfind(path + ":" + each.said, 0), 0u) << each.text << "\ngave: " << error;
    }
    std::string error;
    EXPECT_FALSE(instrument_file::load_instrument_file(folder_.path().string(), &error));
    EXPECT_EQ(error, folder_.path().string() + ": cannot be read");
}

// Dots in strings and comments are no key's parts, and a reply file may be
// empty.
TEST_F(InstrumentFileTest, DotsInTextAndEmptyReplyFiles) {
    std::ofstream(folder_.file("empty.bin"));
    const std::string dots(200, '.');
    auto scope = instrument_of("# " + dots + "\n[[dialogue]]\nquery = \"A?\"\nreply = \"" + dots +
                               "\"\n[[dialogue]]\nquery = \"B?\"\nreply = \"\"\"\n" + dots +
                               "\"\"\"\n[[dialogue]]\nquery = \"E?\"\nreply_file = \"empty.bin\"\n"
                               "[[dialogue]]\nquery = \"L?\"\nreply = '" +
                               dots + "'\n");
    EXPECT_EQ(replies(scope, {"A?", "B?", "E?", "L?"}),
              (replies_list{dots + "\n", dots + "\n", "", dots + "\n"}));
}

TEST_F(InstrumentFileTest, TextThatIsNotAsciiInStringsAndComments) {
    std::string error;
    const auto described = instrument_file::load_instrument_file(
        write("\xEF\xBB\xBF# Gr\xc3\xbc\xc3\x9f"
              "e \xc2\xa7\n"
              "identity = \"EXAMPLE,M\xc3\x9cNCHEN,1,1\"\n"
              "[[dialogue]]\nquery = 'UNIT?'\nreply = '''\xc2\xb5s'''\n"
              "[[dialogue]]\nquery = \"NOTE?\"\nreply = \"\"\"\\\n  \xc2\xa7 1\"\"\"\n"),
        &error);
    ASSERT_TRUE(described) << error;
    EXPECT_EQ(described->identity, "EXAMPLE,M\xc3\x9cNCHEN,1,1");
    EXPECT_EQ(*described->dialogues.at(0).reply, "\xc2\xb5s\n");
    EXPECT_EQ(*described->dialogues.at(1).reply, "\xc2\xa7 1\n");
}

TEST_F(InstrumentFileTest, TheShippedExampleLoads) {
    std::string error;
    const auto described = instrument_file::load_instrument_file(
        ZELQUIP_SOURCE_DIR "/examples/bench-scope.toml", &error);
    ASSERT_TRUE(described) << error;
    EXPECT_EQ(described->identity, "EXAMPLE,BENCH-SCOPE,0001,1.0");
    EXPECT_FALSE(described->dialogues.empty());
    EXPECT_FALSE(described->properties.empty());
}

// The program: a file on the command line, served over loopback, its
// faults said once with exit status 2, and a dialogue's delay kept.
TEST_F(InstrumentFileTest, ServedByZelquipSim) {
    const std::string path = write(R"(
identity = "EXAMPLE,TWO,2,2"
[[dialogue]]
query = "SLOW?"
reply = "late"
delay = 0.5
)");
    const std::string address = testkit::test_address();
    testkit::child_process simulator({ZELQUIP_SIM_BINARY, "--instrument", path, address});
    ASSERT_TRUE(simulator.wait_for_err("listening on " + address));
    const auto result = testkit::run_process(
        {ZELQUIP_BINARY, "-c", "*IDN?", "-c", "SLOW?", "-c", "WAV:DATA?", "-t", "1", address});
    EXPECT_EQ(result.out, "EXAMPLE,TWO,2,2\nlate\n");
    EXPECT_EQ(result.exit_status, 1) << "WAV:DATA? is not in the file: no reply";
    EXPECT_GE(result.seconds, 0.5 + 1.0) << "the delay, then the wait for WAV:DATA?";
    simulator.send_signal(SIGTERM);
    simulator.finish();

    // The faults shape an instrument of one's own's replies as the built-in
    // one's: a byte at a time, or cut into small blocks.
    for (const char* shape : {"split", "blocks=3"}) {
        const std::string other = testkit::test_address(2);
        testkit::child_process faulty_sim(
            {ZELQUIP_SIM_BINARY, "--instrument", path, "--fault", shape, other});
        ASSERT_TRUE(faulty_sim.wait_for_err("listening on " + other));
        const auto shaped = testkit::run_process({ZELQUIP_BINARY, "-c", "*IDN?", other});
        EXPECT_EQ(shaped.out, "EXAMPLE,TWO,2,2\n") << shape << ": " << shaped.err;
        faulty_sim.send_signal(SIGTERM);
        faulty_sim.finish();
    }

    const std::string faulty = write("[[dialogue]]\nquery = \"X?\"\n", "faulty.toml");
    const auto refused = testkit::run_process(
        {ZELQUIP_SIM_BINARY, "--instrument", faulty, testkit::test_address(1)});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.err, "zelquip-sim: " + faulty +
                               ":1: a query has one reply: reply, "
                               "reply_hex or reply_file\n");
    const auto combined = testkit::run_process(
        {ZELQUIP_SIM_BINARY, "--instrument", path, "--points", "5", testkit::test_address(1)});
    EXPECT_EQ(combined.exit_status, 2);
    EXPECT_NE(combined.err.find("--points cannot be combined with --instrument"), std::string::npos)
        << combined.err;
}

}  // namespace
