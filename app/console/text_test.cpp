// Text that an instrument chose, as a terminal and as JSON are given it:
// every character that could move the cursor, forge a line or turn the
// text around is escaped.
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
        {"\xff", "\\xff", "\"\\ufffd\""},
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

}  // namespace
