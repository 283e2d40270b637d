// Text that an instrument chose, as a terminal, JSON and XML are given it:
// every character that could move the cursor, forge a line or turn the
// text around is escaped, and every document stays well-formed.
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextTest, WhatTerminalsActOnIsEscaped) {
    struct row {
        std::string bytes;
        std::string terminal;
        std::string json;
    };
    const row rows[] = {
        {"SCOPE,1", "SCOPE,1", "\"SCOPE,1\""},
        {"a\\b", "a\\\\b", "\"a\\\\b\""},
        {"\x1b[2J", "\\x1b[2J", "\"\\u001b[2J\""},
        {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff", "\\xff", "\"\\u00ff\""},
        {"2 \xb5s <b>&", "2 \\xb5s <b>&", "\"2 \\u00b5s \\u003cb\\u003e\\u0026\""},
        // C1 controls: U+009B is CSI.
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m", "\"\\u009b31m\""},
        // Bidirectional overrides and isolates turn the text around.
        {"abc\xe2\x80\xae"
         "cba",
         "abc\\xe2\\x80\\xaecba", "\"abc\\u202ecba\""},
        {"\xe2\x80\xaa", "\\xe2\\x80\\xaa", "\"\\u202a\""},
        {"\xe2\x81\xa6"
         "x\xe2\x81\xa9",
         "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9", "\"\\u2066x\\u2069\""},
        // Their neighbours are plain text.
        {"\xe2\x80\xa9", "\xe2\x80\xa9", "\"\xe2\x80\xa9\""},
        {"\xc2\xa0", "\xc2\xa0", "\"\xc2\xa0\""},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.terminal);
        EXPECT_EQ(text::for_terminal(each.bytes), each.terminal);
        EXPECT_EQ(text::for_json(each.bytes), each.json);
    }
}

// Bounded, the JSON holds whole characters and never passes its bound,
// however many bytes each takes there.
TEST(TextTest, JsonWithinABound) {
    struct row {
        std::string bytes;
        std::size_t most;
        std::string json;
        std::size_t taken;
    };
    const row rows[] = {
        {"abc", 5, "\"abc\"", 3},
        {"abc", 4, "\"ab\"", 2},
        {"<<", 8, "\"\\u003c\"", 1},
        {"<<", 13, "\"\\u003c\"", 1},
        {"<<", 14, "\"\\u003c\\u003c\"", 2},
        {"\xc3\xa9x", 3, "\"\"", 0},
        {"\xc3\xa9x", 4, "\"\xc3\xa9\"", 2},
        {"\xff", 7, "\"\"", 0},
        {"", 2, "\"\"", 0},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.bytes + " in " + std::to_string(each.most));
        std::size_t taken = 99;
        EXPECT_EQ(text::for_json(each.bytes, each.most, &taken), each.json);
        EXPECT_EQ(taken, each.taken);
    }
}

TEST(TextTest, PlainUnits) {
    for (const char* unit : {"", "V", "mV", "\xc2\xb0" "C", "dBm", "V/div", "0123456789abcdef"}) {
        EXPECT_TRUE(text::plain_unit(unit)) << unit;
    }
    for (const char* unit : {"V,A", "\"V\"", "V\n", "\x1b[2J", "\xff", "0123456789abcdefg",
                             "\xe2\x80\xaeV"}) {
        EXPECT_FALSE(text::plain_unit(unit)) << unit;
    }
}

TEST(TextTest, XmlIsWellFormedWhateverTheBytes) {
    const std::string replacement = "\xef\xbf\xbd";
    struct row {
        const char* what;
        std::string bytes;
        std::string xml;
    };
    const row rows[] = {
        {"plain", "WAV:DATA?", "WAV:DATA?"},
        {"markup", "a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
        {"controls", "a\tb\nc\x1b", "a\tb c "},
        {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"no UTF-8", "\xff\xfe", replacement + replacement},
        {"cut short", "caf\xc3", "caf" + replacement},
        {"an encoded surrogate", "\xed\xa0\x80", replacement + replacement + replacement},
        {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", replacement + replacement},
        {"DEL and C1", "\x7f\xc2\x9b", replacement + replacement},
        {"an overlong slash", "\xc0\xaf", replacement + replacement},
    };
    for (const row& each : rows) {
        EXPECT_EQ(text::for_xml(each.bytes), each.xml) << each.what;
    }
}

}  // namespace
