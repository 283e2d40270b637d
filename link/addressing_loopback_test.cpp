// Host names, IPv6 and ports over real sockets: the simulator listens on
// loopback (127.0.0.0/8 and ::1 only), and the link finds it as a user
// would write it.
#include <gtest/gtest.h>

#include <string>

#include "link/link.h"
#include "sim/instrument.h"
#include "testkit/loopback.h"
#include "testkit/simulator_process.h"

namespace {

int collect(void* context, const char* data, int length) {
    static_cast<std::string*>(context)->append(data, static_cast<std::size_t>(length));
    return 0;
}

TEST(AddressingLoopbackTest, SimulatorFoundAsWritten) {
    const std::string own = testkit::test_address();
    struct row {
        std::string listens_on;  // as zelquip-sim takes it
        std::string target;      // as the link takes it
    };
    const row rows[] = {
        {"::1", "::1"},
        {"::1", "[::1]:1861"},
        {"[::1]:18612", "[::1]:18612"},
        {own + ":18613", own + ":18613"},
        // Ports alike however many zeros lead them; an address with its
        // zone, as link-local ones are written.
        {own + ":18613", own + ":0018613"},
        {"::1", "[::1%lo]:1861"},
        {"::1", "::1%1"},
        // localhost is 127.0.0.1 in /etc/hosts: a name, looked up.
        {"127.0.0.1:18614", "localhost:18614"},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.target);
        testkit::simulator_process simulator(each.listens_on);
        link_record link;
        ASSERT_EQ(link_connect(&link, each.target.c_str()), 0) << link_failure_text(&link);
        std::string reply;
        char chunk[256];
        EXPECT_EQ(link_send(&link, "*IDN?\n", 6, 1), 0);
        EXPECT_EQ(link_read_stream(&link, chunk, sizeof chunk, collect, &reply), 0);
        EXPECT_EQ(reply, std::string(sim::DEFAULT_IDENTITY) + "\n");
        link_disconnect(&link);
    }
}

TEST(AddressingLoopbackTest, ZonesThatNameNoInterfaceAreNoAddress) {
    for (const char* target : {"[::1%no-such-interface]", "::1%", "[::1%0]:1861"}) {
        link_record link;
        EXPECT_EQ(link_connect(&link, target), -1) << target;
        EXPECT_EQ(link.failure, link_failure::bad_address) << target;
    }
}

TEST(AddressingLoopbackTest, NothingListeningOnThePortIsNoConnection) {
    const std::string target = testkit::test_address() + ":18615";
    link_record link;
    link.timeout_seconds = 1;
    EXPECT_EQ(link_connect(&link, target.c_str()), -1);
    EXPECT_EQ(link.failure, link_failure::no_connection);
    EXPECT_EQ(std::string(link_failure_text(&link)), "Unable to make connection to IP:" + target);
}

}  // namespace
