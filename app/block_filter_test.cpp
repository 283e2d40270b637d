// Taking the IEEE 488.2 block framing off a streamed reply, and reading the
// console's numbers.
#include "app/block_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/options.h"

namespace {

// The filter's sink: appends each unframed piece to the std::string passed as context, and returns
// true.
bool keep(void* context, const char* data, std::size_t length) {
    static_cast<std::string*>(context)->append(data, length);
    return true;
}

struct filter_case {
    const char* name;
    std::string reply;
    std::optional<std::string> bytes;  // nullopt: the reply is refused
    const char* error;                 // part of the reason when refused
};

// A definite block is '#', one digit giving the count of length digits, the length, then that many
// bytes. For example, "#15hello" yields "hello", and "#9000000003abc" yields "abc". One trailing
// line feed is allowed, but a second is refused. "#0" runs to the end of the reply, dropping one
// final line feed, so "#0ab\n\n" yields "ab\n".
TEST(BlockFilterTest, UnframesWhereverTheReplyIsCut) {
    const filter_case cases[] = {
        {"definite with line feed", "#15hello\n", "hello", ""},
        {"definite without line feed", "#15hello", "hello", ""},
        {"definite holding line feeds", "#14a\nb\n\n", "a\nb\n", ""},
        {"zero length", "#10\n", "", ""},
        {"nine length digits", "#9000000003abc", "abc", ""},
        {"indefinite to the end", "#0ab\ncd\n", "ab\ncd", ""},
        {"indefinite without line feed", "#0abc", "abc", ""},
        {"indefinite ending in two line feeds", "#0ab\n\n", "ab\n", ""},
        {"short block", "#15abc", std::nullopt, "reply ends after 3 of the 5 bytes"},
        {"not a block", "ZELQ\n", std::nullopt, "it starts with 'Z', not '#'"},
        {"no digit count", "#x", std::nullopt, "'#' is followed by 'x', not a digit"},
        {"length not a number", "#2a5", std::nullopt, "its length holds 'a'"},
        {"header cut short", "#25", std::nullopt, "ends inside its IEEE 488.2 block header"},
        {"empty reply", "", std::nullopt, "it is empty"},
        {"bytes after the block", "#12ab\nX", std::nullopt, "goes on after its"},
        {"two line feeds after the block", "#12ab\n\n", std::nullopt, "goes on after its"},
    };
    for (const filter_case& each : cases) {
        SCOPED_TRACE(each.name);
        // Every split point from 0 to the full size, including an empty first or second feed, must
        // give the same outcome.
        for (std::size_t cut = 0; cut <= each.reply.size(); ++cut) {
            std::string out;
            console::block_filter filter(keep, &out);
            const bool fed = filter.feed(each.reply.data(), cut) &&
                             filter.feed(each.reply.data() + cut, each.reply.size() - cut);
            // finish runs only after both feeds succeed. A refusal at either stage counts the
            // same.
            const bool whole = fed && filter.finish();
            EXPECT_EQ(whole, each.bytes.has_value()) << "cut at " << cut;
            // Output is compared only when the reply is accepted. On refusal, the error must
            // contain the expected phrase.
            if (each.bytes && whole) {
                EXPECT_EQ(out, *each.bytes) << "cut at " << cut;
            } else if (!each.bytes) {
                EXPECT_NE(filter.error().find(each.error), std::string::npos)
                    << "cut at " << cut << ": " << filter.error();
            }
        }
    }
}

TEST(OptionValuesTest, SizesAndSeconds) {
    using console::parse_seconds;
    using console::parse_size;
    // Digits with an optional K, M or G suffix (16m shows a lowercase suffix is taken too) that
    // multiplies by 1024, 1024² or 1024³: 64K = 64 × 1024 = 65536.
    EXPECT_EQ(parse_size("0"), 0u);
    EXPECT_EQ(parse_size("1000"), 1000u);
    EXPECT_EQ(parse_size("64K"), 65536u);
    EXPECT_EQ(parse_size("16m"), 16u << 20);
    EXPECT_EQ(parse_size("2G"), 2ull << 30);
    // 17179869184 is 2^34, so 17179869184G is 2^64, one past the largest 64-bit value. The
    // twenty-digit number overflows as well.
    for (const char* bad :
         {"", "K", "-1", "1.5M", "12Q", "1KB", "99999999999999999999", "17179869184G"}) {
        EXPECT_FALSE(parse_size(bad)) << bad;
    }
    // Plain decimals, a leading dot allowed, above zero and at most 86400.
    EXPECT_EQ(parse_seconds("0.5"), 0.5);
    EXPECT_EQ(parse_seconds("3"), 3.0);
    EXPECT_EQ(parse_seconds(".25"), 0.25);
    EXPECT_EQ(parse_seconds("86400"), 86400.0);
    // Zero, signs, exponents, hex, inf, nan, more than one dot, values over 86400 and leading
    // spaces are all refused.
    for (const char* bad :
         {"", "0", "0.0", "-1", "abc", "1e3", "inf", "nan", "0x10", "86400.5", "1.2.3", " 1"}) {
        EXPECT_FALSE(parse_seconds(bad)) << bad;
    }
}

}  // namespace
