// The simulated instrument: its commands, its framing, its server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/instrument.h"
#include "sim/server.h"
#include "sim/simulator.h"
#include "testkit/client.h"
#include "testkit/loopback.h"
#include "testkit/scripted.h"
#include "wire/wire.h"

using testkit::test_address;

namespace {

using testkit::block;

std::string waveform(std::uint64_t points) {
    std::string bytes;
    for (std::uint64_t i = 0; i < points; ++i) {
        bytes += static_cast<char>(sim::waveform_sample(i));
    }
    return bytes;
}

std::string whole(const sim::reply_body& body) {
    std::string bytes(body.size(), '\0');
    body.copy(0, bytes.size(), bytes.data());
    return bytes;
}

// A message to the instrument and its reply (none for a command, or for a
// query it does not know).
struct exchange {
    const char* message;
    std::optional<std::string> reply;
};
const std::optional<std::string> none;

void expect_exchanges(sim::instrument& scope, const std::vector<exchange>& exchanges) {
    for (const exchange& each : exchanges) {
        SCOPED_TRACE(each.message);
        const auto reply = scope.handle(each.message);
        ASSERT_EQ(reply.has_value(), each.reply.has_value());
        if (reply) {
            EXPECT_EQ(whole(*reply), *each.reply);
        }
    }
}

// --- commands ---------------------------------------------------------------

TEST(InstrumentTest, AnswersItsCommandsInOrder) {
    sim::instrument_settings settings;
    settings.identity = "MAKER,MODEL,SERIAL,FIRMWARE";
    settings.points = 5;
    sim::instrument scope(settings);
    const std::vector<exchange> exchanges = {
        {"*IDN?", "MAKER,MODEL,SERIAL,FIRMWARE\n"},
        {"*idn?\n", "MAKER,MODEL,SERIAL,FIRMWARE\n"},
        {"  *Idn?\r\n", "MAKER,MODEL,SERIAL,FIRMWARE\n"},
        {"*OPC?", "1\n"},
        {"*ESR?", "0\n"},
        {"SYST:ERR?", "0,\"No error\"\n"},
        {"BOGUS", none},   // unknown command: queued error, no reply
        {"BOGUS?", none},  // unknown query: the same, and the client's wait runs out
        {"*ESR?", "32\n"},
        {"*ESR?", "0\n"},  // reading the register clears it
        {"syst:err?\n", "-113,\"Undefined header\"\n"},
        {"SYSTEM:ERROR?", "-113,\"Undefined header\"\n"},
        {"SYST:ERR?", "0,\"No error\"\n"},
        {"FOO", none},
        {"*CLS", none},
        {"SYST:ERR?", "0,\"No error\"\n"},
        {"*RST", none},
        {"wav:data?", "#15" + waveform(5) + "\n"},
    };
    expect_exchanges(scope, exchanges);
}

// The status byte and the standard event status register with the common
// commands that read and set them.
TEST(InstrumentTest, StatusRegisters) {
    sim::instrument scope({});
    const std::vector<exchange> exchanges = {
        {"*STB?", "0\n"},
        {"*TST?", "0\n"},
        {"*WAI", none},
        {"*OPC", none},
        {"*ESR?", "1\n"},  // operation complete
        {"*ESE 36", none},
        {"*ese?", "36\n"},
        {"*SRE 255", none},
        {"*SRE?", "191\n"},  // the request for service is no condition to ask for
        {"BOGUS", none},
        {"*STB?", "100\n"},  // error available, event summary, service request
        {"*ESE 300", none},  // out of range: an error, the register kept
        {"*ESE abc", none},
        {"*ESE?", "36\n"},
        {"SYST:ERR?", "-113,\"Undefined header\"\n"},
        {"SYST:ERR?", "-222,\"Data out of range\"\n"},
        {"SYST:ERR?", "-104,\"Data type error\"\n"},
        {"*ESR?", "48\n"},  // the command errors and the execution error
        {"*STB?", "0\n"},
        {"*ESE 0", none},
        {"*SRE 0", none},
        {"*RST", none},  // the registers stay as they are
        {"*SRE?", "0\n"},
    };
    expect_exchanges(scope, exchanges);
}

TEST(InstrumentTest, ErrorQueueOverflowIsReported) {
    sim::instrument scope({});
    for (int i = 0; i < 30; ++i) {
        scope.handle("NOPE");
    }
    std::vector<std::string> popped;
    for (;;) {
        const std::string error = whole(*scope.handle("SYST:ERR?"));
        if (error.rfind("0,", 0) == 0) {
            break;
        }
        popped.push_back(error);
    }
    ASSERT_EQ(popped.size(), 20u);
    EXPECT_EQ(popped.front(), "-113,\"Undefined header\"\n");
    EXPECT_EQ(popped.back(), "-350,\"Queue overflow\"\n");
}

TEST(InstrumentTest, WaveformBlockCopiesAlikeFromAnyOffset) {
    sim::instrument_settings settings;
    settings.points = 1234;
    const auto body = *sim::instrument(settings).handle("WAV:DATA?");
    const std::string expected = "#41234" + waveform(1234) + "\n";
    ASSERT_EQ(whole(body), expected);
    for (const std::size_t piece : {1u, 7u, 249u, 250u, 251u, 1000u}) {
        std::string pieced;
        for (std::uint64_t at = 0; at < body.size(); at += piece) {
            std::string chunk(std::min<std::uint64_t>(piece, body.size() - at), '\0');
            body.copy(at, chunk.size(), chunk.data());
            pieced += chunk;
        }
        EXPECT_EQ(pieced, expected) << "in pieces of " << piece;
    }
}

TEST(FaultTest, ParsesEachFormAndTurnsAwayBadOnes) {
    std::string error;
    EXPECT_EQ(sim::parse_fault("silent", &error)->kind, sim::fault_kind::silent);
    EXPECT_EQ(sim::parse_fault("slow=0.25", &error)->seconds, 0.25);
    EXPECT_EQ(sim::parse_fault("blocks=16", &error)->block_bytes, 16u);
    EXPECT_EQ(sim::parse_fault("close-data", &error)->kind, sim::fault_kind::close_data);
    for (const char* bad : {"", "loud", "slow", "slow=", "slow=-1", "slow=x", "slow=nan",
                            "blocks=0", "blocks=2000000", "blocks=1.5", "silent=1"}) {
        SCOPED_TRACE(bad);
        error.clear();
        EXPECT_FALSE(sim::parse_fault(bad, &error).has_value());
        EXPECT_FALSE(error.empty());
    }
}

// --- framing ----------------------------------------------------------------

TEST(FrameParserTest, TakesStreamsApartWhereverTheyAreCut) {
    struct stream_case {
        const char* name;
        std::string stream;
        std::vector<std::string> messages;
        wire::decoder::status status;
    };
    const stream_case cases[] = {
        {"one block", block("*IDN?\n", true), {"*IDN?\n"}, wire::decoder::status::ok},
        {"message in three blocks",
         block("*ID", false) + block("", false) + block("N?", true),
         {"*IDN?"},
         wire::decoder::status::ok},
        {"two messages back to back",
         block("A", true) + block("BC", true),
         {"A", "BC"},
         wire::decoder::status::ok},
        {"empty message", block("", true), {""}, wire::decoder::status::ok},
        {"header without the data flag",
         block("A", true) + block("B", true, -1, 0x01),
         {"A"},
         wire::decoder::status::no_data_flag},
        {"length of 0x7fffffff",
         block("", true, 0x7fffffff, 0),
         {},
         wire::decoder::status::too_long},
        {"length of 0xffffffff",
         block("", true, 0xffffffffLL, 0),
         {},
         wire::decoder::status::too_long},
        {"blocks adding up past 1 MiB",
         block(std::string(600000, 'x'), false) + block(std::string(600000, 'y'), true),
         {},
         wire::decoder::status::too_long},
    };
    for (const stream_case& each : cases) {
        SCOPED_TRACE(each.name);
        // Whole, then cut in two at every point (for the short streams).
        const std::size_t cuts = each.stream.size() < 64 ? each.stream.size() : 1;
        for (std::size_t cut = 0; cut <= cuts; ++cut) {
            const std::size_t at = cut == cuts ? each.stream.size() : cut;
            wire::decoder parser(sim::MOST_MESSAGE_BYTES);
            std::vector<std::string> messages;
            auto status = parser.feed(each.stream.data(), at, messages);
            if (status == wire::decoder::status::ok) {
                status = parser.feed(each.stream.data() + at, each.stream.size() - at, messages);
            }
            EXPECT_EQ(messages, each.messages) << "cut at " << at;
            EXPECT_EQ(status, each.status) << "cut at " << at;
        }
    }
}

// --- the server -------------------------------------------------------------

// An in-process simulator whose log lines the test can read.
class SimServerTest : public ::testing::Test {
protected:
    void start(const sim::instrument_settings& settings = {}, const sim::fault& shape = {}) {
        sim::server_options options;
        options.address = test_address();
        options.make_session = [settings, shape] {
            return sim::make_simulator_session(settings, shape);
        };
        options.log = [this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.emplace_back(line);
        };
        std::string error;
        server_ = sim::server::start(options, &error);
        ASSERT_TRUE(server_) << error;
    }
    std::string log_text() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string joined;
        for (const std::string& line : log_) {
            joined += line + "\n";
        }
        return joined;
    }
    // The server logs a moment after the client goes: wait up to 3 s.
    bool logged(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (log_text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void expect_still_serving() {
        testkit::raw_client other(test_address());
        ASSERT_TRUE(other.send_message("*IDN?"));
        EXPECT_EQ(other.read_reply_data(), std::string(sim::DEFAULT_IDENTITY) + "\n");
    }

    std::mutex mutex_;
    std::vector<std::string> log_;
    std::unique_ptr<sim::server> server_;
};

TEST_F(SimServerTest, RepliesInBlocksMarkedAsTheWireWants) {
    sim::instrument_settings settings;
    settings.points = 200000;
    start(settings);
    testkit::raw_client client(test_address());
    ASSERT_TRUE(client.send_raw(block("WAV:", false) + block("DATA?\n", true)));
    const auto blocks = client.read_reply();
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 4u);  // 200,009 bytes in blocks of 64 KiB
    std::string joined;
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        const testkit::received_block& each = (*blocks)[i];
        EXPECT_EQ(each.flags, i + 1 == blocks->size() ? 0x81 : 0x80);
        EXPECT_EQ(each.mark, 1);
        EXPECT_EQ(each.reserved[0], 0);
        EXPECT_EQ(each.reserved[1], 0);
        EXPECT_LE(each.data.size(), sim::DEFAULT_BLOCK_BYTES);
        joined += each.data;
    }
    EXPECT_EQ(joined, "#6200000" + waveform(200000) + "\n");
}

TEST_F(SimServerTest, BadClientsAreClosedAndOthersStillServed) {
    struct bad_case {
        const char* name;
        std::string bytes;
        bool closes;
        const char* logged;
    };
    const bad_case cases[] = {
        {"header without the data flag", block("*IDN?", true, -1, 0x01), true,
         "block header without the data flag"},
        {"length of 0x7fffffff", block("", true, 0x7fffffff, 0), true, "message longer than 1 MiB"},
        {"length of -1", block("", true, 0xffffffffLL, 0), true, "message longer than 1 MiB"},
        {"leaves in the middle of a message", block("*IDN?", false) + "\x81\x01", false,
         "left in the middle of a message"},
    };
    start();
    for (const bad_case& each : cases) {
        SCOPED_TRACE(each.name);
        {
            testkit::raw_client bad(test_address());
            ASSERT_TRUE(bad.send_raw(each.bytes));
            if (each.closes) {
                EXPECT_TRUE(bad.closed_by_peer());
            }
        }
        expect_still_serving();
        EXPECT_TRUE(logged(each.logged)) << log_text();
    }
}

TEST_F(SimServerTest, ServesAHundredClientsAtOnce) {
    start();
    std::vector<std::unique_ptr<testkit::raw_client>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<testkit::raw_client>(test_address()));
        ASSERT_TRUE(clients.back()->send_message(i % 2 == 0 ? "*IDN?" : "*OPC?"));
    }
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->send_message("SYST:ERR?"));
    }
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        testkit::raw_client& client = *clients[static_cast<std::size_t>(i)];
        EXPECT_EQ(client.read_reply_data(),
                  i % 2 == 0 ? std::string(sim::DEFAULT_IDENTITY) + "\n" : "1\n");
        EXPECT_EQ(client.read_reply_data(), "0,\"No error\"\n");
    }
    EXPECT_EQ(server_->open_connections(), 100);
}

// The error queue and the status registers are the instrument's, as a real
// one's: a client that reconnects after a timeout can still ask what went
// wrong.
TEST_F(SimServerTest, ConnectionsShareOneInstrument) {
    start();
    {
        testkit::raw_client first(test_address());
        ASSERT_TRUE(first.send_message("BOGUS"));
        ASSERT_TRUE(first.send_message("*ESE 32"));
        ASSERT_TRUE(first.send_message("*OPC?"));
        EXPECT_EQ(first.read_reply_data(), "1\n");
    }
    testkit::raw_client second(test_address());
    ASSERT_TRUE(second.send_message("*STB?"));
    EXPECT_EQ(second.read_reply_data(), "36\n") << "an error waiting, an enabled event";
    ASSERT_TRUE(second.send_message("SYST:ERR?"));
    EXPECT_EQ(second.read_reply_data(), "-113,\"Undefined header\"\n");
    ASSERT_TRUE(second.send_message("*ESE?"));
    EXPECT_EQ(second.read_reply_data(), "32\n");
}

}  // namespace
