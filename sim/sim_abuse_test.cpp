// zelquip-sim under abuse: clients it cannot make threads for, more clients
// than it takes, clients that idle or leave a message half sent, a crowd of
// them at once, and a stop in the middle of a reply sent a byte at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "sim/instrument.h"
#include "testkit/client.h"
#include "testkit/loopback.h"
#include "testkit/scratch.h"
#include "testkit/simulator_process.h"
#include "wire/wire.h"

using testkit::test_address;

namespace {

const std::string identity = std::string(sim::DEFAULT_IDENTITY) + "\n";

bool identifies(testkit::raw_client& client) {
    return client.send_message("*IDN?") && client.read_reply_data(3) == identity;
}

// A client that gets in, retrying while the server still counts clients
// that have just left, or its accept queue is full. `meanwhile` runs
// between tries: taking in the simulator's log, which it would otherwise
// stop on, once its pipe is full, before it accepts anyone.
std::unique_ptr<testkit::raw_client> served_client(const std::string& address, double limit_seconds,
                                                   const std::function<void()>& meanwhile = {}) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(limit_seconds));
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            auto client = std::make_unique<testkit::raw_client>(address);
            if (identifies(*client)) {
                return client;
            }
        } catch (const std::runtime_error&) {
            // Not even connected: the queue was full.
        }
        if (meanwhile) {
            meanwhile();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

TEST(SimAbuseTest, ClientWithoutAThreadIsClosedAndTheRestServed) {
    // The accepting thread and two clients' threads can be made; no more.
    testkit::simulator_process simulator(
        test_address(), {},
        {std::string("LD_PRELOAD=") + ZELQUIP_FAULT_SHIM, "ZELQUIP_FAIL_THREADS_AFTER=3",
         "ASAN_OPTIONS=verify_asan_link_order=0"});
    testkit::raw_client first(test_address());
    testkit::raw_client second(test_address());
    ASSERT_TRUE(identifies(first));
    ASSERT_TRUE(identifies(second));
    testkit::raw_client third(test_address());
    EXPECT_TRUE(third.closed_by_peer(3));
    EXPECT_TRUE(identifies(first)) << "the others go on";
    const testkit::process_result result = simulator.stop();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_NE(result.err.find(": closed at once: cannot serve it: "), std::string::npos)
        << result.err;
}

TEST(SimAbuseTest, ClientsPastTheLimitAreClosedAtOnce) {
    testkit::simulator_process simulator(test_address(), {"--max-clients", "2"});
    auto first = std::make_unique<testkit::raw_client>(test_address());
    testkit::raw_client second(test_address());
    ASSERT_TRUE(identifies(*first));
    ASSERT_TRUE(identifies(second));
    testkit::raw_client third(test_address());
    EXPECT_TRUE(third.closed_by_peer(3));
    first.reset();
    EXPECT_NE(served_client(test_address(), 5), nullptr) << "a place that frees is taken again";
    const testkit::process_result result = simulator.stop();
    EXPECT_NE(result.err.find(": closed at once: 2 clients already (--max-clients)"),
              std::string::npos)
        << result.err;
}

TEST(SimAbuseTest, IdleClientsAreClosed) {
    testkit::simulator_process simulator(test_address(), {"--idle", "0.5"});
    testkit::raw_client silent(test_address());
    testkit::raw_client half_sent(test_address());
    std::string header;
    wire::append_header(header, 100, wire::FLAG_DATA | wire::FLAG_END);
    ASSERT_TRUE(half_sent.send_raw(header + "*IDN"));
    testkit::raw_client busy(test_address());
    // Busy for three times the limit, never idle for as long as it.
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(identifies(busy)) << "query " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(silent.closed_by_peer(1));
    EXPECT_TRUE(half_sent.closed_by_peer(1));
    const testkit::process_result result = simulator.stop();
    EXPECT_NE(result.err.find(": closed: nothing sent for 0.5 s (--idle)"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(": closed: a message left incomplete for 0.5 s (--idle)"),
              std::string::npos)
        << result.err;
}

// Two thousand clients that idle or send half a header: the one that came
// first is served throughout, and a newcomer gets in once the idle ones are
// closed (until then it is closed at once, as the limit says).
TEST(SimAbuseTest, LegitimateClientServedWhileACrowdTries) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, 2200u) << "room for the crowd's sockets";

    testkit::simulator_process simulator(test_address(), {"--max-clients", "50", "--idle", "2"});
    testkit::raw_client legitimate(test_address());
    ASSERT_TRUE(identifies(legitimate));
    std::vector<net::handle> crowd;
    std::string half_header;
    wire::append_header(half_header, 1 << 20, wire::FLAG_DATA);
    half_header.resize(5);
    // A hundred at a time, each connected before the next hundred come.
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<net::watch> connecting;
        for (int i = 0; i < 100; ++i) {
            crowd.push_back(net::start_connect(test_address(), 1861));
            connecting.push_back({crowd.back(), net::WRITABLE, 0});
        }
        // Half a second for the hundred to connect, whatever the server's
        // accept queue drops: the legitimate client must not idle past the
        // limit while the test waits.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (net::watch& each : connecting) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            if (net::wait(&each, 1, wait_ms) == 1 && batch % 2 == 0) {
                net::send_some(each.socket, half_header.data(), half_header.size());
            }
        }
        simulator.process().collect();  // its log of the crowd
        EXPECT_TRUE(identifies(legitimate)) << "while " << crowd.size() << " others try";
    }
    EXPECT_TRUE(identifies(legitimate));
    simulator.process().collect();
    const bool newcomer_served = served_client(test_address(), 30, [&simulator] {
                                     simulator.process().collect();
                                 }) != nullptr;
    for (const net::handle each : crowd) {
        net::close_socket(each);
    }
    const testkit::process_result result = simulator.stop();
    EXPECT_TRUE(newcomer_served) << "a newcomer gets in\n" << result.err.substr(0, 20000);
    EXPECT_EQ(result.exit_status, 0);
}

// A reply sent a byte at a time never makes the server wait to write, where
// the stop used to be looked at: SIGTERM must end it all the same.
TEST(SimAbuseTest, StopsDuringAReplySentAByteAtATime) {
    testkit::simulator_process simulator(test_address(),
                                         {"--fault", "split", "--points", "999999999"});
    testkit::raw_client client(test_address());
    ASSERT_TRUE(client.send_message("WAV:DATA?"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopping = std::chrono::steady_clock::now();
    const testkit::process_result result = simulator.stop(10);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_LT(seconds, 2);
    EXPECT_TRUE(client.closed_by_peer(1));
}

// The resident memory of a process, in MiB, as Linux tells it.
long resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6)) / 1024;
        }
    }
    return -1;
}

// An instrument file's reply is held once, however many clients are sent it
// at once: eight slow readers of a 64 MiB reply file.
TEST(SimAbuseTest, AReplyFileIsHeldOnceForEveryClient) {
    testkit::scratch_directory folder;
    {
        std::ofstream(folder.file("wave.bin"), std::ios::binary) << std::string(64 << 20, 'w');
        std::ofstream(folder.file("scope.toml"))
            << "[[dialogue]]\nquery = \"WAV:DATA?\"\nreply_file = \"wave.bin\"\n";
    }
    const std::string address = test_address();
    testkit::simulator_process simulator(address,
                                         {"--instrument", folder.file("scope.toml").string()});
    std::vector<std::unique_ptr<testkit::raw_client>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(std::make_unique<testkit::raw_client>(address));
        ASSERT_TRUE(readers.back()->send_message("WAV:DATA?"));
    }
    // Each reader has begun to be sent its reply, and reads none of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long resident = resident_mib(simulator.process().pid());
    EXPECT_GT(resident, 64);
    EXPECT_LT(resident, 64 + 64) << "the reply is not copied for each client";
    ASSERT_TRUE(readers.front()->read_reply_data(10));
}

}  // namespace
