// Samples as numbers and plots, against values the tests work out for
// themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "plot.h"
#include "samples.h"

namespace {

using samples::sample_type;

// Each name accepted gives its kind, its width in bytes and its byte order. A name with no order
// suffix is little-endian, as "le" is. An order suffix on an 8-bit type, an unknown width, capital
// letters or a mangled suffix are all refused.
TEST(SampleTypeTest, NamesTakenAndRefused) {
    using kind = sample_type::kind;
    struct row {
        const char* name;
        kind is;
        int bytes;
        bool big_endian;
    };
    const row good[] = {
        {"int8", kind::signed_integer, 1, false},   {"uint8", kind::unsigned_integer, 1, false},
        {"int16", kind::signed_integer, 2, false},  {"int16le", kind::signed_integer, 2, false},
        {"int16be", kind::signed_integer, 2, true}, {"uint16be", kind::unsigned_integer, 2, true},
        {"int32be", kind::signed_integer, 4, true}, {"uint32", kind::unsigned_integer, 4, false},
        {"float32be", kind::floating, 4, true},     {"float64", kind::floating, 8, false},
        {"float64le", kind::floating, 8, false},
    };
    for (const row& each : good) {
        const auto type = samples::parse_sample_type(each.name);
        ASSERT_TRUE(type) << each.name;
        EXPECT_EQ(type->is, each.is) << each.name;
        EXPECT_EQ(type->bytes, each.bytes) << each.name;
        EXPECT_EQ(type->big_endian, each.big_endian) << each.name;
    }
    // The empty name and bare "int" or "float" are refused too, so a width is always needed.
    for (const char* bad : {"", "int8be", "uint8le", "int64", "float16", "INT8", "int16xe",
                            "int16bee", "int", "float"}) {
        EXPECT_FALSE(samples::parse_sample_type(bad)) << bad;
    }
    // name() gives back the shortest spelling: little-endian drops its "le", so "int16le" and
    // "int16" come back alike as "int16".
    EXPECT_EQ(samples::parse_sample_type("int16be")->name(), "int16be");
    EXPECT_EQ(samples::parse_sample_type("int16le")->name(), "int16");
}

// The bytes of `values` stored as `type` says, worked out here bit by bit.
std::string stored(const std::vector<double>& values, const sample_type& type) {
    std::string bytes;
    for (const double value : values) {
        std::uint64_t bits = 0;
        // A float32 is narrowed to float first and its 32 bits copied, so the bytes are those of
        // the float and not of the double.
        if (type.is == sample_type::kind::floating && type.bytes == 4) {
            const float narrow = static_cast<float>(value);
            std::uint32_t raw = 0;
            std::memcpy(&raw, &narrow, 4);
            bits = raw;
        } else if (type.is == sample_type::kind::floating) {
            std::memcpy(&bits, &value, 8);
        } else {
            // Integers go through int64, so a negative value keeps its two's-complement low bytes:
            // -2 as int16 gives bits ending 0xFFFE, written FE FF little-endian. 4294967295 still
            // fits an int64 and gives FF FF FF FF.
            bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        }
        for (int i = 0; i < type.bytes; ++i) {
            // Big-endian writes the most significant byte first: for 4 bytes, i = 0 shifts by 24
            // and i = 3 by 0; little-endian shifts by 0 first.
            const int shift = 8 * (type.big_endian ? type.bytes - 1 - i : i);
            bytes += static_cast<char>((bits >> shift) & 0xFF);
        }
    }
    return bytes;
}

// Each type's bytes are fed in pieces of several sizes, so a sample cut across feed() calls must
// be put back together. held() of 0 at the end shows no bytes were left over. The float32 values
// are already exact floats (1e30f, 0.1f), so the trip through float compares equal to the double.
TEST(SampleDecoderTest, EveryTypeAndOrderInPiecesOfAnySize) {
    struct row {
        const char* type;
        std::vector<double> values;
    };
    const row rows[] = {
        {"int8", {-128, -1, 0, 1, 127}},
        {"uint8", {0, 1, 128, 255}},
        {"int16", {-32768, -2, 0, 258, 32767}},
        {"int16be", {-32768, -2, 0, 258, 32767}},
        {"uint16", {0, 1, 258, 65535}},
        {"uint16be", {0, 1, 258, 65535}},
        {"int32", {-2147483648.0, -70000, 0, 16909060, 2147483647}},
        {"int32be", {-2147483648.0, -70000, 0, 16909060, 2147483647}},
        {"uint32", {0, 16909060, 4294967295.0}},
        {"uint32be", {0, 16909060, 4294967295.0}},
        {"float32", {0.5, -2.25, static_cast<double>(1e30f), static_cast<double>(0.1f)}},
        {"float32be", {0.5, -2.25, static_cast<double>(1e30f), static_cast<double>(0.1f)}},
        {"float64", {0.1, -1e-300, 12345.678}},
        {"float64be", {0.1, -1e-300, 12345.678}},
    };
    for (const row& each : rows) {
        const sample_type type = *samples::parse_sample_type(each.type);
        const std::string bytes = stored(each.values, type);
        // Pieces of 3 and 7 bytes divide none of the widths 2, 4 and 8, so samples straddle calls;
        // bytes.size() feeds everything in one call.
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{3}, std::size_t{7}, bytes.size()}) {
            waveform::sample_decoder decoder(type);
            std::vector<double> got;
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                // substr stops at the end, so the last piece may be shorter than the others.
                const std::string part = bytes.substr(at, piece);
                decoder.feed(part.data(), part.size(), [&got](double v) { got.push_back(v); });
            }
            EXPECT_EQ(got, each.values) << each.type << " in pieces of " << piece;
            EXPECT_EQ(decoder.held(), 0u);
        }
    }
    // Six bytes of int32 make one whole sample of four; the other two wait for more bytes.
    waveform::sample_decoder cut(*samples::parse_sample_type("int32"));
    int values = 0;
    cut.feed("\x01\x02\x03\x04\x05\x06", 6, [&values](double) { ++values; });
    EXPECT_EQ(values, 1);
    EXPECT_EQ(cut.held(), 2u) << "a sample begun is held, not dropped";
}

// whole_samples_problem gives an empty string when the byte count divides by the sample width,
// zero bytes included, and otherwise a message naming the count, the type and its width: 10001 % 2
// = 1.
TEST(SampleDecoderTest, ABlockOfNoWholeNumberOfSamples) {
    const sample_type int16 = *samples::parse_sample_type("int16be");
    EXPECT_EQ(samples::whole_samples_problem(10000, int16), "");
    EXPECT_EQ(samples::whole_samples_problem(10001, int16),
              "a block of 10001 bytes is no whole number of int16be samples (2 bytes each)");
    EXPECT_EQ(samples::whole_samples_problem(0, *samples::parse_sample_type("float64")), "");
}

std::string lines_of(const std::vector<double>& samples, const waveform::value_scale& scale,
                     bool csv) {
    // The header comes first; each add() then appends one line for the sample to `out`.
    waveform::number_lines lines(scale, csv);
    std::string out = lines.header();
    for (const double sample : samples) {
        lines.add(sample, out);
    }
    return out;
}

// A default scale writes the value alone. CSV adds an "index,value" header and a counting index
// column from 0.
TEST(NumberLinesTest, ValuesTimesAndCsvReadBackExactly) {
    waveform::value_scale plain;
    EXPECT_EQ(lines_of({-128, 0, 127}, plain, false), "-128\n0\n127\n");
    EXPECT_EQ(lines_of({-128, 0, 127}, plain, true), "index,value\n0,-128\n1,0\n2,127\n");
    waveform::value_scale volts;
    volts.scale = 0.1;
    volts.offset = -1;
    // 3 * 0.1 - 1 is not -0.7 in doubles, but is written so.
    EXPECT_EQ(lines_of({3, 10, 0}, volts, false), "-0.7\n0\n-1\n");
    // The brace form sets a scale of 0.1 with nothing else, so 3 is written as 0.3.
    EXPECT_EQ(lines_of({3}, waveform::value_scale{0.1, 0, {}, 0, ""}, false), "0.3\n");
    waveform::value_scale timed;
    timed.x_increment = 1e-9;
    timed.x_origin = -2e-9;
    // With x_increment set, each line starts with a time of x_origin + index × x_increment: -2e-9,
    // then -1e-9, then 0.
    EXPECT_EQ(lines_of({5, 6, 7}, timed, false), "-2e-09,5\n-1e-09,6\n0,7\n");
    EXPECT_EQ(lines_of({5}, timed, true), "time,value\n-2e-09,5\n");
    // NaN is written as "nan", not dropped.
    EXPECT_EQ(lines_of({std::numeric_limits<double>::quiet_NaN()}, plain, false), "nan\n");
}

// Values and times worked out from decimals are written as those decimals:
// each reads back as the double nearest the decimal product (0.35), not as
// the product of the doubles (0.35000000000000003).
TEST(NumberLinesTest, ScaledValuesAndTimesAreTheDecimalsTheyStandFor) {
    struct row {
        // Fields `first` and `last` bound the sample values tried; `digits` and `exponent` spell
        // `scale` exactly.
        double scale;  // digits × 10^exponent
        long long digits;
        int exponent;
        long long first;
        long long last;
    };
    const row rows[] = {
        {0.01, 1, -2, -128, 127},        // int8 samples at 10 mV
        {1e-6, 1, -6, 0, 10000},         // times at a megasample a second
        {3.05e-5, 305, -7, -32768, 32767},  // int16 samples at 30.5 µV
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.scale);
        waveform::value_scale scaled;
        scaled.scale = each.scale;
        waveform::value_scale timed;
        timed.x_increment = each.scale;
        waveform::number_lines values(scaled, false);
        waveform::number_lines times(timed, true);
        std::string written;
        std::string timed_rows;
        // For scale 0.01 and i = 35, the decimal is "35e-2". The text written must read back as
        // the same double as 0.35, and be 12 characters or fewer.
        for (long long i = each.first; i <= each.last; ++i) {
            written.clear();
            values.add(static_cast<double>(i), written);
            const std::string decimal =
                std::to_string(i * each.digits) + "e" + std::to_string(each.exponent);
            ASSERT_EQ(std::stod(written), std::stod(decimal)) << written << " for " << decimal;
            ASSERT_LE(written.size(), 12u) << written;
            // Only i ≥ 0 adds a time line, beginning at i = 0, so the n-th time line has index i
            // and its time is i × scale. The sample value passed is ignored here.
            if (i >= 0) {
                timed_rows.clear();
                times.add(0, timed_rows);
                // The time is the text before the comma.
                const std::string time = timed_rows.substr(0, timed_rows.find(','));
                ASSERT_EQ(std::stod(time), std::stod(decimal)) << time << " for " << decimal;
            }
        }
    }
}

// Far from zero in a narrow range (a Unix time at a gigasample a second), a
// double cannot tell one sample's time from the next: the times are worked
// out exactly from the two numbers as given.
TEST(NumberLinesTest, TimesFarFromZeroTellSamplesApart) {
    struct row {
        double origin;
        double increment;
        std::string lines;
    };
    const row rows[] = {
        {1.7e9, 1e-9, "1700000000,5\n1700000000.000000001,6\n1700000000.000000002,7\n"},
        {1.7e9, 2.5e-10, "1700000000,5\n1700000000.00000000025,6\n1700000000.0000000005,7\n"},
        {-1.7e9, 1e-9, "-1700000000,5\n-1699999999.999999999,6\n-1699999999.999999998,7\n"},
        {1.7e18, 0.5, "1700000000000000000,5\n1700000000000000000.5,6\n1700000000000000001,7\n"},
        // Near enough to zero, the shortest double as ever.
        {0.5, 1e-6, "0.5,5\n0.500001,6\n0.500002,7\n"},
    };
    for (const row& each : rows) {
        waveform::value_scale timed;
        timed.x_origin = each.origin;
        timed.x_increment = each.increment;
        // Near 1.7e9, a double cannot hold 1.7e9 + 1e-9 apart from 1.7e9. The lines show origin +
        // index × increment as an exact decimal instead.
        EXPECT_EQ(lines_of({5, 6, 7}, timed, false), each.lines) << each.origin;
        // steps_lost() stays false for every row above.
        EXPECT_FALSE(waveform::number_lines(timed, false).steps_lost());
    }
    // More than 36 digits apart: said to be lost.
    waveform::value_scale apart;
    // 1e30 and 1e-20 are 50 orders apart.
    apart.x_origin = 1e30;
    apart.x_increment = 1e-20;
    EXPECT_TRUE(waveform::number_lines(apart, false).steps_lost());
}

// A spike one sample wide among a million slow sine values.
TEST(EnvelopeTest, ASpikeOneSampleWideStillShows) {
    waveform::envelope values(1024);
    const std::uint64_t count = 1'000'003;  // no power of two
    for (std::uint64_t i = 0; i < count; ++i) {
        values.add(i == 777'777 ? 100.0 : std::sin(static_cast<double>(i) / 1000));
    }
    EXPECT_EQ(values.count(), count);
    EXPECT_EQ(values.greatest(), 100.0);
    // Folded into 800 columns, every column holds samples, so `any` is true throughout. The
    // greatest value is kept per column, so exactly one column shows 100.
    const auto columns = values.columns(800);
    int with_spike = 0;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        EXPECT_TRUE(columns[c].any) << c;
        with_spike += columns[c].greatest == 100.0 ? 1 : 0;
    }
    EXPECT_EQ(with_spike, 1);
    // The spike's column is where its sample falls.
    EXPECT_EQ(columns[777'777 * 800 / count].greatest, 100.0);
}

TEST(PlotTest, RoundTicks) {
    // Ten ticks at a step of 1000 come back although 8 were asked for, so the count is a target
    // and not a limit.
    EXPECT_EQ(waveform::round_ticks(0, 9999, 8),
              (std::vector<double>{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000}));
    // Round steps of 0.5 stay inside -1.3..1.3: -1 to 1.
    EXPECT_EQ(waveform::round_ticks(-1.3, 1.3, 6), (std::vector<double>{-1, -0.5, 0, 0.5, 1}));
    // With no unit, a tick is written as the shortest decimal.
    EXPECT_EQ(waveform::tick_text(2e-6, 1e-6), "2e-06");
    EXPECT_EQ(waveform::tick_text(0.5, 0.5), "0.5");
    EXPECT_EQ(waveform::tick_text(4000, 1000), "4000");
    // With a unit, as a scope labels its axes.
    struct row {
        double value;
        double step;
        const char* unit;
        const char* text;
    };
    // With a unit, values take engineering prefixes (ms, µs, ns, mV, kV). Zero takes the bare
    // unit, and 3600 s stays in seconds.
    const row rows[] = {
        {2e-3, 1e-3, "s", "2 ms"},   {5e-4, 5e-4, "s", "500 \u00b5s"}, {0, 5e-4, "s", "0 s"},
        {1e-3, 5e-4, "s", "1 ms"},   {1.5e-3, 5e-4, "s", "1.5 ms"},    {2e-8, 1e-8, "s", "20 ns"},
        {-2e-3, 1e-3, "s", "-2 ms"}, {1.5, 0.5, "s", "1.5 s"},         {3600, 600, "s", "3600 s"},
        {0.02, 0.01, "V", "20 mV"},  {2000, 1000, "V", "2 kV"},        {0.25, 0.05, "", "0.25"},
    };
    for (const row& each : rows) {
        EXPECT_EQ(waveform::tick_text(each.value, each.step, each.unit), each.text) << each.text;
    }
}

// Values or times far from zero in a narrow range, or ranges as wide as
// doubles go: a few ticks at once, never a count that does not end.
TEST(PlotTest, RoundTicksEndWhereverTheRangeLies) {
    struct row {
        double low;
        double high;
    };
    // Rows cover narrow ranges far from zero, the whole range of doubles, and tiny ranges near
    // zero.
    const row rows[] = {
        {1.7e9, 1.7e9 + 1e-6}, {1e18, 1e18 + 256}, {-1e18 - 256, -1e18},
        {-1e308, 1e308},       {0, 1e-300},        {1e-300, 2e-300},
    };
    for (const row& each : rows) {
        // Whatever the range, 2 to 64 ticks come back, all finite and inside [low, high].
        const std::vector<double> ticks = waveform::round_ticks(each.low, each.high, 8);
        EXPECT_GE(ticks.size(), 2u) << each.low;
        EXPECT_LE(ticks.size(), 64u) << each.low;
        for (const double tick : ticks) {
            EXPECT_TRUE(std::isfinite(tick)) << each.low;
            EXPECT_GE(tick, each.low) << each.low;
            EXPECT_LE(tick, each.high) << each.low;
        }
    }
    // An infinite end gives no ticks at all.
    EXPECT_TRUE(waveform::round_ticks(1, std::numeric_limits<double>::infinity(), 8).empty());
}

// Infinities are left out of a plot as NaN is, whether a sample holds one
// or the scale makes one, and every number in the picture stays finite.
TEST(PlotTest, NonFiniteValuesAreLeftOut) {
    const double inf = std::numeric_limits<double>::infinity();
    waveform::envelope values;
    for (const double v : {1.0, inf, 2.0, -inf, 3.0, std::nan("")}) {
        // Infinities and NaN are left out of least() and greatest(), so these are 1 and 3.
        values.add(v);
    }
    EXPECT_EQ(values.least(), 1.0);
    EXPECT_EQ(values.greatest(), 3.0);

    // The picture may hold no text spelling a NaN or an infinity.
    const auto finite_picture = [](const std::string& svg) {
        return svg.find("nan") == std::string::npos && svg.find("inf") == std::string::npos;
    };
    EXPECT_TRUE(finite_picture(waveform::svg_plot(values, waveform::labels_for({}, "t"))));

    // int8 samples times 1e308: 100 overflows; the rest make the trace.
    const std::vector<signed char> raw = {0, 1, -1, 100, 0};
    waveform::value_scale huge;
    huge.scale = 1e308;
    waveform::envelope scaled;
    scaled.add_samples(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                       *samples::parse_sample_type("int8"), huge);
    // All five samples are counted, but only finite scaled values set least() and greatest().
    EXPECT_EQ(scaled.count(), 5u);
    EXPECT_EQ(scaled.least(), -1e308);
    EXPECT_EQ(scaled.greatest(), 1e308);
    const std::string svg = waveform::svg_plot(scaled, waveform::labels_for(huge, "t"));
    EXPECT_TRUE(finite_picture(svg)) << svg;
    EXPECT_NE(svg.find("points=\"9"), std::string::npos) << "a trace is drawn";

    // Times that overflow: the samples' index on the x axis.
    waveform::value_scale far;
    // A time of index × 1e308 overflows from index 2 on, so the x axis falls back to sample
    // numbers labelled "sample".
    far.x_increment = 1e308;
    const std::string timed = waveform::svg_plot(values, waveform::labels_for(far, "t"));
    EXPECT_TRUE(finite_picture(timed)) << timed;
    EXPECT_NE(timed.find(">sample<"), std::string::npos);
    EXPECT_EQ(waveform::terminal_plot(values, waveform::labels_for(far, ""), 40, 2).find("inf"),
              std::string::npos);
}

TEST(PlotTest, TerminalPlotOfASquareStep) {
    waveform::envelope values;
    for (const double v : {0, 0, 0, 0, 1, 1, 1, 1}) {
        values.add(v);
    }
    const auto labels = waveform::labels_for({}, "");
    // Two rows of seven columns: each row starts with its value label and a vertical bar. The last
    // line gives the count, the sample range and the value range.
    EXPECT_EQ(waveform::terminal_plot(values, labels, 7, 2),
              "1 \u2502\u2800\u2800\u284F\u2809\n"
              "0 \u2502\u28C0\u28C0\u2807\u2800\n"
              "   8 samples, sample 0 to 7, values 0 to 1\n");
    // With times, in engineering units as the SVG's axis gives them; an
    // origin far from zero keeps its exact decimal.
    waveform::value_scale timed;
    timed.x_increment = 1e-6;
    std::string drawn = waveform::terminal_plot(values, waveform::labels_for(timed, ""), 7, 2);
    // Seven steps of 1e-6 s end at 7 µs; 7 × 0.5e-3 s ends at 3.5 ms.
    EXPECT_NE(drawn.find("8 samples, time 0 s to 7 \u00b5s, values 0 to 1"),
              std::string::npos)
        << drawn;
    timed.x_increment = 0.5e-3;
    drawn = waveform::terminal_plot(values, waveform::labels_for(timed, ""), 7, 2);
    EXPECT_NE(drawn.find("time 0 s to 3.5 ms,"), std::string::npos) << drawn;
    timed.x_origin = 1.7e9;
    timed.x_increment = 1e-9;
    drawn = waveform::terminal_plot(values, waveform::labels_for(timed, ""), 7, 2);
    // An origin of 1.7e9 keeps its exact decimal and has no engineering unit.
    EXPECT_NE(drawn.find("time 1700000000 to 1700000000.000000007,"), std::string::npos) << drawn;
}

TEST(PlotTest, SvgHasItsTitleEscapedAndATracePointForEveryColumn) {
    waveform::envelope values;
    for (int i = 0; i < 5000; ++i) {
        // 5000 samples: more samples than pixel columns, so columns hold several values each.
        values.add(i % 100);
    }
    const std::string svg =
        waveform::svg_plot(values, waveform::labels_for({}, "127.0.0.1 <WAV:DATA?> & more"));
    // The title's <, > and & are escaped, and no raw "<WAV" is left in the text.
    EXPECT_NE(svg.find("127.0.0.1 &lt;WAV:DATA?&gt; &amp; more"), std::string::npos);
    EXPECT_EQ(svg.find("<WAV"), std::string::npos);
    // A title that is not UTF-8 leaves the document well-formed.
    const std::string odd =
        waveform::svg_plot(values, waveform::labels_for({}, "WAV\xff\xed\xa0\x80\xef\xbf\xbe?"));
    // Bytes that are not valid UTF-8 are replaced, and none of the three bad sequences is copied
    // into the SVG.
    EXPECT_NE(odd.find("WAV\xef\xbf\xbd"), std::string::npos);
    EXPECT_EQ(odd.find('\xff'), std::string::npos);
    EXPECT_EQ(odd.find("\xed\xa0"), std::string::npos);
    EXPECT_EQ(odd.find("\xef\xbf\xbe"), std::string::npos);
    const std::size_t points = svg.find("points=\"");
    ASSERT_NE(points, std::string::npos);
    // The polyline's points run from its opening quote to the next quote.
    const std::string list = svg.substr(points, svg.find('"', points + 8) - points);
    // Two points (greatest, least) for each of the 790 pixel columns.
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 2 * 790);
}

}  // namespace
