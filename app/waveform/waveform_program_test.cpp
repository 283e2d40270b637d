// zelquip --samples and --plot as a user runs them, against scripted
// instruments on loopback whose blocks hold values the tests chose.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scratch.h"
#include "testkit/scripted.h"

namespace {

// `values` stored as `bytes`-byte integers or IEEE floats, in `big_endian`
// order or not: the bytes worked out here, apart from the program's code.
std::string stored(const std::vector<double>& values, int bytes, bool floating, bool big_endian) {
    // The bytes of `values` are worked out here independently of the program's code. float32 goes
    // through a float, float64 keeps its own bits, and integers go through int64. In every case
    // only the low `bytes` bytes are kept.
    std::string out;
    for (const double value : values) {
        std::uint64_t bits = 0;
        if (floating && bytes == 4) {
            const auto narrow = static_cast<float>(value);
            std::uint32_t raw = 0;
            std::memcpy(&raw, &narrow, 4);
            bits = raw;
        } else if (floating) {
            std::memcpy(&bits, &value, 8);
        } else {
            // Negative integers become their two's complement, and the bytes beyond `bytes` are
            // dropped. For example, -32768 as int16 becomes 0x8000, and -1 as int8 becomes 0xFF.
            bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        }
        for (int i = 0; i < bytes; ++i) {
            // Little-endian takes the byte at shift 8 × i. Big-endian counts down from the top
            // instead: 258 as int16be gives byte 0x01 first, then 0x02.
            out += static_cast<char>((bits >> (8 * (big_endian ? bytes - 1 - i : i))) & 0xFF);
        }
    }
    return out;
}

// An IEEE 488.2 definite-length block of `data`, with its line feed.
std::string ieee_block(const std::string& data) {
    // The block header is "#", then the number of digits in the length, then the length. Six bytes
    // give "#16" followed by the data.
    const std::string length = std::to_string(data.size());
    return "#" + std::to_string(length.size()) + length + data + "\n";
}

testkit::process_result zelquip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), ZELQUIP_BINARY);
    return testkit::run_process(arguments, "", 60);
}

// Each row names a type, says how the test stores its values, and gives the lines the program must
// write, one per value.
TEST(SamplesProgramTest, EveryTypeAndByteOrderAsNumbers) {
    struct row {
        const char* type;
        int bytes;
        bool floating;
        bool big_endian;
        std::vector<double> values;
        const char* written;
    };
    const row rows[] = {
        {"int8", 1, false, false, {-128, -1, 0, 127}, "-128\n-1\n0\n127\n"},
        {"uint8", 1, false, false, {0, 128, 255}, "0\n128\n255\n"},
        {"int16", 2, false, false, {-32768, 258, 32767}, "-32768\n258\n32767\n"},
        {"int16be", 2, false, true, {-32768, 258, 32767}, "-32768\n258\n32767\n"},
        {"uint16le", 2, false, false, {1, 65535}, "1\n65535\n"},
        {"uint16be", 2, false, true, {1, 65535}, "1\n65535\n"},
        {"int32", 4, false, false, {-2147483648.0, 16909060}, "-2147483648\n16909060\n"},
        {"int32be", 4, false, true, {-2147483648.0, 16909060}, "-2147483648\n16909060\n"},
        {"uint32be", 4, false, true, {4294967295.0}, "4294967295\n"},
        {"float32", 4, true, false, {0.5, -2.25}, "0.5\n-2.25\n"},
        {"float32be", 4, true, true, {0.5, -2.25}, "0.5\n-2.25\n"},
        // A float32 of 0.1 is written to 15 digits, which read back as it.
        {"float32", 4, true, false, {static_cast<double>(0.1f)}, "0.100000001490116\n"},
        {"float64", 8, true, false, {0.1, -1e-300}, "0.1\n-1e-300\n"},
        {"float64be", 8, true, true, {0.1, -1e-300}, "0.1\n-1e-300\n"},
    };
    // A different number for each row gives each instrument its own address.
    int salt = 0;
    for (const row& each : rows) {
        const std::string address = testkit::test_address(++salt);
        testkit::scripted_instrument instrument(
            address, {testkit::reply(ieee_block(
                         stored(each.values, each.bytes, each.floating, each.big_endian)))});
        const auto result = zelquip({"--samples", each.type, "-c", "WAV:DATA?", address});
        EXPECT_EQ(result.exit_status, 0) << each.type << ": " << result.err;
        EXPECT_EQ(result.out, each.written) << each.type;
    }
}

// The values 0, 100 and -100 are stored as int16be. The first row's scale 0.01 and offset 1 then
// give 1, 2 and 0. The second row's scale -2 gives 0, -200 and 200, at the times -1 + index × 0.5,
// which are -1, -0.5 and 0.
TEST(SamplesProgramTest, ScaleOffsetTimeAndCsvToAFile) {
    const std::string address = testkit::test_address();
    // Each run's connection gets this reply to its first message.
    testkit::scripted_instrument instrument(
        address, {testkit::reply(ieee_block(stored({0, 100, -100}, 2, false, true)))});
    testkit::scratch_directory folder;
    const std::string csv = folder.file("wave.csv").string();
    struct row {
        std::vector<std::string> options;
        std::string written;
    };
    // A 1e-9 increment's times are written in their shortest form ("1e-09"). A unit puts "(s)"
    // after time and the unit after value. Scale 0.001 turns 100 into 0.1.
    const row rows[] = {
        {{"--scale", "0.01", "--offset", "1"}, "1\n2\n0\n"},
        {{"--scale", "-2", "--x-increment", "0.5", "--x-origin", "-1"}, "-1,0\n-0.5,-200\n0,200\n"},
        {{"--scale", "0.01", "--offset", "1", "--csv"}, "index,value\n0,1\n1,2\n2,0\n"},
        {{"--x-increment", "1e-9", "--csv"}, "time,value\n0,0\n1e-09,100\n2e-09,-100\n"},
        {{"--x-increment", "1e-9", "--unit", "V", "--csv"},
         "time (s),value (V)\n0,0\n1e-09,100\n2e-09,-100\n"},
        {{"--scale", "0.001", "--unit", "mV", "--csv"}, "index,value (mV)\n0,0\n1,0.1\n2,-0.1\n"},
    };
    // Every run writes the same file, which is read back before the next run writes it again.
    for (const row& each : rows) {
        std::vector<std::string> arguments = {"--samples", "int16be"};
        arguments.insert(arguments.end(), each.options.begin(), each.options.end());
        arguments.insert(arguments.end(), {"-o", csv, "-c", "WAV:DATA?", address});
        const auto result = zelquip(arguments);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(testkit::read_file(csv), each.written) << each.options.front();
    }
}

TEST(SamplesProgramTest, ABlockOfNoWholeNumberOfSamplesLeavesNoFile) {
    const std::string address = testkit::test_address();
    // Five bytes are not a whole number of 2-byte int16 samples.
    testkit::scripted_instrument instrument(address,
                                            {testkit::reply(ieee_block(std::string(5, '\1')))});
    testkit::scratch_directory folder;
    const auto result = zelquip(
        {"--samples", "int16", "-o", folder.file("wave.txt").string(), "-c", "WAV:DATA?", address});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("a block of 5 bytes is no whole number of int16 samples"),
              std::string::npos)
        << result.err;
    // The failed run must leave no file behind, not even an empty one.
    EXPECT_TRUE(folder.entries().empty());
}

// Usage errors end with status 2. The address is appended so that the options are the only fault.
TEST(SamplesProgramTest, UsageErrors) {
    struct row {
        std::vector<std::string> options;
        const char* said;
    };
    // An empty unit, one with a comma, quotes or an escape sequence are each refused with the same
    // message.
    const row rows[] = {
        {{"--samples", "int64"}, "--samples needs one of int8, uint8"},
        {{"--samples", "int8be"}, "--samples needs one of"},
        {{"--scale", "2"}, "--scale needs --samples or --plot"},
        {{"--csv"}, "--csv needs --samples or --plot"},
        {{"--samples", "int8", "--scale", "2V"}, "--scale needs a number"},
        {{"--samples", "int8", "--offset", "nan"}, "--offset needs a number"},
        {{"--samples", "int8", "--x-increment", "0"}, "--x-increment needs a number above 0"},
        {{"--samples", "int8", "--x-origin", "1"}, "--x-origin needs --x-increment"},
        {{"--unit", "V"}, "--unit needs --samples or --plot"},
        {{"--samples", "int8", "--unit", ""}, "--unit needs at most 16 bytes"},
        {{"--samples", "int8", "--unit", "V,A"}, "--unit needs at most 16 bytes"},
        {{"--samples", "int8", "--unit", "\"V\""}, "--unit needs at most 16 bytes"},
        {{"--samples", "int8", "--unit", "V\x1b[2J"}, "--unit needs at most 16 bytes"},
        {{"--samples", "int8", "--block"}, "--samples cannot be combined with --block"},
        {{"--plot", "-", "--block"}, "--plot cannot be combined with --block"},
        {{"--plot", ""}, "--plot needs a file name, or - for the terminal"},
        {{"-i", "--samples", "int8"}, "--interactive cannot be combined with --samples"},
    };
    for (const row& each : rows) {
        std::vector<std::string> arguments = each.options;
        arguments.emplace_back("127.0.0.1");
        const auto result = zelquip(arguments);
        EXPECT_EQ(result.exit_status, 2) << each.said;
        EXPECT_NE(result.err.find(each.said), std::string::npos) << result.err;
    }
}

// i % 200 − 100 cycles from -100 to 99 fifteen times over 3000 samples. At a scale of 0.001 that
// gives -0.1 V to 0.099 V.
TEST(PlotProgramTest, APictureAndTheNumbersInOneRun) {
    const std::string address = testkit::test_address();
    std::vector<double> values;
    for (int i = 0; i < 3000; ++i) {
        values.push_back(i % 200 - 100);
    }
    const std::string block = ieee_block(stored(values, 2, false, true));
    testkit::scripted_instrument instrument(address,
                                            {testkit::reply(block), testkit::reply(block)});
    testkit::scratch_directory folder;
    const std::string svg = folder.file("wave.svg").string();
    const std::string csv = folder.file("wave.csv").string();
    // The numbers and the picture come from a single run.
    const auto both = zelquip({"--samples", "int16be", "--scale", "0.001", "--unit", "V", "-o", csv,
                               "--csv", "--plot", svg, "-c", "WAV:DATA?", address});
    EXPECT_EQ(both.exit_status, 0) << both.err;
    EXPECT_EQ(both.out, "") << "the numbers went to -o, the picture to its file";
    // An rfind at position 0 returning 0 checks that the file begins with this text.
    EXPECT_EQ(testkit::read_file(csv).rfind("index,value (V)\n0,-0.1\n1,-0.099\n", 0), 0u);
    const std::string picture = testkit::read_file(svg);
    EXPECT_EQ(picture.rfind("<?xml", 0), 0u);
    // The title is the address and the query, two spaces apart.
    EXPECT_NE(picture.find(address + "  WAV:DATA?"), std::string::npos) << "the title";
    // Values from -0.1 to 0.099 V get ticks in millivolts, one of them at -50 mV.
    EXPECT_NE(picture.find(">-50 mV<"), std::string::npos) << "the value axis in volts";

    // One picture holds one reply: a second query is refused before it goes.
    testkit::scratch_directory other;
    const auto twice = zelquip(
        {"--plot", other.file("two.svg").string(), "-c", "WAV:DATA?", "-c", "WAV:DATA?", address});
    EXPECT_EQ(twice.exit_status, 1);
    EXPECT_NE(twice.err.find("one picture holds one reply"), std::string::npos) << twice.err;
    EXPECT_TRUE(other.entries().empty());
}

// Values or times far from zero in a narrow range: the picture comes at
// once, its numbers all finite, its ticks at the two ends.
TEST(PlotProgramTest, FarFromZeroInANarrowRangeEndsAtOnce) {
    const std::string address = testkit::test_address();
    // ramp holds 0 to 49, twenty times over, as uint8.
    std::vector<double> ramp;
    for (int i = 0; i < 1000; ++i) {
        ramp.push_back(i % 50);
    }
    std::vector<double> near_1e18;
    for (int i = 0; i < 1000; ++i) {
        // 1e18 and its multiples of 256 are held exactly by a double, so the samples differ by 256
        // to 12544 above a value of 1e18.
        near_1e18.push_back(1e18 + (i % 50) * 256.0);
    }
    // Each connection's first query gets its instrument's block.
    const std::string floats = testkit::test_address(1);
    testkit::scripted_instrument small(address,
                                       {testkit::reply(ieee_block(stored(ramp, 1, false, false)))});
    testkit::scripted_instrument large(
        floats, {testkit::reply(ieee_block(stored(near_1e18, 8, true, false)))});
    testkit::scratch_directory folder;
    struct row {
        const char* what;
        std::vector<std::string> options;
        std::string address;
    };
    // The first row puts the times far from zero, with an origin of 1.7e9 and steps of 1e-10. The
    // second row puts the values far from zero through the offset. The third reads the values far
    // from zero straight from float64 samples.
    const row rows[] = {
        {"a Unix time at 10 GS/s", {"--x-origin", "1.7e9", "--x-increment", "1e-10"}, address},
        {"an offset of 1e18", {"--offset", "1e18"}, address},
        {"float64 samples near 1e18", {"--samples", "float64"}, floats},
    };
    for (const row& each : rows) {
        // Each case is drawn both as an SVG file and on the terminal ("-").
        for (const char* plot : {"svg", "-"}) {
            SCOPED_TRACE(std::string(each.what) + ", " + plot);
            const std::string svg = folder.file("far.svg").string();
            std::vector<std::string> arguments = each.options;
            arguments.insert(arguments.end(), {"--plot", std::string(plot) == "-" ? "-" : svg, "-t",
                                               "5", "-c", "WAV:DATA?", each.address});
            const auto result = zelquip(arguments);
            EXPECT_EQ(result.exit_status, 0) << result.err;
            // The run must end in under 20 seconds.
            EXPECT_LT(result.seconds, 20);
            const std::string picture =
                std::string(plot) == "-" ? result.out : testkit::read_file(svg);
            // The text must not hold "nan" or "inf" anywhere.
            EXPECT_EQ(picture.find("nan"), std::string::npos);
            EXPECT_EQ(picture.find("inf"), std::string::npos);
        }
    }
}

// The number of characters of a UTF-8 line, as a terminal counts them here.
std::size_t characters(const std::string& line) {
    std::size_t count = 0;
    for (const char c : line) {
        // Each byte counts unless it is a UTF-8 continuation byte (10xxxxxx). A braille cell's
        // three bytes therefore count as one.
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

TEST(PlotProgramTest, TheTerminalPlotFitsEightyColumnsWhenThereIsNoTerminal) {
    const std::string address = testkit::test_address();
    // The samples are all 0 except for a spike of 100 at the middle sample.
    std::vector<double> values(1000, 0);
    values[500] = 100;
    testkit::scripted_instrument instrument(
        address, {testkit::reply(ieee_block(stored(values, 1, false, false)))});
    const auto result = zelquip({"--plot", "-", "-c", "WAV:DATA?", address});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < result.out.size();) {
        const std::size_t end = result.out.find('\n', at);
        lines.push_back(result.out.substr(at, end - at));
        at = end + 1;
    }
    // The terminal output is 14 lines: the title, 12 rows of cells and the summary.
    ASSERT_EQ(lines.size(), 14u) << result.out;  // title, 12 rows, summary
    EXPECT_EQ(lines[0], address + "  WAV:DATA?");
    for (std::size_t i = 1; i < 13; ++i) {
        // Each row is 80 characters: a 3-wide label, a space, the bar and 75 braille cells.
        EXPECT_EQ(characters(lines[i]), 80u) << lines[i];
    }
    // The top label is the range's high end and the bottom label its low end, padded to the same
    // width.
    EXPECT_EQ(lines[1].rfind("100 \u2502", 0), 0u) << lines[1];
    EXPECT_EQ(lines[12].rfind("  0 \u2502", 0), 0u) << lines[12];
    // The one-sample spike reaches the top row, in the middle of the plot.
    const std::string top = lines[1].substr(std::string("100 \u2502").size());
    std::size_t lit = 0;
    for (std::size_t at = 0; at < top.size(); at += 3) {
        lit += top.compare(at, 3, "\u2800") != 0 ? 1 : 0;
    }
    // The spike lights one cell, or two where its dots and their reach to the neighbouring column
    // fall in different cells.
    EXPECT_GE(lit, 1u);
    EXPECT_LE(lit, 2u) << top;
    // The summary is indented by the label width plus 2 (5 spaces) and gives the count, the index
    // range and the value range.
    EXPECT_EQ(lines[13], "     1000 samples, sample 0 to 999, values 0 to 100");
}

}  // namespace
