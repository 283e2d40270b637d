// The C interface against the simulator and scripted instruments on
// loopback: the checks written in C (c_checks.c), and what C cannot say
// plainly: a cancel from another thread, many connections on many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "c_checks.h"
#include "sim/instrument.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scripted.h"
#include "testkit/simulator_process.h"
#include "zelquip.h"

namespace {

const std::string identity = std::string(sim::DEFAULT_IDENTITY) + "\n";

TEST(CInterfaceTest, TheSimulatorAsWrittenEveryWay) {
    const std::string own = testkit::test_address();
    for (const auto& [listens_on, target] : std::vector<std::pair<std::string, std::string>>{
             {own, own}, {"[::1]:18641", "[::1]:18641"}, {"127.0.0.1:18642", "localhost:18642"}}) {
        SCOPED_TRACE(target);
        testkit::simulator_process simulator(listens_on, {"--points", "1000"});
        EXPECT_EQ(check_simulator(target.c_str(), identity.c_str(), 1000), 0);
    }
}

TEST(CInterfaceTest, MisuseIsABadArgumentAndNoCrash) {
    testkit::simulator_process simulator(testkit::test_address());
    EXPECT_EQ(check_misuse(testkit::test_address().c_str()), 0);
}

TEST(CInterfaceTest, ResultsOfFailures) {
    const std::string own = testkit::test_address();
    EXPECT_EQ(check_opening((own + ":18643").c_str()), 0);
    {
        testkit::simulator_process simulator(own, {"--fault", "reset"});
        EXPECT_EQ(check_closed(own.c_str()), 0);
    }
    {
        testkit::simulator_process simulator(own);
        EXPECT_EQ(check_too_long(own.c_str()), 0);
    }
}

TEST(CInterfaceTest, ScanFindsTheSimulatorAlone) {
    const std::string own = testkit::test_address();
    const std::string range = own.substr(0, own.rfind('.')) + ".0/28";
    // The simulator must be inside the /28 that the scan covers.
    const std::string answering = own.substr(0, own.rfind('.')) + ".5";
    testkit::simulator_process simulator(answering);
    EXPECT_EQ(
        check_scan(range.c_str(), answering.c_str(), std::string(sim::DEFAULT_IDENTITY).c_str()),
        0);
}

TEST(CInterfaceTest, ProtocolFailuresCloseTheConnectionSilenceDoesNot) {
    const std::string own = testkit::test_address();
    void* reply = nullptr;
    std::size_t length = 0;
    int result = -1;
    {
        // Each connection's first reply has a header without the data flag.
        testkit::scripted_instrument instrument(
            own,
            {testkit::script{{{0, testkit::block("x", true, -1, 0x01)}}, testkit::then::hold}});
        zq_connection* c = zq_open(own.c_str(), 0.5, &result);
        ASSERT_NE(c, nullptr) << zq_result_text(result);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(zq_query(c, "*IDN?", &reply, &length, 0), ZQ_PROTOCOL);
            EXPECT_STREQ(zq_error_text(c),
                         "a block header no instrument sends (flags 0x01, no data flag, "
                         "length 1): the connection was out of step");
            EXPECT_EQ(zq_is_open(c), 0);
        }
        EXPECT_EQ(instrument.wait_for_connections(2), 2) << "the next query opened it again";
        zq_close(c);
    }
    {
        testkit::simulator_process simulator(own, {"--fault", "silent"});
        zq_connection* c = zq_open(own.c_str(), 0.5, &result);
        ASSERT_NE(c, nullptr) << zq_result_text(result);
        EXPECT_EQ(zq_query(c, "*IDN?", &reply, &length, 0), ZQ_TIMEOUT);
        // In words, not the command that waited.
        EXPECT_STREQ(zq_error_text(c), "no reply within 0.5 s");
        // Nothing of the reply came: the connection stays, and the next
        // read waits for the same reply again.
        EXPECT_EQ(zq_is_open(c), 1);
        EXPECT_EQ(zq_read(c, &reply, &length, 0), ZQ_TIMEOUT);
        EXPECT_EQ(zq_query(c, "*IDN?", &reply, &length, 0), ZQ_TIMEOUT);
        zq_close(c);
    }
}

// A reply that comes after its read timed out: the next read takes it (a
// slow measurement polled with short waits); a command sent instead never
// takes it for its own reply, whether it has come (dropped) or not (the
// connection is opened again first).
TEST(CInterfaceTest, ALateReplyIsReadOrDroppedNeverShifted) {
    const std::string own = testkit::test_address();
    const auto slow_then_quick = [] {
        return std::vector<testkit::script>{
            testkit::script{{{600, testkit::block("late\n")}}, testkit::then::serve_on},
            testkit::reply("second\n")};
    };
    const auto text_of = [](void* reply, std::size_t length) {
        std::string text(static_cast<const char*>(reply), length);
        zq_free(reply);
        return text;
    };
    void* reply = nullptr;
    std::size_t length = 0;
    int result = -1;
    {
        testkit::scripted_instrument instrument(own, slow_then_quick());
        zq_connection* c = zq_open(own.c_str(), 0.4, &result);
        ASSERT_NE(c, nullptr) << zq_result_text(result);
        EXPECT_EQ(zq_query(c, "MEAS?", &reply, &length, 0), ZQ_TIMEOUT);
        ASSERT_EQ(zq_read(c, &reply, &length, 0), ZQ_OK) << zq_error_text(c);
        EXPECT_EQ(text_of(reply, length), "late\n");
        ASSERT_EQ(zq_query(c, "NEXT?", &reply, &length, 0), ZQ_OK) << zq_error_text(c);
        EXPECT_EQ(text_of(reply, length), "second\n");
        EXPECT_EQ(instrument.connections(), 1);
        zq_close(c);
    }
    {
        testkit::scripted_instrument instrument(own, slow_then_quick());
        zq_connection* c = zq_open(own.c_str(), 0.3, &result);
        ASSERT_NE(c, nullptr) << zq_result_text(result);
        EXPECT_EQ(zq_query(c, "MEAS?", &reply, &length, 0), ZQ_TIMEOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // it has come by now
        ASSERT_EQ(zq_query(c, "NEXT?", &reply, &length, 0), ZQ_OK) << zq_error_text(c);
        EXPECT_EQ(text_of(reply, length), "second\n");
        EXPECT_EQ(instrument.connections(), 1);
        zq_close(c);
    }
    {
        testkit::scripted_instrument instrument(own, slow_then_quick());
        zq_connection* c = zq_open(own.c_str(), 0.3, &result);
        ASSERT_NE(c, nullptr) << zq_result_text(result);
        EXPECT_EQ(zq_query(c, "MEAS?", &reply, &length, 0), ZQ_TIMEOUT);
        EXPECT_EQ(zq_write(c, "NEXT?\n", 6), ZQ_OK);
        EXPECT_EQ(instrument.wait_for_connections(2), 2) << "the owed reply's connection was left";
        zq_close(c);
    }
}

// A name that cannot be found is ZQ_UNKNOWN_HOST; one whose lookup gets no
// answer is ZQ_TIMEOUT, within the limit; and lookups left without an
// answer are bounded, so that a dead resolver cannot gather threads (the
// system's lookup made to fail or hang in a process of its own, so that no
// query leaves the machine).
TEST(CInterfaceTest, UnknownHostsAndDeadResolvers) {
    const std::vector<std::string> shim = {std::string("LD_PRELOAD=") + ZELQUIP_FAULT_SHIM,
                                           "ASAN_OPTIONS=verify_asan_link_order=0"};
    const auto with = [&shim](const char* fault) {
        std::vector<std::string> environment = shim;
        environment.emplace_back(fault);
        return environment;
    };
    struct row {
        const char* fault;
        std::vector<std::string> arguments;
    };
    const row rows[] = {
        {"ZELQUIP_FAIL_LOOKUP=1", {ZELQUIP_C_CHECKS, "unknown-host", "scope-3.lab"}},
        {"ZELQUIP_HANG_LOOKUP=1",
         {ZELQUIP_C_CHECKS, "open-fails", "scope-3.lab", std::to_string(ZQ_TIMEOUT)}},
        {"ZELQUIP_HANG_LOOKUP=1", {ZELQUIP_C_CHECKS, "lookups-bounded", "scope-3.lab"}},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.arguments[1]);
        const testkit::process_result result =
            testkit::run_process(each.arguments, "", 30, with(each.fault));
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_LT(result.seconds, 10) << "the lookups are bounded by the limit";
    }
}

// What the system refuses, no socket at all, is ZQ_SYSTEM; in a process of
// its own.
TEST(CInterfaceTest, SystemFailures) {
    const testkit::process_result result = testkit::run_process(
        {ZELQUIP_C_CHECKS, "open-fails", testkit::test_address(), std::to_string(ZQ_SYSTEM)}, "",
        30,
        {std::string("LD_PRELOAD=") + ZELQUIP_FAULT_SHIM, "ZELQUIP_FAIL_SOCKET=1",
         "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
}

TEST(CInterfaceTest, CancelFromAnotherThreadEndsAStalledRead) {
    const std::string own = testkit::test_address();
    testkit::simulator_process simulator(own, {"--fault", "silent"});
    int result = -1;
    zq_connection* c = zq_open(own.c_str(), 60, &result);
    ASSERT_NE(c, nullptr) << zq_result_text(result);
    std::atomic<long long> cancelled_at{0};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
        zq_cancel(c);
    });
    void* reply = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(zq_query(c, "*IDN?", &reply, &length, 0), ZQ_CANCELLED);
    const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    const double seconds = std::chrono::duration<double>(
                               std::chrono::steady_clock::duration(ended - cancelled_at.load()))
                               .count();
    // Within 100 ms as a rule; the bound here leaves room for a loaded machine.
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(zq_is_open(c), 0);
    zq_close(c);
}

// Closing from another thread while a query waits (a GUI's or a watchdog's
// way to give up): the wait ends, the query returns, and only then is the
// connection freed. The sanitized build sees any use after the free.
TEST(CInterfaceTest, CloseFromAnotherThreadWhileAQueryWaits) {
    const std::string own = testkit::test_address();
    testkit::simulator_process simulator(own, {"--fault", "silent"});
    for (int round = 0; round < 20; ++round) {
        int result = -1;
        zq_connection* c = zq_open(own.c_str(), 60, &result);
        ASSERT_NE(c, nullptr) << zq_result_text(result);
        std::atomic<int> queried{-1};
        std::atomic<bool> querying{false};
        std::thread waiting([&] {
            void* reply = nullptr;
            std::size_t length = 0;
            querying = true;
            queried = zq_query(c, "*IDN?", &reply, &length, 0);
        });
        // No call may begin once zq_close has: the query is under way first,
        // sending or already waiting.
        while (!querying.load()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 == 0 ? 5 : 50));
        const auto start = std::chrono::steady_clock::now();
        zq_close(c);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        waiting.join();
        EXPECT_EQ(queried.load(), ZQ_CANCELLED);
        EXPECT_LT(seconds, 5.0) << "the wait was ended, not waited out";
    }
}

// Sends are bounded too: an instrument that takes nothing fails a large
// write with ZQ_TIMEOUT and leaves the connection closed.
TEST(CInterfaceTest, WriteToAnInstrumentThatTakesNothingTimesOut) {
    const std::string own = testkit::test_address();
    testkit::deaf_listener deaf(own);
    int result = -1;
    zq_connection* c = zq_open(own.c_str(), 0.5, &result);
    ASSERT_NE(c, nullptr) << zq_result_text(result);
    const std::string data(64 << 20, 'd');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zq_write(c, data.data(), data.size()), ZQ_TIMEOUT);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
    EXPECT_STREQ(zq_error_text(c), "the instrument took nothing sent within 0.5 s");
    EXPECT_EQ(zq_is_open(c), 0);
    zq_close(c);
}

// An empty block without the end flag is no end: the reply to A? is A?'s,
// whole, and B? gets its own.
TEST(CInterfaceTest, EmptyBlocksAreNoEndOfTheReply) {
    const std::string own = testkit::test_address();
    testkit::scripted_instrument instrument(
        own, {testkit::script{
                  {{0, testkit::block("", false)}, {200, testkit::block("reply to A?\n", true)}}},
              testkit::reply("reply to B?\n")});
    int result = -1;
    zq_connection* c = zq_open(own.c_str(), 3, &result);
    ASSERT_NE(c, nullptr) << zq_result_text(result);
    for (const char* query : {"A?", "B?"}) {
        void* reply = nullptr;
        std::size_t length = 0;
        ASSERT_EQ(zq_query(c, query, &reply, &length, 0), ZQ_OK) << zq_error_text(c);
        EXPECT_EQ(std::string(static_cast<const char*>(reply), length),
                  std::string("reply to ") + query + "\n");
        zq_free(reply);
    }
    zq_close(c);
}

// Open in two steps: zq_new never blocks and refuses what is no target;
// zq_connect can be cancelled; a cancel that no wait took can be withdrawn.
TEST(CInterfaceTest, OpenInTwoStepsAndWithdrawnCancels) {
    int result = -1;
    EXPECT_EQ(zq_new("a:b:c", 1, &result), nullptr);
    EXPECT_EQ(result, ZQ_BAD_ADDRESS);
    EXPECT_EQ(zq_new("0.1.2.3", 1, &result), nullptr);
    EXPECT_EQ(result, ZQ_BAD_ADDRESS);
    EXPECT_EQ(zq_new("scope.lab", 0, &result), nullptr);
    EXPECT_EQ(result, ZQ_BAD_ARGUMENT);
    EXPECT_EQ(zq_connect(nullptr), ZQ_BAD_ARGUMENT);
    EXPECT_EQ(zq_cancel_withdraw(nullptr), ZQ_BAD_ARGUMENT);

    // A connect to an address that does not answer, cancelled at once.
    const std::string silent = testkit::test_address(1);
    testkit::silent_listener listener(silent);
    zq_connection* c = zq_new(silent.c_str(), 60, &result);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(result, ZQ_OK);
    EXPECT_EQ(zq_is_open(c), 0);
    std::thread canceller([c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        zq_cancel(c);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zq_connect(c), ZQ_CANCELLED);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
    canceller.join();
    zq_close(c);

    // A cancel made after the query it was meant for: withdrawn, it ends
    // nothing, and the next query opens the connection it shut down again.
    const std::string own = testkit::test_address();
    testkit::simulator_process simulator(own);
    c = zq_new(own.c_str(), 3, &result);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(zq_connect(c), ZQ_OK) << zq_error_text(c);
    EXPECT_EQ(zq_connect(c), ZQ_OK) << "already open";
    void* reply = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(zq_query(c, "*IDN?", &reply, &length, 0), ZQ_OK);
    zq_free(reply);
    zq_cancel(c);
    EXPECT_EQ(zq_cancel_withdraw(c), ZQ_OK);
    EXPECT_EQ(zq_query(c, "*IDN?", &reply, &length, 0), ZQ_OK) << zq_error_text(c);
    EXPECT_EQ(std::string(static_cast<const char*>(reply), length), identity);
    zq_free(reply);
    zq_close(c);
}

// Reads into the caller's buffer, in VISA's way: the simulator's replies at
// every capacity, and a reply whose blocks (an empty piece among them) are
// read a byte at a time across their borders.
TEST(CInterfaceTest, ReadsIntoTheCallersBuffer) {
    const std::string own = testkit::test_address();
    {
        testkit::simulator_process simulator(own, {"--points", "200000"});
        EXPECT_EQ(check_read_into(own.c_str()), 0);
    }
    const std::string pieces = testkit::test_address(1);
    testkit::scripted_instrument instrument(pieces,
                                            {testkit::script{{{0, testkit::block("ab", false)},
                                                              {0, testkit::block("", false)},
                                                              {50, testkit::block("cde", false)},
                                                              {0, testkit::block("f\n", true)}}}});
    EXPECT_EQ(check_pieces(pieces.c_str(), "A?", "abcdef\n"), 0);
}

// Opening in two steps: zq_new makes what it is given without traffic, and
// zq_connect keeps each failure's words; a cancel from another thread ends
// a connect to an address that never answers.
TEST(CInterfaceTest, NewAndConnect) {
    const std::string refused = testkit::test_address() + ":18643";
    const std::string unanswering = testkit::test_address(1);
    testkit::silent_listener listener(unanswering);
    EXPECT_EQ(check_new_and_connect(refused.c_str(), unanswering.c_str()), 0);
    EXPECT_EQ(check_connect_cancel(unanswering.c_str()), 0);
}

// The scan without a callback: rows in address order from instruments, an
// instrument that never replies, addresses where a listener never accepts
// and addresses where nothing listens; a cancel, and ends in the middle.
TEST(CInterfaceTest, ScanSessions) {
    const std::string subnet = testkit::test_subnet();
    const std::string first = subnet + "2";
    const std::string deaf = subnet + "5";
    const std::string second = subnet + "9";
    testkit::simulator_process one(first, {"--identity", "MAKER,ONE,1,1"});
    testkit::deaf_listener no_reply(deaf);
    testkit::simulator_process two(second, {"--identity", "MAKER,TWO,2,2"});
    testkit::silent_listener silent_a(subnet + "3");
    testkit::silent_listener silent_b(subnet + "12");
    const std::string expected =
        first + " MAKER,ONE,1,1\n" + deaf + " (no reply)\n" + second + " MAKER,TWO,2,2\n";
    EXPECT_EQ(check_scan_next((subnet + "0/28").c_str(), expected.c_str()), 0);

    // A /30 is two addresses: the instrument, and one that never answers.
    const std::string silent_range = testkit::test_subnet(1);
    testkit::simulator_process answering(silent_range + "5");
    testkit::silent_listener silent(silent_range + "6");
    EXPECT_EQ(check_scan_cancel((silent_range + "4/30").c_str(), (silent_range + "5").c_str()), 0);
}

TEST(CInterfaceTest, ManyConnectionsOnManyThreads) {
    const std::string own = testkit::test_address();
    testkit::simulator_process simulator(own);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; ++t) {
        threads.emplace_back([&] {
            int result = -1;
            zq_connection* c = zq_open(own.c_str(), 10, &result);
            for (int i = 0; c != nullptr && i < 20; ++i) {
                void* reply = nullptr;
                std::size_t length = 0;
                if (zq_query(c, "*IDN?", &reply, &length, 0) == ZQ_OK &&
                    std::string(static_cast<const char*>(reply), length) == identity) {
                    ++answered;
                }
                zq_free(reply);
            }
            zq_close(c);
        });
    }
    for (std::thread& each : threads) {
        each.join();
    }
    EXPECT_EQ(answered.load(), 24 * 20);
}

}  // namespace
