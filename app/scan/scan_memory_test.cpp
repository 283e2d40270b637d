// The scan on the in-memory platform: scripted instruments by address, a
// simulated clock for the waits, and descriptor shortages on demand.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "link/testing/memory_platform.h"
#include "scan_rows.h"
#include "testkit/scripted.h"

namespace mp = memory_platform;

namespace {

using testkit::block;
using testkit::header;

using mp::bytes;
using mp::closed;
using mp::silence;

// Threads that do not share the simulated clock: their waits take no time.
void plain_threads(int count, const std::function<void(int)>& work) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back(work, i);
    }
    for (std::thread& each : threads) {
        each.join();
    }
}

scan::settings range(const char* text, int parallel, scan::thread_runner run_threads) {
    std::string error;
    scan::settings chosen;
    chosen.addresses = *scan::parse_range(text, &error);
    chosen.parallel = parallel;
    chosen.run_threads = std::move(run_threads);
    return chosen;
}

class ScanMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        mp::reset();
        set_notice_sink(mp::keep_notice);
        mp::set_default_outcome(mp::connect_outcome::refused);
    }
    void TearDown() override {
        EXPECT_EQ(mp::sockets_open(), 0) << "every socket made was closed";
        EXPECT_EQ(mp::misuses(), 0);
        EXPECT_TRUE(mp::notices().empty()) << "the scan's connections show no notice";
        set_notice_sink(nullptr);
    }
};

TEST_F(ScanMemoryTest, RangesAndTheirAddresses) {
    struct range_case {
        const char* text;
        const char* first;
        std::uint32_t count;
    };
    const range_case cases[] = {
        {.text = "127.1.2.77/24", .first = "127.1.2.1", .count = 254},  // host bits ignored
        {.text = "127.1.2.3", .first = "127.1.2.3", .count = 1},
        {.text = "127.1.2.3/32", .first = "127.1.2.3", .count = 1},
        {.text = "127.1.2.3/31", .first = "127.1.2.2", .count = 2},
        {.text = "127.1.2.3/30", .first = "127.1.2.1", .count = 2},
        {.text = "127.1.200.9/16", .first = "127.1.0.1", .count = 65534},
    };
    for (const range_case& each : cases) {
        SCOPED_TRACE(each.text);
        std::string error;
        const auto parsed = scan::parse_range(each.text, &error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(scan::address_text(parsed->first), each.first);
        EXPECT_EQ(parsed->count, each.count);
    }
}

// Every kind of answer, from instruments spread over a /24, comes back in
// address order whatever order the threads finish in.
TEST_F(ScanMemoryTest, ResultsInAddressOrderWithTheirReasons) {
    struct answer {
        const char* address;
        std::vector<mp::step> reply;
        const char* identity;  // nullptr: no identity
        const char* error;
    };
    const answer answers[] = {
        {"127.1.2.3", {bytes(block("MAKER,ONE,1,1\n"))}, "MAKER,ONE,1,1", ""},
        {"127.1.2.40", {bytes(block("TWO,", false)), bytes(block("2\r\nrest"))}, "TWO,2", ""},
        {"127.1.2.41", {silence}, nullptr, "no reply"},
        {"127.1.2.42", {closed}, nullptr, "closed"},
        {"127.1.2.43", {bytes(block("x").substr(0, 5)), closed}, nullptr, "reply cut short"},
        {"127.1.2.44", {bytes(header(0x01, 3) + "abc")}, nullptr, "bad reply"},
        {"127.1.2.45", {bytes(header(0x81, 0xfffffff0u))}, nullptr, "bad reply"},
        {"127.1.2.46", {bytes(block(std::string(5000, 'L')))}, nullptr, "reply too long"},
        {"127.1.2.47", {bytes(block("\n"))}, nullptr, "empty reply"},
        {"127.1.2.254", {bytes(block("LAST"))}, "LAST", ""},
    };
    // Added in reverse, so no order of the script table helps.
    for (auto each = std::rbegin(answers); each != std::rend(answers); ++each) {
        mp::add_instrument(each->address, mp::connect_outcome::accepted, {each->reply});
    }
    mp::add_instrument("127.1.2.100", mp::connect_outcome::no_answer);
    const std::vector<scan::result> results =
        scan::scan_all(range("127.1.2.0/24", 16, plain_threads));
    ASSERT_EQ(results.size(), std::size(answers));
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(answers[i].address);
        EXPECT_EQ(scan::address_text(results[i].address), answers[i].address);
        EXPECT_EQ(results[i].identified, answers[i].identity != nullptr);
        EXPECT_EQ(results[i].identity, answers[i].identity != nullptr ? answers[i].identity : "");
        EXPECT_EQ(results[i].error, answers[i].error);
        EXPECT_EQ(mp::sent_to(answers[i].address), block("*IDN?\n"));
    }
    EXPECT_EQ(mp::connections(), static_cast<int>(std::size(answers)));
}

// Silent addresses overlap: a /16 of them takes one wait per round of N
// connections, not one per address.
TEST_F(ScanMemoryTest, SilentSlash16TakesOneWaitPerRound) {
    for (const int parallel : {256, 100}) {
        SCOPED_TRACE(parallel);
        mp::reset();
        mp::set_default_outcome(mp::connect_outcome::no_answer);
        scan::settings chosen = range("127.9.0.0/16", parallel, mp::run_on_threads);
        chosen.timeout_seconds = 3;
        EXPECT_TRUE(scan::scan_all(chosen).empty());
        const long long rounds = (65534 + parallel - 1) / parallel;
        EXPECT_EQ(mp::clock_milliseconds(), rounds * 3000);
        EXPECT_EQ(mp::waited_milliseconds(), 65534LL * 3000) << "every address was tried";
    }
}

// Out of descriptors, the scan waits for its own sockets to close: slower,
// but every address is scanned and none is lost.
TEST_F(ScanMemoryTest, DescriptorShortageDropsNoAddress) {
    mp::set_default_outcome(mp::connect_outcome::no_answer);
    mp::limit_sockets(3);
    for (const char* address : {"127.1.3.1", "127.1.3.30", "127.1.3.62"}) {
        mp::add_instrument(address, mp::connect_outcome::accepted, {{bytes(block(address))}});
    }
    scan::scanner running(range("127.1.3.0/26", 50, plain_threads));
    running.start();
    while (!running.wait(100)) {
    }
    const std::vector<scan::result> results = running.take_all();
    EXPECT_EQ(running.failure(), "");
    EXPECT_EQ(running.done(), 62u);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].identity, "127.1.3.62");
    EXPECT_LE(mp::most_sockets_open(), 3);
    EXPECT_EQ(mp::waited_milliseconds(), 59 * 3000) << "each silent address tried once";
}

// With no socket to be had even when the scan holds none, waiting would be
// for ever: the scan stops and says why.
TEST_F(ScanMemoryTest, NoSocketAtAllStopsTheScan) {
    mp::limit_sockets(0);
    scan::scanner running(range("127.1.4.0/24", 8, plain_threads));
    running.start();
    while (!running.wait(100)) {
    }
    EXPECT_TRUE(running.take_all().empty());
    EXPECT_EQ(running.failure(), "Unable to create client's socket.");
    EXPECT_LT(running.done(), 254u);
}

TEST_F(ScanMemoryTest, RowsForPeopleAndForPrograms) {
    scan::result named;
    std::string error;
    named.address = scan::parse_range("127.0.0.9", &error)->first;
    named.identified = true;
    named.identity = std::string("Q\"\\\x01\x7f\xff\xc3\xa9\t") + "\xe2\x82" + "z";
    named.milliseconds = 12;
    EXPECT_EQ(scan_command::json_line(named),
              "{\"address\": \"127.0.0.9\", \"identity\": "
              "\"Q\\\"\\\\\\u0001\\u007f\\u00ff\xc3\xa9\\t\\u00e2\\u0082z\", \"ms\": 12}");
    EXPECT_EQ(scan_command::table_row(named),
              "127.0.0.9             12  Q\"\\\\\\x01\\x7f\\xff\xc3\xa9\\x09\\xe2\\x82z");

    scan::result silent;
    silent.address = named.address;
    silent.error = "no reply";
    silent.milliseconds = 3001;
    EXPECT_EQ(scan_command::json_line(silent),
              "{\"address\": \"127.0.0.9\", \"identity\": null, \"ms\": 3001, \"error\": \"no "
              "reply\"}");
    EXPECT_EQ(scan_command::table_row(silent), "127.0.0.9           3001  (no reply)");
    EXPECT_EQ(scan_command::table_heading().find("ADDRESS"), 0u);
}

}  // namespace
