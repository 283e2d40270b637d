// The instrument link against scripted instruments on loopback.
#include "link/link.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/notice.h"
#include "link/platform.h"
#include "net/net.h"
#include "testkit/loopback.h"
#include "testkit/scripted.h"

using testkit::block;
using testkit::reply;
using testkit::script;
using testkit::scripted_instrument;
using testkit::step;
using testkit::test_address;
using testkit::then;

namespace {

struct notice {
    std::string text;
    std::string caption;
    bool operator==(const notice&) const = default;
};

std::ostream& operator<<(std::ostream& out, const notice& shown) {
    return out << shown.caption << ": \"" << shown.text << "\"";
}

std::vector<notice> notices;

void keep_notice(const char* text, const char* caption) { notices.push_back({text, caption}); }

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

const std::string read_header_failed = "Unable to receive header info from the server.";
const std::string read_data_failed = "Unable to receive data from the server.";
const std::string too_small_512 = "Read buffer size (512 bytes) is too small";
const std::string adjust_64 = "Read buffer needs to be adjusted, must be minimum of 64 bytes";

// Each test starts from a closed link with its first-use state, and sees
// every notice raised.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        link_disconnect();
        link_state.server_address[0] = '\0';
        link_state.last_command[0] = '\0';
        link_state.timeout_seconds = 3;
        notices.clear();
        set_notice_sink(keep_notice);
    }
    void TearDown() override {
        link_disconnect();
        set_notice_sink(nullptr);
    }

    // Connects to `address` and sends "*idn?\n", expecting both to succeed.
    void open_and_query(const std::string& address) {
        ASSERT_EQ(link_connect(address.c_str()), 0);
        ASSERT_EQ(link_send("*idn?\n", 6, 1), 0);
    }

    // Waits until the instrument has received `bytes` bytes, at most 5 s.
    static std::string wait_received(const scripted_instrument& instrument, std::size_t bytes) {
        const auto start = clock_type::now();
        while (instrument.received().size() < bytes && seconds_since(start) < 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return instrument.received();
    }
};

// --- connection -------------------------------------------------------------

TEST_F(LinkTest, ConnectsAndDisconnects) {
    scripted_instrument instrument(test_address(), {});
    EXPECT_EQ(link_connect(test_address().c_str()), 0);
    EXPECT_EQ(link_state.connected, 1);
    EXPECT_STREQ(link_state.server_address, test_address().c_str());
    EXPECT_EQ(link_disconnect(), 0);
    EXPECT_EQ(link_disconnect(), -1) << "a second disconnect has nothing to close";
    EXPECT_TRUE(notices.empty());
}

TEST_F(LinkTest, ConnectRejectsWhatIsNotADottedAddress) {
    const std::string long_text(300, '1');
    const char* cases[] = {
        "abc",
        "",
        "255.255.255.255",  // the sockets interface's "no address"
        "0.0.0.0",          // 0.0.0.0/8: "this network", no instrument's address
        "0.0.0.1",
        "1.2.3",  // a short form, not four parts
        "1.2.3.4.5",
        "256.1.1.1",
        "0x7f.0.0.1",
        long_text.c_str(),  // longer than the saved text can hold
    };
    for (const char* text : cases) {
        SCOPED_TRACE(std::string("address \"") + text + "\"");
        notices.clear();
        EXPECT_EQ(link_connect(text), -1);
        EXPECT_EQ(link_state.connected, 0);
        EXPECT_EQ(notices, (std::vector<notice>{{"Bad server address", "ERROR"}}));
    }
    // The saved text is cut to fit its 256 bytes.
    EXPECT_EQ(std::string(link_state.server_address), long_text.substr(0, 255));
}

// POSIX wakes the connection wait on a refusal; Windows shows a refusal only
// in the error set, which the wait does not watch, so it runs to its limit.
#ifdef _WIN32
constexpr bool refusal_ends_the_wait = false;
#else
constexpr bool refusal_ends_the_wait = true;
#endif

TEST_F(LinkTest, RefusedConnectionGivesTimeoutNotice) {
    link_state.timeout_seconds = 1;
    const std::string address = test_address();  // nothing listens here
    const auto start = clock_type::now();
    EXPECT_EQ(link_connect(address.c_str()), -1);
    if (refusal_ends_the_wait) {
        EXPECT_LT(seconds_since(start), 0.5) << "a refusal needs no wait";
    } else {
        EXPECT_GT(seconds_since(start), 0.8) << "the wait runs to its limit";
    }
    EXPECT_EQ(notices,
              (std::vector<notice>{{"Unable to make connection to IP:" + address, "TIMEOUT"}}));
    EXPECT_EQ(link_state.connected, 0);
    EXPECT_EQ(link_send("x", 1, 1), -1) << "no send on a link that never opened";
}

// A record of one's own watches for a refusal on every platform.
TEST_F(LinkTest, RefusalEndsTheWaitOfARecordOnEveryPlatform) {
    link_record own;
    own.timeout_seconds = 2;
    const std::string address = test_address();  // nothing listens here
    const auto start = clock_type::now();
    EXPECT_EQ(link_connect(&own, address.c_str()), -1);
    EXPECT_LT(seconds_since(start), 1.0) << "a refusal needs no wait";
    EXPECT_EQ(own.failure, link_failure::no_connection);
    EXPECT_EQ(std::string(link_failure_text(&own)), "Unable to make connection to IP:" + address);
    EXPECT_EQ(own.connected, 0);
    EXPECT_TRUE(notices.empty());
}

TEST_F(LinkTest, SilentAddressTimesOutAfterTheWaitLimit) {
    const std::string address = test_address();
    testkit::silent_listener silent(address);
    const auto start = clock_type::now();
    EXPECT_EQ(link_connect(address.c_str()), -1);
    const double waited = seconds_since(start);
    EXPECT_GT(waited, 2.5);
    EXPECT_LT(waited, 6.0);
    EXPECT_EQ(notices,
              (std::vector<notice>{{"Unable to make connection to IP:" + address, "TIMEOUT"}}));
}

TEST_F(LinkTest, ConnectWhileOpenChangesNothing) {
    scripted_instrument instrument(test_address(), {});
    ASSERT_EQ(link_connect(test_address().c_str()), 0);
    const platform_socket before = link_state.socket_handle;
    EXPECT_EQ(link_connect("192.0.2.1"), -1);
    EXPECT_EQ(link_state.socket_handle, before);
    EXPECT_STREQ(link_state.server_address, test_address().c_str());
    EXPECT_TRUE(notices.empty());
}

TEST_F(LinkTest, ReconnectNeedsAnOpenConnection) {
    scripted_instrument instrument(test_address(), {});
    link_connect(test_address().c_str());
    link_disconnect();
    ASSERT_EQ(instrument.wait_for_connections(1), 1);
    EXPECT_EQ(link_reconnect(), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(instrument.connections(), 1) << "no attempt while closed";
    EXPECT_TRUE(notices.empty());
}

TEST_F(LinkTest, ReconnectOpensANewConnectionToTheSavedAddress) {
    scripted_instrument instrument(test_address(), {});
    ASSERT_EQ(link_connect(test_address().c_str()), 0);
    EXPECT_EQ(link_reconnect(), 0);
    EXPECT_EQ(link_state.connected, 1);
    EXPECT_EQ(instrument.wait_for_connections(2), 2);
    EXPECT_TRUE(notices.empty());
}

TEST_F(LinkTest, ReconnectToAVanishedInstrumentLeavesTheLinkClosed) {
    const std::string address = test_address();
    {
        scripted_instrument instrument(address, {});
        ASSERT_EQ(link_connect(address.c_str()), 0);
    }
    EXPECT_EQ(link_reconnect(), 0) << "reconnect reports its attempt by notice, not status";
    EXPECT_EQ(link_state.connected, 0);
    EXPECT_EQ(notices,
              (std::vector<notice>{{"Unable to make connection to IP:" + address, "TIMEOUT"}}));
}

// --- sending ----------------------------------------------------------------

TEST_F(LinkTest, SendPutsOneFramedBlockOnTheWire) {
    const std::string long_8192(8192, 'L');
    const std::string long_10000(10000, 'M');
    struct send_case {
        const char* name;
        std::string data;
        int end_flag;
        std::string header;
    };
    const send_case cases[] = {
        {"query that ends the message", "*idn?\n", 1,
         std::string("\x81\x01\x00\x00\x00\x00\x00\x06", 8)},
        {"block that does not end it", "*idn?\n", 0,
         std::string("\x80\x01\x00\x00\x00\x00\x00\x06", 8)},
        {"empty block", "", 1, std::string("\x81\x01\x00\x00\x00\x00\x00\x00", 8)},
        {"8192 bytes", long_8192, 1, std::string("\x81\x01\x00\x00\x00\x00\x20\x00", 8)},
        {"10000 bytes", long_10000, 1, std::string("\x81\x01\x00\x00\x00\x00\x27\x10", 8)},
    };
    for (const send_case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string address = test_address(static_cast<int>(&each - cases));
        scripted_instrument instrument(address, {});
        ASSERT_EQ(link_connect(address.c_str()), 0);
        std::strcpy(link_state.last_command, "previous");
        EXPECT_EQ(link_send(each.data.c_str(), static_cast<int>(each.data.size()), each.end_flag),
                  0);
        const std::string expected = each.header + each.data;
        EXPECT_EQ(wait_received(instrument, expected.size()), expected);
        // A long command is kept by its first 8,191 bytes, so that a read
        // timeout names it rather than the command before it.
        EXPECT_EQ(std::string(link_state.last_command),
                  each.data.substr(0, LINK_COMMAND_BYTES - 1));
        link_disconnect();
    }
    EXPECT_TRUE(notices.empty());
}

TEST_F(LinkTest, SendOnAClosedLinkDoesNothing) {
    std::strcpy(link_state.last_command, "previous");
    EXPECT_EQ(link_send("*idn?\n", 6, 1), -1);
    EXPECT_STREQ(link_state.last_command, "previous");
    EXPECT_TRUE(notices.empty());
}

TEST_F(LinkTest, LastCommandIsTheBytesSentAndNoMore) {
    scripted_instrument instrument(test_address(), {});
    ASSERT_EQ(link_connect(test_address().c_str()), 0);
    // Six bytes sent from a buffer of exactly six, with no terminator after
    // them: nothing past them is read (AddressSanitizer would tell) or kept.
    const auto exact = std::make_unique<char[]>(6);
    std::memcpy(exact.get(), "*idn?\n", 6);
    EXPECT_EQ(link_send(exact.get(), 6, 1), 0);
    EXPECT_EQ(std::string(link_state.last_command), "*idn?\n");
    // Six bytes of a longer text: the six.
    const std::string text = "*idn?\n" + std::string(20000, 'x');
    EXPECT_EQ(link_send(text.c_str(), 6, 1), 0);
    EXPECT_EQ(std::string(link_state.last_command), "*idn?\n");
}

TEST_F(LinkTest, SendToAResetConnectionFailsWithoutEndingTheProcess) {
    scripted_instrument instrument(test_address(), {script{{}, then::reset}});
    open_and_query(test_address());
    // The reset has arrived once the socket turns readable.
    ASSERT_EQ(platform_wait_readable(link_state.socket_handle, 3000), 1);
    // The first send after a reset meets the reset itself, the later ones a
    // broken pipe, which would raise SIGPIPE.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(link_send("*idn?\n", 6, 1), -1);
    }
    EXPECT_EQ(notices,
              std::vector<notice>(3, {"Unable to send header info to the server.", "ERROR"}));
    EXPECT_EQ(link_state.connected, 1) << "a failed send leaves closing to the caller";
}

// An instrument that takes no commands: a send waits at most the limit for
// room, fails, and closes the connection (part of the block is out).
TEST_F(LinkTest, SendToAnInstrumentThatTakesNothingEndsAtTheLimit) {
    const std::string address = test_address();
    testkit::deaf_listener deaf(address);
    link_record own;
    own.timeout_seconds = 0.5;
    ASSERT_EQ(link_connect(&own, address.c_str()), 0) << link_failure_text(&own);
    const std::string command(64 << 20, 'c');
    const auto start = clock_type::now();
    EXPECT_EQ(link_send(&own, command.data(), static_cast<int>(command.size()), 1), -1);
    EXPECT_LT(seconds_since(start), 5) << "one limit per wait for room, not for ever";
    EXPECT_EQ(own.failure, link_failure::send_timeout);
    EXPECT_STREQ(link_failure_text(&own), "Unable to send data to the server.");
    EXPECT_EQ(own.connected, 0);
}

// A signal handler may ask for a cancel between a system call and the look
// at its errno: the request leaves errno as it was.
TEST_F(LinkTest, CancelRequestLeavesErrnoAsItWas) {
    net::endpoint nowhere;
    ASSERT_TRUE(net::numeric_endpoint("127.0.0.1", 1861, &nowhere));
    const net::handle unconnected = net::open_stream(nowhere);
    ASSERT_NE(unconnected, net::NONE);
    link_canceller canceller;
    canceller.socket.store(unconnected);  // not connected: shutting it down fails
    errno = EDOM;
    link_cancel_request(&canceller);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(canceller.requested.load(), 1);
    net::close_socket(unconnected);
}

// --- reading ----------------------------------------------------------------

TEST_F(LinkTest, ReadsOneBlockAndZeroFillsTheRest) {
    const std::string data(40, 'r');
    scripted_instrument instrument(test_address(), {reply(data)});
    open_and_query(test_address());
    char buffer[512];
    std::memset(buffer, 'x', sizeof buffer);
    int count = -1;
    EXPECT_EQ(link_read(buffer, 512, &count), 0);
    EXPECT_EQ(count, 40);
    EXPECT_EQ(std::string(buffer, 40), data);
    EXPECT_EQ(std::string(buffer + 40, 472), std::string(472, '\0'));
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(link_state.connected, 1) << "the connection stays open for the next command";
}

TEST_F(LinkTest, JoinsBlocksAndGivesEachBlockAFullWait) {
    // Four pauses of 0.5 s: together longer than the 1.5 s limit, each a
    // third of it.
    link_state.timeout_seconds = 1.5;
    scripted_instrument instrument(
        test_address(),
        {script{{step{500, block("first,", false)}, step{500, block("second,", false)},
                 step{500, block("third,", false)}, step{500, block("fourth", true)}}}});
    open_and_query(test_address());
    char buffer[512];
    int count = 0;
    EXPECT_EQ(link_read(buffer, 512, &count), 0);
    EXPECT_EQ(count, 25);
    EXPECT_STREQ(buffer, "first,second,third,fourth");
    EXPECT_TRUE(notices.empty());
}

TEST_F(LinkTest, PutsAHeaderThatArrivesInPiecesTogether) {
    const std::string whole = block("pieces");
    scripted_instrument instrument(
        test_address(), {script{{step{0, whole.substr(0, 1)}, step{100, whole.substr(1, 4)},
                                 step{100, whole.substr(5, 3)}, step{100, whole.substr(8)}}}});
    open_and_query(test_address());
    char buffer[512];
    int count = 0;
    EXPECT_EQ(link_read(buffer, 512, &count), 0);
    EXPECT_EQ(count, 6);
    EXPECT_STREQ(buffer, "pieces");
}

TEST_F(LinkTest, NoReplyReopensThenShowsTheLastCommand) {
    link_state.timeout_seconds = 1;
    scripted_instrument instrument(test_address(), {});
    open_and_query(test_address());
    char buffer[512];
    int count = -1;
    const auto start = clock_type::now();
    EXPECT_EQ(link_read(buffer, 512, &count), -1);
    EXPECT_GT(seconds_since(start), 0.8);
    EXPECT_LT(seconds_since(start), 4.0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(notices, (std::vector<notice>{{"*idn?\n", "Read timeout"}}));
    EXPECT_EQ(instrument.wait_for_connections(2), 2) << "reopened before the notice";
    EXPECT_EQ(link_state.connected, 1);
}

TEST_F(LinkTest, NoReplyBeforeAnyCommandShowsAnEmptyText) {
    link_state.timeout_seconds = 1;
    scripted_instrument instrument(test_address(), {});
    ASSERT_EQ(link_connect(test_address().c_str()), 0);
    char buffer[512];
    int count = 0;
    EXPECT_EQ(link_read(buffer, 512, &count), -1);
    EXPECT_EQ(notices, (std::vector<notice>{{"", "Read timeout"}}));
}

// An instrument that closes, stalls or resets part-way through a reply:
// every case fails within the wait limit, after reopening the link.
TEST_F(LinkTest, ReplyCutShortFailsTheReadAfterReopening) {
    link_state.timeout_seconds = 1;
    const std::string whole = block(std::string(100, 'd'));
    struct cut_case {
        const char* name;
        script reply_script;
        std::string notice_text;
    };
    const cut_case cases[] = {
        {"close inside the header", script{{step{0, whole.substr(0, 5)}}, then::close},
         read_header_failed},
        {"close inside the data", script{{step{0, whole.substr(0, 50)}}, then::close},
         read_data_failed},
        {"stall inside the header", script{{step{0, whole.substr(0, 5)}}, then::hold},
         read_header_failed},
        {"stall inside the data", script{{step{0, whole.substr(0, 50)}}, then::hold},
         read_data_failed},
        {"reset inside the data",
         script{{step{0, whole.substr(0, 50)}, step{100, ""}}, then::reset}, read_data_failed},
    };
    for (const cut_case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string address = test_address(static_cast<int>(&each - cases));
        scripted_instrument instrument(address, {each.reply_script});
        open_and_query(address);
        notices.clear();
        char buffer[512];
        int count = -1;
        const auto start = clock_type::now();
        EXPECT_EQ(link_read(buffer, 512, &count), -1);
        EXPECT_LT(seconds_since(start), 4.0);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(notices, (std::vector<notice>{{each.notice_text, "ERROR"}}));
        EXPECT_EQ(instrument.wait_for_connections(2), 2);
        EXPECT_EQ(link_state.connected, 1);
        link_disconnect();
    }
}

TEST_F(LinkTest, FailedReopeningIsShownBeforeTheReadsNotice) {
    const std::string address = test_address();
    scripted_instrument instrument(address, {});
    open_and_query(address);
    instrument.stop();  // closes the connection and stops listening
    char buffer[512];
    int count = 0;
    EXPECT_EQ(link_read(buffer, 512, &count), -1);
    EXPECT_EQ(notices,
              (std::vector<notice>{{"Unable to make connection to IP:" + address, "TIMEOUT"},
                                   {read_header_failed, "ERROR"}}));
    EXPECT_EQ(link_state.connected, 0);
}

TEST_F(LinkTest, BufferRules) {
    const std::string thousand = [] {
        std::string text(1000, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char>('a' + i % 26);
        }
        return text;
    }();
    struct buffer_case {
        const char* name;
        int size;
        script reply_script;
        int status;
        int count;
        std::string stored;  // the buffer's first `count` bytes
        std::vector<notice> shown;
    };
    const buffer_case cases[] = {
        {"block fills the buffer exactly",
         512,
         reply(thousand.substr(0, 512)),
         0,
         512,
         thousand.substr(0, 512),
         {}},
        {"oversized block in one piece",
         512,
         reply(thousand),
         0,
         512,
         thousand.substr(0, 512),
         {{too_small_512, "ERROR"}}},
        {"oversized block in pieces leaves too little room",
         512,
         script{{step{0, block(thousand).substr(0, 8 + 460)}, step{200, thousand.substr(460)}}},
         -1,
         0,
         "",
         {{too_small_512, "ERROR"}, {adjust_64, "ERROR"}}},
        {"48-byte buffer", 48, reply("0123456789"), -1, 0, "", {{adjust_64, "ERROR"}}},
        {"empty first block", 512, reply(""), 0, 0, "", {}},
        {"empty block after data ends the reply",
         512,
         script{{step{0, block("AB", false) + block("", false)}}},
         0,
         2,
         "AB",
         {}},
        {"negative length after data ends the reply",
         512,
         script{{step{0, block("AB", false) + block("", false, 0x80000000LL)}}},
         0,
         2,
         "AB",
         {}},
    };
    for (const buffer_case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string address = test_address(static_cast<int>(&each - cases));
        scripted_instrument instrument(address, {each.reply_script});
        open_and_query(address);
        notices.clear();
        std::vector<char> buffer(static_cast<std::size_t>(each.size), 'x');
        int count = -1;
        EXPECT_EQ(link_read(buffer.data(), each.size, &count), each.status);
        EXPECT_EQ(count, each.count);
        EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(each.count)), each.stored);
        if (each.status == 0) {
            EXPECT_EQ(std::string(buffer.begin() + each.count, buffer.end()),
                      std::string(buffer.size() - static_cast<std::size_t>(each.count), '\0'));
        }
        EXPECT_EQ(notices, each.shown);
        link_disconnect();
    }
}

// After the "too small" warning the rest of the reply is dropped, so the next
// reply on the same connection is read from its own header.
TEST_F(LinkTest, NextReplyAfterAnOversizedOneStartsAtItsHeader) {
    const std::string big(3000, 'b');
    scripted_instrument instrument(
        test_address(),
        {script{{step{0, block(big, false) + block(big, false) + block(big, true)}}},
         reply("NEXT")});
    open_and_query(test_address());
    char buffer[512];
    int count = 0;
    EXPECT_EQ(link_read(buffer, 512, &count), 0);
    EXPECT_EQ(count, 512);
    ASSERT_EQ(link_send("*idn?\n", 6, 1), 0);
    EXPECT_EQ(link_read(buffer, 512, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_STREQ(buffer, "NEXT");
    EXPECT_EQ(notices, (std::vector<notice>{{too_small_512, "ERROR"}}));
    EXPECT_EQ(instrument.wait_for_connections(1), 1);
}

TEST_F(LinkTest, ReadNeedsAnOpenLinkAndABuffer) {
    int count = 7;
    char buffer[512];
    EXPECT_EQ(link_read(buffer, 512, &count), -1);
    EXPECT_EQ(count, 7) << "untouched while closed";

    scripted_instrument instrument(test_address(), {});
    ASSERT_EQ(link_connect(test_address().c_str()), 0);
    EXPECT_EQ(link_read(nullptr, 512, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(notices.empty());
}

}  // namespace
