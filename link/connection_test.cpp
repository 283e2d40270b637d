// Connections as values, on the in-memory platform: each record keeps its
// own socket, settings and last failure, and a failure kept as a value says
// exactly what the notice of link_state says for the same fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link.h"
#include "link/testing/memory_platform.h"
#include "testkit/scripted.h"

namespace mp = memory_platform;

namespace {

using testkit::block;
using testkit::header;

using mp::bytes;
using mp::closed;
using mp::silence;

const char* const ADDRESS = "192.0.2.7";  // never reached: no socket is real

// Each test starts with the process's link closed and at its initial values, the platform empty
// and notices kept by mp::keep_notice; each ends by closing the link, dropping the sink and
// requiring that the platform counted no misuse.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The link is closed before mp::reset, so any socket it still holds is closed on the
        // platform that made it.
        link_disconnect();
        link_state = link_state_initial();
        mp::reset();
        set_notice_sink(mp::keep_notice);
    }
    void TearDown() override {
        link_disconnect();
        set_notice_sink(nullptr);
        EXPECT_EQ(mp::misuses(), 0);
    }
};

// What a scenario does after arranging its faults.
enum class action { open, send_short, send_long, read, stream };

// One fault case: arrange sets the platform's faults before connecting, reply is the script the
// instrument follows, last says where run stops, and status and failure are what that last step
// must give.
struct scenario {
    const char* name;
    void (*arrange)();
    std::vector<mp::step> reply;
    action last;
    int status;  // of the last step
    link_failure failure;
};

// The arrange step for cases whose fault lies only in the reply script.
void nothing() {}

// Runs a scenario on `link`: open, then send, then read, up to its last step.
int run(link_record* link, const scenario& each) {
    // The platform is reset here, not by the caller, so both runs of a case in the loop below meet
    // the same faults from the same start.
    mp::reset();
    each.arrange();
    mp::add_connection(each.reply);
    const int opened = link_connect(link, ADDRESS);
    // The first failing step ends the run and its status is returned, so a case that fails to
    // connect never sends.
    if (each.last == action::open || opened != 0) {
        return opened;
    }
    // The 5000-byte command is longer than the 4088 bytes that go out with their header in one
    // send call, so its data goes in a second call, which fail_send_call(2) fails; the short
    // command goes out whole in call 1, which fail_send_call(1) fails as a header.
    const std::string command = each.last == action::send_long ? std::string(5000, 'L') : "*idn?\n";
    const int sent = link_send(link, command.c_str(), static_cast<int>(command.size()), 1);
    if (each.last == action::send_short || each.last == action::send_long || sent != 0) {
        return sent;
    }
    if (each.last == action::read) {
        // With 512 bytes the 1000-byte reply is cut to fit, and after 460 data bytes only 52 bytes
        // of room are left, fewer than the 64 needed while more data is due.
        char buffer[512];
        int count = 0;
        return link_read(link, buffer, sizeof buffer, &count);
    }
    // The sink takes every piece and returns 0, so the stream read goes on until the reply ends or
    // fails.
    char chunk[256];
    return link_read_stream(
        link, chunk, sizeof chunk, [](void*, const char*, int) { return 0; }, nullptr);
}

// Each case runs twice: on the process's link_state, which raises a notice, and on a record of its
// own, which raises none but must keep the same failure, text and caption.
TEST_F(ConnectionTest, FailuresAreValuesThatMatchTheNotices) {
    // With an 8-byte header, the first 3 bytes of this block fall inside the header and the first
    // 30 inside the data, which the cut-short cases rely on.
    const std::string whole = block(std::string(100, 'd'));
    const std::string thousand = block(std::string(1000, 't'));
    // The cut reply is the only case that returns 0: the read keeps what fits and the failure is a
    // warning. In the last two rows 0xffffffff read as a signed length is -1, and 0x01 lacks the
    // bit that 0x81 sets.
    const scenario cases[] = {
        {"sockets cannot start",
         [] { mp::fail_startup(1); },
         {},
         action::open,
         -1,
         link_failure::startup},
        {"no socket", [] { mp::fail_socket(1); }, {}, action::open, -1, link_failure::no_socket},
        {"no TCP_NODELAY",
         [] { mp::fail_nodelay(1); },
         {},
         action::open,
         -1,
         link_failure::no_nodelay},
        {"refused",
         [] { mp::add_connect_outcome(mp::connect_outcome::refused); },
         {},
         action::open,
         -1,
         link_failure::no_connection},
        {"no answer",
         [] { mp::add_connect_outcome(mp::connect_outcome::no_answer); },
         {},
         action::open,
         -1,
         link_failure::no_connection},
        {"header not sent",
         [] { mp::fail_send_call(1); },
         {},
         action::send_short,
         -1,
         link_failure::send_header},
        {"data not sent",
         [] { mp::fail_send_call(2); },
         {},
         action::send_long,
         -1,
         link_failure::send_data},
        {"no reply", nothing, {silence}, action::read, -1, link_failure::read_timeout},
        {"closed before the reply", nothing, {closed}, action::read, -1, link_failure::closed},
        {"closed in the header",
         nothing,
         {bytes(whole.substr(0, 3)), closed},
         action::read,
         -1,
         link_failure::receive_header},
        {"closed in the data",
         nothing,
         {bytes(whole.substr(0, 30)), closed},
         action::read,
         -1,
         link_failure::receive_data},
        {"stalled in the header",
         nothing,
         {bytes(whole.substr(0, 3)), silence},
         action::read,
         -1,
         link_failure::reply_stalled},
        {"stalled in the data",
         nothing,
         {bytes(whole.substr(0, 30)), silence},
         action::stream,
         -1,
         link_failure::reply_stalled},
        {"reply larger than the buffer",
         nothing,
         {bytes(thousand)},
         action::read,
         0,
         link_failure::buffer_too_small},
        {"no room left in the buffer",
         nothing,
         {bytes(thousand.substr(0, 8 + 460)), bytes(thousand.substr(8 + 460))},
         action::read,
         -1,
         link_failure::buffer_needs_room},
        {"negative length",
         nothing,
         {bytes(header(0x81, 0xffffffffu))},
         action::stream,
         -1,
         link_failure::bad_header},
        {"header without the data flag",
         nothing,
         {bytes(header(0x01, 4) + "abcd")},
         action::stream,
         -1,
         link_failure::bad_header},
    };
    for (const scenario& each : cases) {
        SCOPED_TRACE(each.name);
        // Closed and reset for each case, so one case's socket or failure does not carry into the
        // next.
        link_disconnect();
        link_state = link_state_initial();
        // Headers checked as every record but the process's link checks them.
        link_state.strict_headers = 1;
        EXPECT_EQ(run(&link_state, each), each.status);
        // Every case, even the cut reply that succeeds, must have raised a notice on the process's
        // link.
        ASSERT_FALSE(mp::notices().empty());
        // Kept by value: the second run begins with mp::reset, and this notice is compared after
        // it.
        const mp::notice last = mp::notices().back();
        EXPECT_EQ(link_state.failure, each.failure);
        // Closed before the second run, which resets the platform.
        link_disconnect();

        // A record made afresh checks headers strictly, as the comment above says, and raises no
        // notice.
        link_record own;
        EXPECT_EQ(run(&own, each), each.status);
        EXPECT_TRUE(mp::notices().empty()) << "a record of one's own shows no notice";
        EXPECT_EQ(own.failure, each.failure);
        // The texts must match even where the table gives none and the text carries a value set
        // when the failure is raised.
        EXPECT_EQ(link_failure_text(&own), last.text);
        EXPECT_EQ(link_failure_caption(own.failure), last.caption);
        // Only failed reads are checked here; the cut reply returns 0 and leaves the record open.
        if (each.status != 0 && (each.last == action::read || each.last == action::stream)) {
            EXPECT_EQ(own.connected, 0) << "a failed read closes a record that does not reopen";
            EXPECT_EQ(mp::connections(), 1) << "and makes no new attempt";
        }
        link_disconnect(&own);
        // Both records are closed now, so no socket of this case may remain.
        EXPECT_EQ(mp::sockets_open(), 0);
    }
}

TEST_F(ConnectionTest, OperationsInTheWrongStateFailSilently) {
    link_record own;
    char buffer[64];
    int count = 0;
    // A fresh record is not open: send and read fail with not_open, and reconnect and disconnect
    // fail too, all without a notice.
    EXPECT_EQ(link_send(&own, "x", 1, 1), -1);
    EXPECT_EQ(own.failure, link_failure::not_open);
    EXPECT_EQ(link_read(&own, buffer, sizeof buffer, &count), -1);
    EXPECT_EQ(own.failure, link_failure::not_open);
    EXPECT_EQ(link_reconnect(&own), -1);
    EXPECT_EQ(link_disconnect(&own), -1);
    ASSERT_EQ(link_connect(&own, ADDRESS), 0);
    EXPECT_EQ(own.failure, link_failure::none);
    // A second connect fails with already_open and keeps the first address.
    EXPECT_EQ(link_connect(&own, "192.0.2.99"), -1);
    EXPECT_EQ(own.failure, link_failure::already_open);
    EXPECT_STREQ(own.server_address, ADDRESS) << "unchanged";
    // A null buffer is refused before any read, so the connection stays up.
    EXPECT_EQ(link_read(&own, nullptr, 64, &count), -1);
    EXPECT_EQ(own.failure, link_failure::bad_argument);
    EXPECT_EQ(own.connected, 1);
    // An empty caption marks a failure that raises no notice.
    EXPECT_STREQ(link_failure_caption(own.failure), "");
    link_disconnect(&own);
}

// Blocks the trace callback saw, counted by direction.
struct traced {
    int sent = 0;
    int received = 0;
};

// Matches the trace callback; only the direction flag is used, a nonzero sent counting an outgoing
// block.
void count_blocks(void* context, int sent, std::uint8_t, std::int32_t, const char*, int) {
    auto* seen = static_cast<traced*>(context);
    (sent != 0 ? seen->sent : seen->received) += 1;
}

// Two instruments at once, each on its own record with its own wait limit
// and trace; a failure on one leaves the other, and link_state, untouched.
TEST_F(ConnectionTest, RecordsAreIndependent) {
    // The first instrument answers with one block; the second stays silent, so its read must time
    // out.
    mp::add_instrument("192.0.2.1", mp::connect_outcome::accepted, {{bytes(block("FIRST"))}});
    mp::add_instrument("192.0.2.2", mp::connect_outcome::accepted, {{silence}});
    link_record first;
    link_record second;
    // The second record's own 0.5 s limit, which the simulated wait below must show as 500 ms.
    second.timeout_seconds = 0.5;
    traced first_seen;
    first.trace = count_blocks;
    first.trace_context = &first_seen;
    ASSERT_EQ(link_connect(&first, "192.0.2.1"), 0);
    ASSERT_EQ(link_connect(&second, "192.0.2.2"), 0);
    ASSERT_EQ(link_send(&first, "*idn?\n", 6, 1), 0);
    ASSERT_EQ(link_send(&second, "*opc?\n", 6, 1), 0);

    char buffer[64];
    int count = 0;
    // Read before the failing read, so only that read's wait is measured.
    const long long waited_before = mp::waited_milliseconds();
    EXPECT_EQ(link_read(&second, buffer, sizeof buffer, &count), -1);
    EXPECT_EQ(second.failure, link_failure::read_timeout);
    // For a read timeout the record's text is the command it last sent.
    EXPECT_STREQ(link_failure_text(&second), "*opc?\n");
    EXPECT_EQ(mp::waited_milliseconds() - waited_before, 500) << "the record's own limit";
    EXPECT_EQ(first.connected, 1);
    ASSERT_EQ(link_read(&first, buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)), "FIRST");
    EXPECT_EQ(first.failure, link_failure::none);
    // The first record sent one block, and its trace saw it.
    EXPECT_EQ(first_seen.sent, 1);

    // Each instrument received its own command, as one block, and nothing else.
    EXPECT_EQ(mp::sent_to("192.0.2.1"), block("*idn?\n"));
    EXPECT_EQ(mp::sent_to("192.0.2.2"), block("*opc?\n"));
    EXPECT_TRUE(mp::notices().empty());
    // Nothing here opened the process's link.
    EXPECT_EQ(link_state.connected, 0);
    link_disconnect(&first);
}

TEST_F(ConnectionTest, ShortBlocksGoOutInOneSendCall) {
    struct send_case {
        std::size_t length;
        int send_calls;
    };
    // With an 8-byte header, 4088 + 8 = 4096 bytes fit one send call and 4089 + 8 = 4097 take two;
    // an empty command is a header alone, still one call.
    const send_case cases[] = {
        {.length = 0, .send_calls = 1},    {.length = 6, .send_calls = 1},
        {.length = 4088, .send_calls = 1},  // with its header, 4 KiB
        {.length = 4089, .send_calls = 2}, {.length = 100000, .send_calls = 2},
    };
    for (const send_case& each : cases) {
        SCOPED_TRACE(each.length);
        // Reset for each length, so send_calls and sent count only this case.
        mp::reset();
        link_record own;
        ASSERT_EQ(link_connect(&own, ADDRESS), 0);
        const std::string command(each.length, 'q');
        ASSERT_EQ(link_send(&own, command.c_str(), static_cast<int>(command.size()), 1), 0);
        EXPECT_EQ(mp::send_calls(), each.send_calls);
        EXPECT_EQ(mp::sent(), block(command));
        link_disconnect(&own);
    }
}

// The clock that the scan is measured by: threads that wait at the same
// time take the time once, as on a real network.
TEST_F(ConnectionTest, ThreadsShareTheSimulatedClock) {
    // Every connect finds no answer and waits its full limit, 3000 ms in the numbers below.
    mp::set_default_outcome(mp::connect_outcome::no_answer);
    // Four threads start together: thread 0 connects three times in turn, the others once.
    mp::run_on_threads(4, [](int thread) {
        // Thread 0 waits three times, the others once.
        for (int i = 0; i < (thread == 0 ? 3 : 1); ++i) {
            link_record own;
            EXPECT_EQ(link_connect(&own, ADDRESS), -1);
        }
    });
    // The six waits of 3000 ms are each counted: 18000 ms.
    EXPECT_EQ(mp::waited_milliseconds(), 6 * 3000);
    // The clock moves only 9000 ms: the four first waits overlap and count once, then thread 0
    // waits alone twice more.
    EXPECT_EQ(mp::clock_milliseconds(), 3 * 3000);
    EXPECT_EQ(mp::sockets_open(), 0);
}

}  // namespace

namespace {

// Appends each streamed piece to the string given as context and returns 0, so the read goes on.
int keep_stream(void* context, const char* data, int length) {
    static_cast<std::string*>(context)->append(data, static_cast<std::size_t>(length));
    return 0;
}

// Both reads take a reply through one block loop: the same headers are
// checked, the same blocks traced. A record with strict headers (every
// record but the process's link) refuses a header that no instrument sends;
// the process's link takes a length of 0 or less as the reply's end, as it
// always has.
TEST_F(ConnectionTest, BothReadsShareOneBlockLoop) {
    // How a read ends for one setting of strict headers.
    enum class ends { ok, bad_header };
    struct row {
        const char* name;
        std::string header_and_data;
        ends strict;
        ends lenient;
        int lenient_count;  // bytes the whole-reply read keeps, leniently
    };
    // 0x80000000 is the most negative 32-bit length; strict records refuse it and the missing
    // flag, lenient ones end the reply there with the 3 bytes already read. A length of 0 ends the
    // reply in both modes.
    const row rows[] = {
        {"a good block", block("abc"), ends::ok, ends::ok, 3},
        {"no data flag", header(0x01, 3) + "abc", ends::bad_header, ends::ok, 3},
        {"negative length after a block", block("abc", false) + header(0x81, 0x80000000u),
         ends::bad_header, ends::ok, 3},
        {"length 0 after a block", block("abc", false) + header(0x81, 0), ends::ok, ends::ok, 3},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.name);
        for (const bool strict : {true, false}) {
            for (const bool streaming : {true, false}) {
                mp::reset();
                // Silence follows each reply, so a read that waited for more than the row gives
                // would time out and fail.
                mp::add_connection({bytes(each.header_and_data), silence});
                link_record link;
                // Each row runs four ways: strict or lenient, streaming or whole.
                link.strict_headers = strict ? 1 : 0;
                traced seen;
                link.trace = count_blocks;
                link.trace_context = &seen;
                ASSERT_EQ(link_connect(&link, ADDRESS), 0);
                int status = 0;
                std::string streamed;
                char buffer[512];
                int count = 0;
                if (streaming) {
                    status = link_read_stream(&link, buffer, sizeof buffer, keep_stream, &streamed);
                } else {
                    status = link_read(&link, buffer, sizeof buffer, &count);
                }
                const ends expected = strict ? each.strict : each.lenient;
                EXPECT_EQ(status, expected == ends::ok ? 0 : -1) << strict << streaming;
                if (expected == ends::bad_header) {
                    EXPECT_EQ(link.failure, link_failure::bad_header);
                } else if (!streaming) {
                    EXPECT_EQ(count, each.lenient_count);
                } else {
                    EXPECT_EQ(streamed, "abc");
                }
                if (expected == ends::ok) {
                    // Both reads pass blocks to the trace, so at least one received block is seen.
                    EXPECT_GE(seen.received, 1) << "traced by either read";
                }
                link_disconnect(&link);
            }
        }
    }
}

}  // namespace
