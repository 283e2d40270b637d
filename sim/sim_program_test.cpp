// zelquip-sim run as a program: its command line and its clean exit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "testkit/client.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scripted.h"
#include "testkit/simulator_process.h"

using testkit::block;
using testkit::test_address;

namespace {

// --- the program ------------------------------------------------------------

TEST(SimProgramTest, StopsCleanlyOnSigtermWithClientsConnected) {
    // Three clients in three states are connected when SIGTERM arrives, and the log must count all
    // three as served.
    testkit::simulator_process simulator(test_address());
    testkit::raw_client idle(test_address());
    testkit::raw_client mid_message(test_address());
    // The simulator is left holding part of a message for this client when it is stopped.
    ASSERT_TRUE(mid_message.send_raw(block("*ID", false)));
    testkit::raw_client working(test_address());
    ASSERT_TRUE(working.send_message("*IDN?"));
    // Reading the reply proves this third connection reached its session before the stop.
    ASSERT_TRUE(working.read_reply_data());
    const testkit::process_result result = simulator.stop();
    EXPECT_EQ(result.exit_status, 0);
    // Stopping must not wait on the idle or half-sent client, or the run would come near this
    // ten-second bound.
    EXPECT_LT(result.seconds, 10);
    EXPECT_NE(result.err.find("stopped by SIGTERM (3 connections served)"), std::string::npos)
        << result.err;
    // The idle client, which never sent anything, must see its connection closed by the simulator.
    EXPECT_TRUE(idle.closed_by_peer(1));
}

// The loopback UDP ports that a process holds, from /proc.
std::vector<std::uint16_t> udp_ports_of(pid_t pid) {
    // Socket inodes of the process's open descriptors: each /proc/PID/fd link to a socket reads
    // "socket:[INODE]".
    std::set<std::string> inodes;
    // Passing an error code means an unreadable directory, such as one whose process has ended,
    // ends the loop instead of throwing.
    std::error_code listing;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", listing)) {
        // A descriptor may close between the listing and the look at it.
        std::error_code gone;
        const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
        if (!gone && target.rfind("socket:[", 0) == 0) {
            // Drops the 8-character prefix "socket:[" and the closing "]": "socket:[12345]" (14
            // characters) gives "12345".
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::vector<std::uint16_t> ports;
    // Each row of /proc/net/udp gives a socket's local address as hex IP:PORT and its inode in the
    // tenth column; only IPv4 sockets are listed in this table.
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // Every column up to the inode is read so the stream reaches it; only local and inode are
        // used.
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (inodes.count(inode) != 0) {
            // local is eight hex digits of address, a colon, then the port in hex, so substr(9) is
            // the port: "0100007F:0745" gives 0x745, which is 1861.
            ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
        }
    }
    return ports;
}

// Any local process can send datagrams: none of them may stop the simulator
// from taking connections.
TEST(SimProgramTest, StrayDatagramsDoNotSilenceIt) {
    testkit::simulator_process simulator(test_address());
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    // One one-byte datagram to each UDP port the simulator holds; sendto's result is not checked,
    // as only how the simulator behaves afterwards matters.
    for (const std::uint16_t port : udp_ports_of(simulator.process().pid())) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char byte = 'x';
        sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
    close(sender);
    // Two connections in turn, each made after the datagrams were sent, must both be answered.
    for (int i = 0; i < 2; ++i) {
        testkit::raw_client client(test_address());
        ASSERT_TRUE(client.send_message("*IDN?"));
        EXPECT_TRUE(client.read_reply_data()) << "connection " << i << " was served";
    }
    EXPECT_EQ(simulator.stop().exit_status, 0);
}

// A simulator that can no longer wait for connections says so and ends,
// rather than run on deaf.
TEST(SimProgramTest, FailedWaitEndsItWithAReason) {
    // The fault shim is preloaded with ZELQUIP_FAIL_POLL=1 so the simulator's wait fails with an
    // out-of-memory error; the ASan option stops ASan from refusing to run when the preloaded
    // library comes before its runtime.
    const testkit::process_result result =
        testkit::run_process({ZELQUIP_SIM_BINARY, test_address()}, {}, 10,
                             {std::string("LD_PRELOAD=") + ZELQUIP_FAULT_SHIM,
                              "ZELQUIP_FAIL_POLL=1", "ASAN_OPTIONS=verify_asan_link_order=0"});
    // Exit status 1 marks a failure at run time, apart from the 2 that the command-line cases
    // expect for rejected arguments.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("zelquip-sim: cannot wait for connections: Cannot allocate memory"),
              std::string::npos)
        << result.err;
}

TEST(SimProgramTest, HelpFitsATerminalOfEightyColumns) {
    const testkit::process_result help = testkit::run_process({ZELQUIP_SIM_BINARY, "--help"}, {}, 10);
    ASSERT_EQ(help.exit_status, 0);
    // Each line, from start up to the next newline, must be at most 80 characters; text after the
    // last newline is not checked.
    std::size_t start = 0;
    for (std::size_t end = help.out.find('\n'); end != std::string::npos;
         start = end + 1, end = help.out.find('\n', start)) {
        // end - start leaves out the newline itself, so a line of exactly 80 characters passes.
        EXPECT_LE(end - start, 80u) << help.out.substr(start, end - start);
    }
}

TEST(SimProgramTest, CommandLine) {
    // A command line and what must follow: the exit status, and a text each stream must contain;
    // an empty text matches any output, since find("") returns 0.
    struct line_case {
        std::vector<std::string> arguments;
        int exit_status;
        const char* out_has;
        const char* err_has;
    };
    const line_case cases[] = {
        {{"--help"}, 0, "Usage: zelquip-sim [OPTIONS] [ADDRESS[:PORT]]", ""},
        {{"--version"}, 0, "zelquip-sim 0.", ""},
        {{"--fault", "loud"}, 2, "", "zelquip-sim: --fault: unknown fault 'loud'"},
        {{"--points", "-5"}, 2, "", "--points needs a whole number"},
        {{"--points"}, 2, "", "option '--points' needs a value"},
        {{"--max-clients", "0"}, 2, "", "--max-clients needs a whole number from 1 to 65536"},
        {{"--max-clients", "65537"}, 2, "", "--max-clients needs a whole number from 1 to 65536"},
        {{"--max-clients", "2x"}, 2, "", "--max-clients needs a whole number from 1 to 65536"},
        {{"--idle", "0"}, 2, "", "--idle needs seconds above 0 and at most 86400"},
        {{"--idle", "1e3"}, 2, "", "--idle needs seconds above 0 and at most 86400"},
        {{"--idle", "1.2.3"}, 2, "", "--idle needs seconds above 0 and at most 86400"},
        {{"--idle", "86401"}, 2, "", "--idle needs seconds above 0 and at most 86400"},
        {{"--colour"}, 2, "", "unknown option '--colour'"},
        {{"127.0.0.1", "127.0.0.2"}, 2, "", "one ADDRESS at most"},
        {{"not-an-address"}, 1, "", "cannot listen on not-an-address:1861"},
        // Ports, and addresses that are written as none.
        {{"127.0.0.1:0"}, 2, "", "ADDRESS needs an IPv4 or IPv6 address"},
        {{"127.0.0.1:65536"}, 2, "", "ADDRESS needs an IPv4 or IPv6 address"},
        {{"127.0.0.1:"}, 2, "", "ADDRESS needs an IPv4 or IPv6 address"},
        {{"[::1"}, 2, "", "ADDRESS needs an IPv4 or IPv6 address"},
        {{"[::1]x"}, 2, "", "ADDRESS needs an IPv4 or IPv6 address"},
        {{"a:b:c"}, 1, "", "cannot listen on [a:b:c]:1861: not an IPv4 or IPv6 address"},
        {{"192.0.2.1"}, 1, "", "cannot listen on 192.0.2.1:1861: Cannot assign requested address"},
        // What was typed goes back to the terminal escaped.
        {{"127.0.0.1:\x1b[2J"}, 2, "", "not '127.0.0.1:\\x1b[2J'"},
        {{"127.0.0.1", "\x1b[2J"}, 2, "", "one ADDRESS at most, not '\\x1b[2J'"},
        {{"--fault", "\x1b[2J"}, 2, "", "unknown fault '\\x1b[2J'"},
        {{"--idle", "\x1b[2J"}, 2, "", "not '\\x1b[2J'"},
        {{"--\x1b[2J"}, 2, "", "unknown option '--\\x1b[2J'"},
        // Frequencies whose period the simulator could not hold.
        {{"--frequency", "0.5"}, 2, "", "--frequency needs hertz from 1 to 500000"},
        {{"--frequency", "1e-300"}, 2, "", "--frequency needs hertz from 1 to 500000"},
    };
    for (const line_case& each : cases) {
        std::vector<std::string> command = {ZELQUIP_SIM_BINARY};
        command.insert(command.end(), each.arguments.begin(), each.arguments.end());
        // The trace names the last argument so a failing case can be told apart among the rows.
        SCOPED_TRACE(command.back());
        const testkit::process_result result = testkit::run_process(command, {}, 10);
        EXPECT_EQ(result.exit_status, each.exit_status);
        EXPECT_NE(result.out.find(each.out_has), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(each.err_has), std::string::npos) << result.err;
        // Every case, not only those with ESC in their arguments, must keep a raw ESC out of
        // standard error; typed text is shown as \x1b instead.
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << "no escape reaches the terminal";
    }
}

TEST(SimProgramTest, SecondSimulatorOnTheSameAddressCannotListen) {
    // first holds the address throughout the test, so the second simulator cannot bind it and
    // exits with 1, like other listen failures.
    testkit::simulator_process first(test_address());
    const testkit::process_result second =
        testkit::run_process({ZELQUIP_SIM_BINARY, test_address()}, {}, 10);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;
}

}  // namespace
