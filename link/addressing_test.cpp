// How a connection is addressed, on the in-memory platform: host names,
// IPv6 addresses and ports as the consoles and the library take them, the
// lookup and every attempt under one limit, and the texts that are no
// address at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link.h"
#include "link/testing/memory_platform.h"

namespace mp = memory_platform;

namespace {

class AddressingTest : public ::testing::Test {
protected:
    void SetUp() override {
        mp::reset();
        set_notice_sink(nullptr);
    }
    void TearDown() override {
        link_disconnect(&link_);
        EXPECT_EQ(mp::sockets_open(), 0) << "every socket made was closed";
        EXPECT_EQ(mp::misuses(), 0);
        EXPECT_LE(mp::clock_milliseconds(), 3000) << "one limit for all of it";
    }

    link_record link_;
};

TEST_F(AddressingTest, TargetsThatAreWrittenRightConnect) {
    struct row {
        const char* target;
        const char* reached;  // the address the connection was made to
    };
    const row rows[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"192.0.2.7:18610", "192.0.2.7"},
        {"scope-3.lab", "192.0.2.30"},
        {"scope-3.lab:18610", "192.0.2.30"},
        {"SCOPE_4", "192.0.2.40"},
        {"2001:db8::5", "2001:db8::5"},
        {"[2001:db8::5]", "2001:db8::5"},
        {"[2001:db8::5]:18610", "2001:db8::5"},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
        // A fully qualified name, with its root's dot, is looked up as it is.
        {"scope-5.lab.", "192.0.2.50"},
        {"scope-5.lab.:0001861", "192.0.2.50"},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.target);
        mp::reset();
        mp::add_host("scope-3.lab", {"192.0.2.30"});
        mp::add_host("SCOPE_4", {"192.0.2.40"});
        mp::add_host("scope-5.lab.", {"192.0.2.50"});
        mp::add_instrument(each.reached, mp::connect_outcome::accepted);
        ASSERT_EQ(link_connect(&link_, each.target), 0) << link_failure_text(&link_);
        EXPECT_EQ(mp::connections(), 1);
        EXPECT_STREQ(link_.server_address, each.target) << "kept as the user wrote it";
        link_disconnect(&link_);
    }
}

TEST_F(AddressingTest, TextsThatAreNoAddressAreRefusedUnsent) {
    const char* const texts[] = {
        "",          "a:b:c",          "[::1",       "[::1]x",        "[192.0.2.7]:1861",
        "[]:1861",   ":1861",          "192.0.2.7:", "192.0.2.7:0",   "192.0.2.7:65536",
        "host:+5",   "host:5x",        "127.1",      "0x7f.0.0.1",    "1.2.3.4.5",
        "bad name",  "name\n",         "0.0.0.1",    "0.0.0.0:18610", "::",
        "[::]:1861", "::ffff:0.0.0.1", ".",          "scope.lab..",   "host:000000065536",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        link_disconnect(&link_);
        EXPECT_EQ(link_connect(&link_, text), -1);
        EXPECT_EQ(link_.failure, link_failure::bad_address);
        EXPECT_EQ(mp::connections(), 0);
    }
}

TEST_F(AddressingTest, ProcessLinkTakesADottedAddressAlone) {
    link_record process = link_state_initial();
    for (const char* text : {"localhost", "scope-3.lab", "::1", "[::1]:1861", "192.0.2.7:1861"}) {
        SCOPED_TRACE(text);
        mp::add_host(text, {"192.0.2.7"});
        EXPECT_EQ(link_connect(&process, text), -1);
        EXPECT_EQ(process.failure, link_failure::bad_address);
        EXPECT_STREQ(link_failure_text(&process), "Bad server address");
    }
    EXPECT_EQ(mp::connections(), 0);
}

TEST_F(AddressingTest, NamesThatDoNotResolveAreUnknownHosts) {
    EXPECT_EQ(link_connect(&link_, "nowhere.lab"), -1);
    EXPECT_EQ(link_.failure, link_failure::unknown_host);
    EXPECT_STREQ(link_failure_text(&link_), "Unknown host: nowhere.lab");
    EXPECT_STREQ(link_failure_caption(link_.failure), "ERROR");

    // A lookup that gets no answer ends with the limit, as a time-out.
    mp::hang_lookups(true);
    EXPECT_EQ(link_connect(&link_, "scope-3.lab:18610"), -1);
    EXPECT_EQ(link_.failure, link_failure::lookup_timeout);
    EXPECT_STREQ(link_failure_text(&link_), "No answer looking up host: scope-3.lab");
    EXPECT_STREQ(link_failure_caption(link_.failure), "TIMEOUT");
    EXPECT_EQ(mp::clock_milliseconds(), 3000);
    EXPECT_EQ(mp::connections(), 0);
}

TEST_F(AddressingTest, EveryAddressOfANameIsTriedWithinOneLimit) {
    // The first refuses, the second fails at once, the third is taken.
    mp::add_host("scope.lab", {"2001:db8::1", "192.0.2.1", "192.0.2.2"});
    mp::add_instrument("2001:db8::1", mp::connect_outcome::refused);
    mp::add_instrument("192.0.2.1", mp::connect_outcome::fails_at_once);
    mp::add_instrument("192.0.2.2", mp::connect_outcome::accepted);
    ASSERT_EQ(link_connect(&link_, "scope.lab"), 0) << link_failure_text(&link_);
    EXPECT_EQ(mp::connections(), 1);
    link_disconnect(&link_);

    // None answers: the attempts together take the one limit, not one each.
    mp::reset();
    mp::add_host("scope.lab", {"192.0.2.1", "192.0.2.2"});
    mp::set_default_outcome(mp::connect_outcome::no_answer);
    EXPECT_EQ(link_connect(&link_, "scope.lab"), -1);
    EXPECT_EQ(link_.failure, link_failure::no_connection);
    EXPECT_STREQ(link_failure_text(&link_), "Unable to make connection to IP:scope.lab");
    EXPECT_EQ(mp::clock_milliseconds(), 3000);
}

}  // namespace
