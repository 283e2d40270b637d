// Replies that misbehave, against the C interface on loopback: a reply that
// never ends, one that stops part way, one longer than the caller takes, and
// replies no command asked for. Each must end within the caller's limits
// and land on its own query.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testkit/loopback.h"
#include "testkit/scripted.h"
#include "zelquip.h"

namespace {

using testkit::block;
using testkit::header;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// An empty block without the end flag every 50 ms, for as long as the
// client stays.
testkit::script dripping_empty_blocks(std::string first = "") {
    std::vector<testkit::step> steps;
    if (!first.empty()) {
        steps.push_back({0, std::move(first)});
    }
    steps.push_back({50, header(0x80, 0)});
    return {steps, testkit::then::repeat_last};
}

// How a call reads a reply, for the rows below.
enum class call { query, query_into, read_rest_then_query };

int run(zq_connection* c, call how) {
    void* reply = nullptr;
    std::size_t length = 0;
    char buffer[64];
    int result = ZQ_OK;
    switch (how) {
        case call::query:
            result = zq_query(c, "*IDN?", &reply, &length, 100);
            break;
        case call::query_into:
            result = zq_query_into(c, "*IDN?", buffer, sizeof buffer, &length);
            break;
        case call::read_rest_then_query:
            // The first reply is read in part; the write that follows drops
            // its rest, which never ends.
            result = zq_query_into(c, "*IDN?", buffer, 4, &length);
            if (result == ZQ_MORE) {
                result = zq_write(c, "*CLS\n", 5);
            }
            break;
    }
    zq_free(reply);
    return result;
}

// A reply of empty blocks that never ends is no progress: the limit ends
// it, however many headers come, in every way of reading it.
TEST(CRepliesTest, EmptyBlocksWithoutTheEndFlagAreNoProgress) {
    struct row {
        const char* name;
        call how;
        testkit::script script;
        int expected;
    };
    const row rows[] = {
        {.name = "query",
         .how = call::query,
         .script = dripping_empty_blocks(),
         .expected = ZQ_TIMEOUT},
        {.name = "query into a buffer",
         .how = call::query_into,
         .script = dripping_empty_blocks(),
         .expected = ZQ_TIMEOUT},
        {.name = "dropping the rest before a write",
         .how = call::read_rest_then_query,
         .script = dripping_empty_blocks(block("0123456789", false)),
         .expected = ZQ_OK},
    };
    int salt = 0;
    for (const row& each : rows) {
        SCOPED_TRACE(each.name);
        const std::string own = testkit::test_address(salt++);
        testkit::scripted_instrument instrument(own, {each.script, testkit::reply("ok\n")});
        int result = -1;
        zq_connection* c = zq_open(own.c_str(), 0.5, &result);
        ASSERT_NE(c, nullptr) << zq_result_text(result);
        const auto start = clock_type::now();
        EXPECT_EQ(run(c, each.how), each.expected) << zq_error_text(c);
        // The limit and what it takes to open a new connection, with slack
        // for a busy machine: not the 4 s and more of before.
        EXPECT_LT(seconds_since(start), 2.5);
        zq_close(c);
    }
}

// A reply that stops part way, the connection up, is a timeout that says
// so; a header that announces more than the caller takes fails at once.
TEST(CRepliesTest, StalledAndOverlongReplies) {
    struct row {
        const char* name;
        std::string sent;
        std::size_t max_bytes;
        int expected;
        const char* words;
        double most_seconds;
    };
    const std::string whole = block(std::string(100, 'd'));
    const row rows[] = {
        {.name = "stopped in the data",
         .sent = whole.substr(0, 58),
         .max_bytes = 0,
         .expected = ZQ_TIMEOUT,
         .words = "the reply stopped part way for 0.5 s (after 50 bytes of the reply)",
         .most_seconds = 2.5},
        {.name = "stopped between blocks",
         .sent = block("abc", false),
         .max_bytes = 0,
         .expected = ZQ_TIMEOUT,
         .words = "the reply stopped after 3 bytes for 0.5 s",
         .most_seconds = 2.5},
        {.name = "stopped in the header",
         .sent = whole.substr(0, 5),
         .max_bytes = 0,
         .expected = ZQ_TIMEOUT,
         .words = "the reply stopped part way for 0.5 s",
         .most_seconds = 2.5},
        {.name = "announced past the limit",
         .sent = header(0x81, 1000000) + "abc",
         .max_bytes = 100,
         .expected = ZQ_TOO_LONG,
         .words = "the reply is longer than the limit",
         .most_seconds = 0.4},
    };
    int salt = 0;
    for (const row& each : rows) {
        SCOPED_TRACE(each.name);
        const std::string own = testkit::test_address(salt++);
        testkit::scripted_instrument instrument(
            own, {testkit::script{{{0, each.sent}}, testkit::then::hold}});
        int result = -1;
        zq_connection* c = zq_open(own.c_str(), 0.5, &result);
        ASSERT_NE(c, nullptr) << zq_result_text(result);
        void* reply = nullptr;
        std::size_t length = 0;
        const auto start = clock_type::now();
        EXPECT_EQ(zq_query(c, "*IDN?", &reply, &length, each.max_bytes), each.expected);
        EXPECT_LT(seconds_since(start), each.most_seconds);
        EXPECT_STREQ(zq_error_text(c), each.words);
        EXPECT_EQ(zq_is_open(c), 0) << "the connection is out of step";
        zq_close(c);
    }
}

// A reply that no command asked for is dropped before the next command
// goes, so every later reply still answers its own command.
TEST(CRepliesTest, AnUnaskedReplyShiftsNothing) {
    const std::string own = testkit::test_address();
    // The first command is answered twice, the second time unasked.
    testkit::scripted_instrument instrument(
        own, {testkit::script{{{0, block("first\n") + block("unasked\n", false) + block("!\n")}}},
              testkit::reply("second\n"), testkit::reply("third\n")});
    int result = -1;
    zq_connection* c = zq_open(own.c_str(), 3.0, &result);
    ASSERT_NE(c, nullptr) << zq_result_text(result);
    const char* const expected[] = {"first\n", "second\n", "third\n"};
    for (const char* each : expected) {
        void* reply = nullptr;
        std::size_t length = 0;
        ASSERT_EQ(zq_query(c, "*IDN?", &reply, &length, 0), ZQ_OK) << zq_error_text(c);
        EXPECT_EQ(std::string(static_cast<char*>(reply), length), each);
        zq_free(reply);
        // Time for a stray reply to arrive before the next command.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(instrument.connections(), 1) << "dropped on the same connection";
    zq_close(c);
}

// A sink may not call back into its own connection but for what zelquip.h
// allows: a write from a sink is refused, a close stops the read and frees
// the connection once it returns.
TEST(CRepliesTest, WhatASinkMayCall) {
    const std::string own = testkit::test_address();
    testkit::scripted_instrument instrument(
        own, {testkit::reply("a reply\n"), testkit::reply("a second reply\n")});
    int result = -1;
    zq_connection* c = zq_open(own.c_str(), 3.0, &result);
    ASSERT_NE(c, nullptr) << zq_result_text(result);
    struct seen {
        zq_connection* c;
        int write_result = -1;
        double timeout = 0;
        int open = -1;
    } inside{c};
    ASSERT_EQ(zq_write(c, "*IDN?\n", 6), ZQ_OK);
    EXPECT_EQ(zq_read_stream(
                  c,
                  [](void* context, const void*, size_t) {
                      auto* s = static_cast<seen*>(context);
                      s->write_result = zq_write(s->c, "*CLS\n", 5);
                      s->timeout = zq_timeout(s->c);
                      s->open = zq_is_open(s->c);
                      return 0;
                  },
                  &inside),
              ZQ_OK);
    EXPECT_EQ(inside.write_result, ZQ_BAD_ARGUMENT);
    EXPECT_EQ(inside.timeout, 3.0);
    EXPECT_EQ(inside.open, 1);
    ASSERT_EQ(zq_write(c, "*IDN?\n", 6), ZQ_OK);
    EXPECT_EQ(zq_read_stream(
                  c,
                  [](void* context, const void*, size_t) {
                      zq_close(static_cast<zq_connection*>(context));
                      return 0;
                  },
                  c),
              ZQ_CANCELLED);
    // The connection is gone: AddressSanitizer sees a use of it after this.
}

// The getters hold the connection as every call does: read beside queries
// on another thread, they see a whole state (ThreadSanitizer holds them to
// it in its build). What zq_error_text points to lasts until the next call
// on the connection, as zelquip.h says.
TEST(CRepliesTest, GettersBesideCallsOnAnotherThread) {
    const std::string own = testkit::test_address();
    std::vector<testkit::script> replies(200, testkit::reply("ok\n"));
    testkit::scripted_instrument instrument(own, replies);
    int result = -1;
    zq_connection* c = zq_open(own.c_str(), 3.0, &result);
    ASSERT_NE(c, nullptr) << zq_result_text(result);
    std::atomic<bool> done{false};
    std::thread asking([&] {
        for (int i = 0; i < 200; ++i) {
            void* reply = nullptr;
            std::size_t length = 0;
            EXPECT_EQ(zq_query(c, "*IDN?", &reply, &length, 0), ZQ_OK);
            zq_free(reply);
            zq_set_timeout(c, i % 2 == 0 ? 2.0 : 3.0);
        }
        done = true;
    });
    while (!done) {
        const double timeout = zq_timeout(c);
        EXPECT_TRUE(timeout == 2.0 || timeout == 3.0) << timeout;
        EXPECT_EQ(zq_is_open(c), 1);
        // The text itself lasts until the next call on the connection, from
        // any thread: here it is only asked for.
        EXPECT_NE(zq_error_text(c), nullptr);
    }
    EXPECT_STREQ(zq_error_text(c), "");
    asking.join();
    zq_close(c);
}

}  // namespace
