// The link on the in-memory platform: failures that real sockets will not
// produce on demand, and replies cut into exactly the pieces a test needs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/link.h"
#include "link/notice.h"
#include "link/testing/memory_platform.h"
#include "testkit/scripted.h"

namespace mp = memory_platform;

namespace {

using notices = std::vector<mp::notice>;

using testkit::block;
using testkit::header;

using mp::bytes;
using mp::closed;
using mp::silence;
const mp::step& reset = mp::reset_step;

const char* const ADDRESS = "192.0.2.7";  // never reached: no socket is real
const mp::notice header_failed{"Unable to receive header info from the server.", "ERROR"};
const mp::notice data_failed{"Unable to receive data from the server.", "ERROR"};
const mp::notice no_connection{std::string("Unable to make connection to IP:") + ADDRESS,
                               "TIMEOUT"};

class LinkMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        link_disconnect();
        link_state = link_state_initial();
        set_notice_sink(mp::keep_notice);
        mp::reset();
    }
    void TearDown() override {
        link_disconnect();
        EXPECT_EQ(mp::sockets_open(), 0) << "every socket made was closed";
        EXPECT_EQ(mp::misuses(), 0);
        EXPECT_GE(mp::longest_wait_milliseconds(), 0) << "no wait without a limit";
        EXPECT_LE(mp::longest_wait_milliseconds(), 3000) << "no wait past the limit";
    }
};

TEST_F(LinkMemoryTest, NoRecordIsRefusedWithoutACrash) {
    char buffer[64];
    int count = 7;
    EXPECT_EQ(link_connect(nullptr, ADDRESS), -1);
    EXPECT_EQ(link_disconnect(nullptr), -1);
    EXPECT_EQ(link_reconnect(nullptr), -1);
    EXPECT_EQ(link_send(nullptr, "*idn?\n", 6, 1), -1);
    EXPECT_EQ(link_read(nullptr, buffer, sizeof buffer, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(
        link_read_stream(
            nullptr, buffer, sizeof buffer, [](void*, const char*, int) { return 0; }, nullptr),
        -1);
    EXPECT_STREQ(link_failure_text(nullptr), "");
    EXPECT_EQ(mp::sockets_open(), 0);
}

TEST_F(LinkMemoryTest, StartupFailureIsReportedAndTriedAgain) {
    mp::fail_startup(1);
    EXPECT_EQ(link_connect(ADDRESS), -1);
    EXPECT_EQ(link_state.winsock_started, 0);
    EXPECT_EQ(mp::notices(),
              (notices{{"Unable to initialize the Windows socket environment.", "ERROR"}}));
    EXPECT_EQ(link_connect(ADDRESS), 0);
    EXPECT_EQ(link_state.winsock_started, 1);
    EXPECT_EQ(mp::notices().size(), 1u);
}

TEST_F(LinkMemoryTest, ConnectFailuresCloseWhatTheyMade) {
    struct connect_case {
        const char* name;
        void (*arrange)();
        mp::notice shown;
        long long waited_milliseconds;
    };
    const connect_case cases[] = {
        {"no socket",
         [] { mp::fail_socket(1); },
         {"Unable to create client's socket.", "ERROR"},
         0},
        {"no TCP_NODELAY",
         [] { mp::fail_nodelay(1); },
         {"Unable to set socket option to TCP_NODELAY", "ERROR"},
         0},
        {"refused", [] { mp::add_connect_outcome(mp::connect_outcome::refused); }, no_connection,
         0},
        {"no answer", [] { mp::add_connect_outcome(mp::connect_outcome::no_answer); },
         no_connection, 3000},
        // No route, or a local rule against it: connect() fails at once, and
        // the socket that a wait would find ready is never taken as made.
        {"fails at once", [] { mp::add_connect_outcome(mp::connect_outcome::fails_at_once); },
         no_connection, 0},
    };
    for (const connect_case& each : cases) {
        SCOPED_TRACE(each.name);
        mp::reset();
        each.arrange();
        EXPECT_EQ(link_connect(ADDRESS), -1);
        EXPECT_EQ(link_state.connected, 0);
        EXPECT_EQ(mp::sockets_open(), 0);
        EXPECT_EQ(mp::notices(), notices{each.shown});
        EXPECT_EQ(mp::waited_milliseconds(), each.waited_milliseconds);
    }
}

TEST_F(LinkMemoryTest, SendFailuresKeepTheConnection) {
    // A short block goes out with its header in one send call; a long one
    // sends its header first.
    struct send_case {
        const char* name;
        std::size_t length;
        int failing_call;
        mp::notice shown;
    };
    const mp::notice header_not_sent{"Unable to send header info to the server.", "ERROR"};
    const send_case cases[] = {
        {"short block", 6, 1, header_not_sent},
        {"long block, its header", 5000, 1, header_not_sent},
        {"long block, its data", 5000, 2, {"Unable to send data to the server.", "ERROR"}},
    };
    for (const send_case& each : cases) {
        SCOPED_TRACE(each.name);
        mp::reset();
        ASSERT_EQ(link_connect(ADDRESS), 0);
        mp::fail_send_call(each.failing_call);
        const std::string command(each.length, 'c');
        EXPECT_EQ(link_send(command.c_str(), static_cast<int>(command.size()), 1), -1);
        EXPECT_EQ(mp::notices(), notices{each.shown});
        EXPECT_EQ(link_state.connected, 1);
        link_disconnect();
    }
}

// An instrument that takes nothing: each send waits at most the limit, and
// one that ran out of it may have left part of a block out, so the
// connection is closed, on every record.
TEST_F(LinkMemoryTest, SendsThatRunOutOfTimeCloseTheConnection) {
    struct send_case {
        const char* name;
        std::size_t length;
        int stalling_call;
        const char* shown;
    };
    const send_case cases[] = {
        {"short block", 6, 1, "Unable to send header info to the server."},
        {"long block, its header", 5000, 1, "Unable to send header info to the server."},
        {"long block, its data", 5000, 2, "Unable to send data to the server."},
    };
    for (const bool strict : {false, true}) {
        for (const send_case& each : cases) {
            SCOPED_TRACE(std::string(each.name) + (strict ? ", a record of its own" : ""));
            mp::reset();
            link_record own;
            link_record* const link = strict ? &own : &link_state;
            link->timeout_seconds = 2;
            ASSERT_EQ(link_connect(link, ADDRESS), 0);
            mp::stall_send_call(each.stalling_call);
            const std::string command(each.length, 'c');
            EXPECT_EQ(link_send(link, command.c_str(), static_cast<int>(command.size()), 1), -1);
            EXPECT_EQ(link->failure, link_failure::send_timeout);
            EXPECT_STREQ(link_failure_text(link), each.shown);
            const notices shown = strict ? notices{} : notices{{each.shown, "ERROR"}};
            EXPECT_EQ(mp::notices(), shown);
            EXPECT_EQ(link->connected, 0);
            EXPECT_EQ(mp::clock_milliseconds(), 2000) << "one wait, of the limit";
            link_state.timeout_seconds = 3;
        }
    }
}

// Each failing read reopens the link, and a failed reopening shows its own
// notice first.
TEST_F(LinkMemoryTest, ReadFailuresInOrder) {
    struct read_case {
        const char* name;
        std::vector<mp::step> reply;
        bool reopening_fails;
        notices shown;
    };
    const std::string whole = block(std::string(100, 'd'));
    const read_case cases[] = {
        {"silence", {silence}, false, {{"*idn?\n", "Read timeout"}}},
        {"silence, reopening refused",
         {silence},
         true,
         {no_connection, {"*idn?\n", "Read timeout"}}},
        {"close in the header", {bytes(whole.substr(0, 3)), closed}, false, {header_failed}},
        {"silence in the header", {bytes(whole.substr(0, 3)), silence}, false, {header_failed}},
        {"reset in the header",
         {bytes(whole.substr(0, 3)), reset},
         true,
         {no_connection, header_failed}},
        {"close in the data", {bytes(whole.substr(0, 20)), closed}, false, {data_failed}},
        {"silence in the data", {bytes(whole.substr(0, 20)), silence}, false, {data_failed}},
        {"reset in the data",
         {bytes(whole.substr(0, 20)), reset},
         true,
         {no_connection, data_failed}},
    };
    for (const read_case& each : cases) {
        SCOPED_TRACE(each.name);
        mp::reset();
        mp::add_connection(each.reply);
        mp::add_connect_outcome(mp::connect_outcome::accepted);
        if (each.reopening_fails) {
            mp::add_connect_outcome(mp::connect_outcome::refused);
        }
        ASSERT_EQ(link_connect(ADDRESS), 0);
        ASSERT_EQ(link_send("*idn?\n", 6, 1), 0);
        char buffer[512];
        int count = -1;
        EXPECT_EQ(link_read(buffer, 512, &count), -1);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(mp::notices(), each.shown);
        EXPECT_EQ(link_state.connected, each.reopening_fails ? 0 : 1);
        link_disconnect();
    }
}

TEST_F(LinkMemoryTest, OversizedBlockInPiecesRunsOutOfRoom) {
    const std::string data(1000, 'x');
    const std::string framed = block(data);
    struct piece_case {
        std::vector<std::size_t> pieces;  // data bytes per receive
        int status;
        notices shown;
    };
    const mp::notice too_small{"Read buffer size (512 bytes) is too small", "ERROR"};
    const mp::notice adjust{"Read buffer needs to be adjusted, must be minimum of 64 bytes",
                            "ERROR"};
    // Before each data read 64 bytes of room must be left: 512 - 448 is
    // enough, 512 - 449 is not.
    const piece_case cases[] = {
        {{1000}, 0, {too_small}},
        {{448, 552}, 0, {too_small}},
        {{449, 551}, -1, {too_small, adjust}},
        {{460, 540}, -1, {too_small, adjust}},
    };
    for (const piece_case& each : cases) {
        SCOPED_TRACE(each.pieces.front());
        mp::reset();
        std::vector<mp::step> steps = {bytes(framed.substr(0, 8))};
        std::size_t at = 8;
        for (const std::size_t piece : each.pieces) {
            steps.push_back(bytes(framed.substr(at, piece)));
            at += piece;
        }
        mp::add_connection(steps);
        ASSERT_EQ(link_connect(ADDRESS), 0);
        char buffer[512];
        int count = -1;
        EXPECT_EQ(link_read(buffer, 512, &count), each.status);
        EXPECT_EQ(count, each.status == 0 ? 512 : 0);
        EXPECT_EQ(mp::notices(), each.shown);
        if (each.status == 0) {
            EXPECT_EQ(std::string(buffer, 512), data.substr(0, 512));
        }
        link_disconnect();
    }
}

// An instrument that never ends an oversized message: the reader drops a
// bounded amount, then reopens the link so the next reply starts clean.
TEST_F(LinkMemoryTest, EndlessOversizedReplyIsDroppedUpToALimit) {
    const std::string mebibyte(1 << 20, 'e');
    std::vector<mp::step> steps = {bytes(block(std::string(1000, 'x'), false))};
    for (int i = 0; i < 70; ++i) {
        steps.push_back(bytes(block(mebibyte, false)));
    }
    mp::add_connection(steps);
    ASSERT_EQ(link_connect(ADDRESS), 0);
    char buffer[512];
    int count = 0;
    EXPECT_EQ(link_read(buffer, 512, &count), 0);
    EXPECT_EQ(count, 512);
    EXPECT_EQ(mp::connections(), 2);
    EXPECT_EQ(mp::notices(), (notices{{"Read buffer size (512 bytes) is too small", "ERROR"}}));
}

TEST_F(LinkMemoryTest, OneHugeBlockIsDroppedUpToTheSameLimit) {
    // A block that announces 2 GiB less a byte: past 64 MiB of it the
    // connection is opened again rather than read to its end.
    const std::string mebibyte(1 << 20, 'e');
    std::vector<mp::step> steps = {bytes(header(0x81, 0x7fffffff) + std::string(1000, 'x'))};
    for (int i = 0; i < 70; ++i) {
        steps.push_back(bytes(mebibyte));
    }
    mp::add_connection(steps);
    ASSERT_EQ(link_connect(ADDRESS), 0);
    char buffer[512];
    int count = 0;
    EXPECT_EQ(link_read(buffer, 512, &count), 0);
    EXPECT_EQ(count, 512);
    EXPECT_EQ(mp::connections(), 2) << "reopened past the limit";
    EXPECT_EQ(mp::notices(), (notices{{"Read buffer size (512 bytes) is too small", "ERROR"}}));
}

// --- the streaming reader ---------------------------------------------------

struct collected {
    std::string data;
    std::vector<int> pieces;
    int stop_after = -1;  // stop once this many bytes have come
};

int collect(void* context, const char* data, int length) {
    auto* into = static_cast<collected*>(context);
    into->data.append(data, static_cast<std::size_t>(length));
    into->pieces.push_back(length);
    return into->stop_after >= 0 && static_cast<int>(into->data.size()) >= into->stop_after ? -1
                                                                                            : 0;
}

TEST_F(LinkMemoryTest, StreamHandsOverEveryByteInChunks) {
    const std::string first(5000, 'a');
    const std::string second(300, 'b');
    mp::add_connection({bytes(block(first, false) + block("", false) + block(second, true))});
    ASSERT_EQ(link_connect(ADDRESS), 0);
    char chunk[2048];
    collected got;
    EXPECT_EQ(link_read_stream(&link_state, chunk, sizeof chunk, collect, &got), 0);
    // A block of length 0 without the end flag ends the message, as in
    // link_read; what came before it is all there.
    EXPECT_EQ(got.data, first);
    EXPECT_EQ(got.pieces, (std::vector<int>{2048, 2048, 904}));
    EXPECT_TRUE(mp::notices().empty());
}

// With headers checked (every record but the process's link), an empty
// block is a piece like any other: the reply ends only at the end flag, and
// the next reply is read whole.
TEST_F(LinkMemoryTest, EmptyBlocksWithoutTheEndFlagAreNoEnd) {
    link_state.strict_headers = 1;
    mp::add_connection({bytes(block("", false) + block("AB", false) + block("", false)),
                        bytes(block("CD", true) + block("", false) + block("EF", true))});
    ASSERT_EQ(link_connect(ADDRESS), 0);
    char chunk[64];
    collected first;
    EXPECT_EQ(link_read_stream(&link_state, chunk, sizeof chunk, collect, &first), 0);
    EXPECT_EQ(first.data, "ABCD");
    collected second;
    EXPECT_EQ(link_read_stream(&link_state, chunk, sizeof chunk, collect, &second), 0);
    EXPECT_EQ(second.data, "EF");
    // An empty block that ends the message ends it.
    mp::add_connection({bytes(block("GH", false) + block("", true))});
    ASSERT_EQ(link_reconnect(), 0);
    collected third;
    EXPECT_EQ(link_read_stream(&link_state, chunk, sizeof chunk, collect, &third), 0);
    EXPECT_EQ(third.data, "GH");
    EXPECT_TRUE(mp::notices().empty());
}

TEST_F(LinkMemoryTest, StreamRefusesNegativeLengthsAndObeysItsSink) {
    // With its headers checked, as every record but the process's link.
    link_state.strict_headers = 1;
    mp::add_connection({bytes(header(0x81, 0x80000000u))});
    mp::add_connection({bytes(block(std::string(100, 'z')))});
    ASSERT_EQ(link_connect(ADDRESS), 0);
    char chunk[64];
    collected got;
    EXPECT_EQ(link_read_stream(&link_state, chunk, sizeof chunk, collect, &got), -1);
    EXPECT_EQ(mp::notices(), notices{header_failed});
    EXPECT_EQ(mp::connections(), 2) << "reopened";

    collected stopped;
    stopped.stop_after = 10;
    EXPECT_EQ(link_read_stream(&link_state, chunk, sizeof chunk, collect, &stopped), -1);
    EXPECT_EQ(stopped.data, std::string(64, 'z'));
    EXPECT_EQ(mp::notices().size(), 1u) << "a sink that stops reports for itself";
}

}  // namespace
