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

TEST(CInterfaceTest, TimeoutAndProtocolLeaveTheConnectionClosed) {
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
        EXPECT_EQ(zq_is_open(c), 0);
        EXPECT_EQ(zq_read(c, &reply, &length, 0), ZQ_CLOSED);
        EXPECT_EQ(zq_query(c, "*IDN?", &reply, &length, 0), ZQ_TIMEOUT);
        zq_close(c);
    }
}

// A name that cannot be found, and one whose lookup gets no answer (the
// system's lookup made to fail or hang in a process of its own, so that no
// query leaves the machine): ZQ_UNKNOWN_HOST, within the limit.
TEST(CInterfaceTest, UnknownHostsAndDeadResolvers) {
    for (const char* fault : {"ZELQUIP_FAIL_LOOKUP=1", "ZELQUIP_HANG_LOOKUP=1"}) {
        SCOPED_TRACE(fault);
        const testkit::process_result result =
            testkit::run_process({ZELQUIP_C_CHECKS, "unknown-host", "scope-3.lab"}, "", 30,
                                 {std::string("LD_PRELOAD=") + ZELQUIP_FAULT_SHIM, fault,
                                  "ASAN_OPTIONS=verify_asan_link_order=0"});
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_LT(result.seconds, 10) << "the lookup is bounded by the limit";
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
