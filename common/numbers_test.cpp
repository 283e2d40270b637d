/*
 * Checks each parser in numbers.h on texts it must take and texts it must refuse, and prints any
 * refused text that gets taken.
 */
#include "common/numbers.h"

#include <gtest/gtest.h>

namespace {

TEST(OptionValuesTest, SizesAndSeconds) {
    using numbers::parse_seconds;
    using numbers::parse_size;
    EXPECT_EQ(parse_size("0"), 0u);
    EXPECT_EQ(parse_size("1000"), 1000u);
    EXPECT_EQ(parse_size("64K"), 65536u);
    EXPECT_EQ(parse_size("16m"), 16u << 20);
    EXPECT_EQ(parse_size("2G"), 2ull << 30);
    // 17179869184 is 2^34, so "17179869184G" is 2^64, one past what a uint64_t holds.
    for (const char* bad :
         {"", "K", "-1", "1.5M", "12Q", "1KB", "99999999999999999999", "17179869184G"}) {
        EXPECT_FALSE(parse_size(bad)) << bad;
    }
    EXPECT_EQ(parse_seconds("0.5"), 0.5);
    EXPECT_EQ(parse_seconds("3"), 3.0);
    EXPECT_EQ(parse_seconds(".25"), 0.25);
    // 86400 is the default bound, and the bound itself is allowed.
    EXPECT_EQ(parse_seconds("86400"), 86400.0);
    for (const char* bad :
         {"", "0", "0.0", "-1", "abc", "1e3", "inf", "nan", "0x10", "86400.5", "1.2.3", " 1"}) {
        EXPECT_FALSE(parse_seconds(bad)) << bad;
    }
    // With a bound of its own, and 0 where it is a wait of none.
    EXPECT_EQ(parse_seconds("0", 3600, true), 0.0);
    EXPECT_EQ(parse_seconds("3600", 3600, true), 3600.0);
    // Even with 0 allowed, a sign or an exponent is still refused.
    for (const char* bad : {"3600.5", "-0", "1e1", ""}) {
        EXPECT_FALSE(parse_seconds(bad, 3600, true)) << bad;
    }
}

TEST(OptionValuesTest, RealNumbers) {
    EXPECT_EQ(numbers::parse_real("-2.5"), -2.5);
    EXPECT_EQ(numbers::parse_real("+0.004"), 0.004);
    EXPECT_EQ(numbers::parse_real("1e-9"), 1e-9);
    EXPECT_EQ(numbers::parse_real("0"), 0.0);
    EXPECT_EQ(numbers::parse_real("0.1"), 0.1);
    // 1e999 is past the largest double, and "2.5V" and "1 " leave characters unread.
    for (const char* bad :
         {"", "+", "-", "+-1", "inf", "-inf", "nan", "1e999", "0x10", " 1", "1 ", "1,5", "2.5V"}) {
        EXPECT_FALSE(numbers::parse_real(bad)) << bad;
    }
}

TEST(OptionValuesTest, Counts) {
    EXPECT_EQ(numbers::parse_count("1", 10), 1);
    EXPECT_EQ(numbers::parse_count("10", 10), 10);
    // "99999999999" is past the int range as well as past the bound of 10.
    for (const char* bad : {"", "0", "11", "-1", "+1", "1.0", " 1", "1x", "99999999999"}) {
        EXPECT_FALSE(numbers::parse_count(bad, 10)) << bad;
    }
    EXPECT_EQ(numbers::parse_whole("0", 10), 0u);
    EXPECT_EQ(numbers::parse_whole("999999999", 999999999), 999999999u);
    // "-0" has a sign, and parse_whole never takes one, even for zero.
    for (const char* bad : {"", "11", "-0", "+1", "1.0", " 1", "99999999999999999999"}) {
        EXPECT_FALSE(numbers::parse_whole(bad, 10)) << bad;
    }
}

}  // namespace
