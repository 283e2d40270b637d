// The interactive console, on a pseudo-terminal as a user types at it, and
// with its input from a pipe; replies from scripted instruments and the
// simulator on loopback, history in a folder of the test's own.
#include "interactive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "display.h"
#include "sim/instrument.h"
#include "testkit/loopback.h"
#include "testkit/process.h"
#include "testkit/scratch.h"
#include "testkit/scripted.h"
#include "testkit/simulator_process.h"
#include "testkit/terminal.h"

using testkit::test_address;

namespace {

// --- What the console shows and completes ------------------------------------

TEST(ReplySummaryTest, TextShownBinaryAndBlocksSummarised) {
    struct row {
        std::string reply;
        std::string summary;  // empty: shown as it is
    };
    const row rows[] = {
        {"ZELQUIP,SCOPE,1,0.1\n", ""},
        {"", ""},
        {"tab\tand\r\n", ""},
        {"grüße, 測定\n", ""},
        {"#15hello\n", "(an IEEE 488.2 block of 5 data bytes in a reply of 9: "},
        {"#0" + std::string(3000, 'x') + "\n", "(an IEEE 488.2 block of 3,000 data bytes"},
        {"#3010abc\x01\x02\x03\x04\x05\x06\x07\n", "(an IEEE 488.2 block of 10 data bytes"},
        // Cut short or not a block: judged as bytes.
        {"#9123", ""},
        {"#3010abc\x01", "(a binary reply of 9 bytes: .save FILE keeps it)"},
        {std::string("ab\0cd", 5), "(a binary reply of 5 bytes"},
        {"\x1b]0;title\x07", "(a binary reply of 10 bytes"},
        // A carriage return that ends no line would write over the line.
        {"GOOD,SCOPE\rEVIL,FORGED\n", "(a binary reply of 23 bytes"},
        {"GOOD,SCOPE\r", "(a binary reply of 11 bytes"},
        // A bidirectional override would turn the line around.
        {"abc\xe2\x80\xae"
         "cba\n",
         "(a binary reply of 10 bytes"},
        {"caf\xe9\n", "(a binary reply of 5 bytes"},
        {"\xc2\x9b"
         "31m",
         "(a binary reply of 5 bytes"},
    };
    for (const row& each : rows) {
        const auto summary = interactive::reply_summary(each.reply);
        if (each.summary.empty()) {
            EXPECT_FALSE(summary.has_value()) << each.reply;
        } else {
            ASSERT_TRUE(summary.has_value()) << each.reply;
            EXPECT_EQ(summary->rfind(each.summary, 0), 0u) << *summary;
        }
    }
}

TEST(CompletionTest, LocalAndCommonCommandsCaseAside) {
    using list = std::vector<std::string>;
    EXPECT_EQ(interactive::completions("*id"), list{"*IDN?"});
    EXPECT_EQ(interactive::completions("*IDN"), list{"*IDN?"});
    EXPECT_EQ(interactive::completions("syst"), list{"SYST:ERR?"});
    EXPECT_EQ(interactive::completions(".sa"), (list{".save", ".samples"}));
    EXPECT_EQ(interactive::completions(".pl"), list{".plot"});
    EXPECT_EQ(interactive::completions(".r"), (list{".record", ".reconnect"}));
    EXPECT_EQ(interactive::completions("*op"), (list{"*OPC", "*OPC?", "*OPT?"}));
    EXPECT_EQ(interactive::completions(".e"), (list{".exit", ".errors"}));
    EXPECT_TRUE(interactive::completions("WAV:").empty());
}

// --- At a terminal -----------------------------------------------------------

class InteractiveTerminalTest : public ::testing::Test {
protected:
    testkit::terminal_process start(std::vector<std::string> options) {
        std::vector<std::string> command = {ZELQUIP_BINARY, "-i"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(address_);
        return testkit::terminal_process(
            command, {"XDG_STATE_HOME=" + state_.path().string(), "TERM=xterm", "LC_ALL=C.UTF-8"});
    }

    std::string prompt() const { return address_ + "> "; }

    // Waits for the prompt and for the line editor to take the keys.
    bool at_prompt(testkit::terminal_process& session) const {
        return session.wait_for(prompt()) && session.wait_until_editing();
    }

    const std::string address_ = test_address();
    testkit::scratch_directory state_;
};

TEST_F(InteractiveTerminalTest, QueryCommandAndBlankLine) {
    testkit::scripted_instrument instrument(
        address_, {testkit::reply("MAKER,MODEL,1,2\n"), {}, testkit::reply("1\n")});
    auto session = start({});
    ASSERT_TRUE(at_prompt(session)) << session.shown();
    session.type("*IDN?\r");
    EXPECT_TRUE(
        (session.wait_for("MAKER,MODEL,1,2\r\n" + prompt()) && session.wait_until_editing()))
        << session.shown();
    session.type("*RST\r");
    ASSERT_TRUE(at_prompt(session));
    session.type("   \r");
    ASSERT_TRUE(at_prompt(session));
    session.type("*OPC?\r");
    EXPECT_TRUE((session.wait_for("1\r\n" + prompt()) && session.wait_until_editing()))
        << session.shown();
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_EQ(instrument.messages(), (std::vector<std::string>{"*IDN?\n", "*RST\n", "*OPC?\n"}));
}

TEST_F(InteractiveTerminalTest, PlotAndSamplesOfTheLastBlock) {
    // Seven int16be samples, a step from 0 to 1000: 14 bytes, no whole
    // number of float64 samples.
    std::string data;
    for (const int value : {0, 0, 0, 1000, 1000, 1000, 1000}) {
        data += static_cast<char>(value >> 8);
        data += static_cast<char>(value & 0xFF);
    }
    testkit::scripted_instrument instrument(address_, {testkit::reply("#214" + data + "\n")});
    auto session = start({});
    ASSERT_TRUE(at_prompt(session));
    // Enters `line` and waits for each of `shown` in turn, then the prompt.
    const auto enter = [&](const std::string& line, std::vector<std::string> shown) {
        session.type(line + "\r");
        for (const std::string& each : shown) {
            EXPECT_TRUE(session.wait_for(each)) << each << " in\n" << session.shown();
        }
        ASSERT_TRUE(at_prompt(session)) << session.shown();
    };
    enter(".plot", {".plot: there is no reply to read"});
    enter("WAV:DATA?", {".plot [TYPE] draws it"});
    // In the terminal's 80 columns, the range and the count beside it.
    enter(".plot int16be", {address_ + "  WAV:DATA?\r\n1000 \u2502", "   0 \u2502",
                            "7 samples, sample 0 to 6, values 0 to 1000"});
    enter(".plot float64", {"is no whole number of float64 samples"});
    const std::string svg = state_.path().string() + "/wave.svg";
    const std::string csv = state_.path().string() + "/wave.csv";
    const std::string plain_svg = state_.path().string() + "/plain.svg";
    enter(".plot int16be " + svg, {"drew 7 samples in"});
    // A file alone: the type last given.
    enter(".plot " + plain_svg, {"drew 7 samples in"});
    enter(".samples int16be " + csv, {"wrote the samples to"});
    // A file that cannot be written is said to be at fault, not the reply.
    enter(".samples int16be /dev/full", {".samples: cannot write /dev/full"});
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_EQ(testkit::read_file(csv),
              "index,value\n0,0\n1,0\n2,0\n3,1000\n4,1000\n5,1000\n6,1000\n");
    EXPECT_NE(testkit::read_file(svg).find("<polyline id=\"trace\""), std::string::npos);
    EXPECT_EQ(testkit::read_file(plain_svg), testkit::read_file(svg));
    EXPECT_EQ(session.shown().find("the last cannot write"), std::string::npos);
}

TEST_F(InteractiveTerminalTest, RecordsWhatIsSentAndReceived) {
    testkit::simulator_process simulator(address_, {"--points", "100"});
    const std::string record = state_.path().string() + "/bench.toml";
    auto session = start({});
    ASSERT_TRUE(at_prompt(session));
    const auto enter = [&](const std::string& line, const std::string& shown) {
        session.type(line + "\r");
        EXPECT_TRUE(session.wait_for(shown)) << shown << " in\n" << session.shown();
        ASSERT_TRUE(at_prompt(session)) << session.shown();
    };
    enter("*OPC?", "1");  // before the recording: not in it
    // A place that cannot be written is refused at once, not at the end.
    enter(".record " + state_.path().string() + "/missing/r.toml", ".record: cannot write");
    enter(".record " + state_.path().string() + "/first.toml", "recording to");
    // While recording, another place takes it over, what was recorded too.
    enter(".record " + record, "instead of");
    enter("*IDN?", std::string(sim::DEFAULT_IDENTITY));
    enter("*CLS", "");
    enter("WAV:DATA?", "an IEEE 488.2 block of 100 data bytes");
    enter(".record off", "recorded the session in");
    enter(".record off", ".record off: nothing is being recorded");
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    const std::string file = testkit::read_file(record);
    EXPECT_NE(file.find("identity = \"" + std::string(sim::DEFAULT_IDENTITY) + "\""),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("command = \"*CLS\""), std::string::npos) << file;
    EXPECT_NE(file.find("query = \"WAV:DATA?\"\nreply_file = \"bench.wav-data.bin\""),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("*OPC?"), std::string::npos) << file;
    EXPECT_EQ(testkit::read_file(state_.path().string() + "/bench.wav-data.bin").size(),
              std::string("#3100").size() + 100 + 1);
    // Nothing else but the history's folder: no first.toml, no spool left behind.
    std::vector<std::string> names;
    for (const auto& each : std::filesystem::directory_iterator(state_.path())) {
        names.push_back(each.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bench.toml", "bench.wav-data.bin", "zelquip"}));
}

TEST_F(InteractiveTerminalTest, BlockReplySummarisedAndSavedByteExact) {
    const std::string data("\x00\x1b[2J\xff\x01\x02\x03\x04\x05", 10);
    const std::string reply = "#210" + data + "\n";
    testkit::scripted_instrument instrument(address_, {testkit::reply(reply)});
    auto session = start({});
    ASSERT_TRUE(at_prompt(session));
    session.type("WAV:DATA?\r");
    EXPECT_TRUE(session.wait_for("(an IEEE 488.2 block of 10 data bytes in a reply of 15: "))
        << session.shown();
    EXPECT_EQ(session.shown().find("\x1b[2J"), std::string::npos) << "never dumped";
    session.type(".save " + state_.path().string() + "/whole.bin\r");
    ASSERT_TRUE(session.wait_for("saved 15 bytes"));
    session.type(".save --block " + state_.path().string() + "/data.bin\r");
    ASSERT_TRUE(session.wait_for("saved 10 bytes"));
    ASSERT_TRUE(at_prompt(session));
    session.type(".quit\r");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_EQ(testkit::read_file(state_.path().string() + "/whole.bin"), reply);
    EXPECT_EQ(testkit::read_file(state_.path().string() + "/data.bin"), data);
}

TEST_F(InteractiveTerminalTest, HistoryKeptAcrossRunsOnceForRepeats) {
    testkit::scripted_instrument instrument(
        address_, {testkit::reply("A\n"), testkit::reply("B\n"), testkit::reply("C\n"),
                   testkit::reply("D\n")});
    {
        auto first = start({});
        ASSERT_TRUE(at_prompt(first));
        for (const char* line : {"*IDN?", "*IDN?", "*OPC?"}) {
            first.type(std::string(line) + "\r");
            ASSERT_TRUE(at_prompt(first)) << first.shown();
        }
        first.type("\x04");
        EXPECT_EQ(first.finish(), 0) << first.shown();
    }
    const std::string history = testkit::read_file(state_.path().string() + "/zelquip/history");
    EXPECT_EQ(history.find("*IDN?"), history.rfind("*IDN?")) << "repeats kept once:\n" << history;
    EXPECT_NE(history.find("*OPC?"), std::string::npos) << history;

    auto second = start({});
    ASSERT_TRUE(at_prompt(second));
    // Up twice: the query before the last one.
    second.type("\x1b[A\x1b[A\r");
    ASSERT_TRUE((second.wait_for("A\r\n" + prompt()) && second.wait_until_editing()));
    second.type("\x04");
    EXPECT_EQ(second.finish(), 0) << second.shown();
    const std::vector<std::string> messages = instrument.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "*IDN?\n");
}

// The history is replaced whole as -o replaces its file: private to the
// user when it is new, nothing left beside it, and a symbolic link to it
// stays a link to the file that holds it.
TEST_F(InteractiveTerminalTest, HistoryIsPrivateAndFollowsItsLink) {
    namespace fs = std::filesystem;
    testkit::scripted_instrument instrument(address_, {testkit::reply("1\n")});
    const fs::path folder = state_.path() / "zelquip";
    const auto type_and_end = [this](const std::string& line) {
        auto session = start({});
        ASSERT_TRUE(at_prompt(session));
        session.type(line + "\r");
        ASSERT_TRUE(at_prompt(session)) << session.shown();
        session.type("\x04");
        EXPECT_EQ(session.finish(), 0) << session.shown();
    };
    type_and_end("*OPC?");
    EXPECT_EQ(fs::status(folder / "history").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
        << "only the history in " << folder;

    const fs::path kept = state_.path() / "kept-history";
    fs::rename(folder / "history", kept);
    fs::create_symlink(kept, folder / "history");
    type_and_end("*RST");
    EXPECT_TRUE(fs::is_symlink(folder / "history"));
    const std::string history = testkit::read_file(kept.string());
    for (const char* line : {"*OPC?", "*RST"}) {
        EXPECT_NE(history.find(line), std::string::npos) << line << " in\n" << history;
    }
}

// Sessions at once take turns at the history: while another holds the lock
// on its folder, a session does not read, add to and replace the file.
TEST_F(InteractiveTerminalTest, HistoryIsWrittenUnderTheFoldersLock) {
    namespace fs = std::filesystem;
    testkit::scripted_instrument instrument(address_, {testkit::reply("1\n")});
    const fs::path folder = state_.path() / "zelquip";
    fs::create_directories(folder);
    const int held = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    auto session = start({});
    ASSERT_TRUE(at_prompt(session));
    session.type("*OPC?\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(folder / "history")) << "written while another held the lock";
    close(held);
    ASSERT_TRUE(at_prompt(session)) << session.shown();
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_NE(testkit::read_file((folder / "history").string()).find("*OPC?"), std::string::npos);
}

TEST_F(InteractiveTerminalTest, AFileThatIsNoHistoryIsLeftAlone) {
    namespace fs = std::filesystem;
    testkit::scripted_instrument instrument(address_, {testkit::reply("1\n")});
    const fs::path folder = state_.path() / "zelquip";
    fs::create_directories(folder);
    std::ofstream(folder / "history") << "notes of my own\n";
    auto session = start({});
    ASSERT_TRUE(at_prompt(session));
    EXPECT_NE(session.shown().find("is not a history file"), std::string::npos) << session.shown();
    session.type("*OPC?\r");
    ASSERT_TRUE(at_prompt(session)) << session.shown();
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_EQ(testkit::read_file((folder / "history").string()), "notes of my own\n");
}

// A line longer than any command (left by hand, or by an older version)
// would make every command load and write it again: it is taken out.
TEST_F(InteractiveTerminalTest, AHistoryLineLongerThanAnyCommandIsDropped) {
    namespace fs = std::filesystem;
    testkit::scripted_instrument instrument(address_, {testkit::reply("1\n")});
    const fs::path folder = state_.path() / "zelquip";
    fs::create_directories(folder);
    std::ofstream(folder / "history") << "_HiStOrY_V2_\n*RST\n"
                                      << std::string(5 << 20, 'x') << "\n*OPC?\n";
    auto session = start({});
    ASSERT_TRUE(at_prompt(session)) << session.shown();
    EXPECT_LT(fs::file_size(folder / "history"), 100u);
    // Up once: the last line the file held.
    session.type("\x1b[A\r");
    EXPECT_TRUE((session.wait_for("1\r\n" + prompt()) && session.wait_until_editing()))
        << session.shown();
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_EQ(instrument.messages(), std::vector<std::string>{"*OPC?\n"}) << session.shown();
    const std::string history = testkit::read_file((folder / "history").string());
    EXPECT_EQ(history.rfind("_HiStOrY_V2_\n", 0), 0u) << history;
    EXPECT_NE(history.find("*RST"), std::string::npos) << history;
}

TEST_F(InteractiveTerminalTest, SessionsAtOnceKeepEachOthersHistory) {
    testkit::scripted_instrument instrument(address_, {testkit::reply("1\n")});
    auto first = start({});
    auto second = start({});
    ASSERT_TRUE(at_prompt(first));
    ASSERT_TRUE(at_prompt(second));
    for (auto [session, line] :
         {std::pair{&first, "*OPC?"}, std::pair{&second, "*RST"}, std::pair{&first, "*CLS"}}) {
        session->type(std::string(line) + "\r");
        ASSERT_TRUE(at_prompt(*session)) << session->shown();
    }
    first.type("\x04");
    second.type("\x04");
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
    const std::string history = testkit::read_file(state_.path().string() + "/zelquip/history");
    for (const char* line : {"*OPC?", "*RST", "*CLS"}) {
        EXPECT_NE(history.find(line), std::string::npos) << line << " in\n" << history;
    }
}

TEST_F(InteractiveTerminalTest, TabCompletesCaseAside) {
    testkit::scripted_instrument instrument(address_, {testkit::reply("ME\n")});
    auto session = start({});
    ASSERT_TRUE(at_prompt(session));
    session.type("*id\t\r");
    EXPECT_TRUE((session.wait_for("ME\r\n" + prompt()) && session.wait_until_editing()))
        << session.shown();
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_EQ(instrument.messages(), std::vector<std::string>{"*IDN?\n"});
}

TEST_F(InteractiveTerminalTest, CtrlCGivesUpAStalledReply) {
    // Each connection: the first query answered, the second never.
    testkit::scripted_instrument instrument(
        address_, {testkit::reply("FIRST\n"), testkit::script{{}, testkit::then::hold}});
    auto session = start({"-t", "60"});
    ASSERT_TRUE(at_prompt(session));
    session.type("*IDN?\r");
    ASSERT_TRUE((session.wait_for("FIRST\r\n" + prompt()) && session.wait_until_editing()));
    session.type("*OPC?\r");
    while (instrument.messages().size() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    session.type("\x03");
    // Back long before the 60 s wait would end.
    EXPECT_TRUE(session.wait_for("reply given up; the connection is opened again", 5))
        << session.shown();
    ASSERT_TRUE(at_prompt(session));
    EXPECT_EQ(instrument.wait_for_connections(2), 2);
    session.type("*IDN?\r");
    EXPECT_TRUE((session.wait_for("FIRST\r\n" + prompt()) && session.wait_until_editing()))
        << session.shown();
    // Ctrl-C at the prompt gives up the line typed, and the next prompt
    // starts a line of its own.
    session.type("*RST");
    ASSERT_TRUE(session.wait_for("*RST"));
    session.type("\x03");
    ASSERT_TRUE(session.wait_for("\r\n" + prompt())) << session.shown();
    ASSERT_TRUE(session.wait_until_editing());
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_EQ(instrument.messages().back(), "*IDN?\n");
}

TEST_F(InteractiveTerminalTest, StoppedAndContinuedTheLineIsStillEdited) {
    testkit::scripted_instrument instrument(address_, {testkit::reply("MAKER,MODEL,1,2\n")});
    auto session = start({});
    ASSERT_TRUE(at_prompt(session));
    session.type("IDN?");
    ASSERT_TRUE(session.wait_for("IDN?"));
    session.stop_and_continue();
    // The editor takes the terminal back and draws the line again; then
    // Ctrl-A goes to the line's start, as an editing key, not a byte.
    EXPECT_TRUE(session.wait_for(prompt() + "IDN?", 5)) << session.shown();
    ASSERT_TRUE(session.wait_until_editing(5));
    session.type("\x01*\r");
    EXPECT_TRUE(
        (session.wait_for("MAKER,MODEL,1,2\r\n" + prompt()) && session.wait_until_editing()))
        << session.shown();
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_EQ(instrument.messages(), std::vector<std::string>{"*IDN?\n"});
}

// A request to terminate or a hang-up ends the session and says so, on a
// line of its own, never as if the instrument had failed.
TEST_F(InteractiveTerminalTest, EndedBySignalSaysSo) {
    struct row {
        int signal_number;
        int exit_status;
        const char* said;
        bool during_reply;  // else at the prompt, with a line half typed
    };
    const row rows[] = {
        {SIGTERM, 143, "zelquip: session ended by a request to terminate", true},
        {SIGTERM, 143, "zelquip: session ended by a request to terminate", false},
        {SIGHUP, 129, "zelquip: session ended by the terminal hanging up", true},
        {SIGHUP, 129, "zelquip: session ended by the terminal hanging up", false},
    };
    testkit::scripted_instrument instrument(address_, {testkit::script{{}, testkit::then::hold}});
    for (const row& each : rows) {
        auto session = start({"-t", "60"});
        ASSERT_TRUE(at_prompt(session));
        session.type(each.during_reply ? "*IDN?\r" : "*ID");
        ASSERT_TRUE(session.wait_for(each.during_reply ? "*IDN?\r\n" : "*ID"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        session.send_signal(each.signal_number);
        EXPECT_TRUE(session.wait_for(std::string(each.during_reply ? "" : "\r\n") + each.said, 5))
            << session.shown();
        EXPECT_EQ(session.finish(), each.exit_status) << session.shown();
        EXPECT_EQ(session.shown().find("Unable to"), std::string::npos) << session.shown();
    }
}

// A session that a signal ends still writes its recording: the session's
// end writes it, however it ends.
TEST_F(InteractiveTerminalTest, EndedBySignalTheRecordingIsWritten) {
    testkit::scripted_instrument instrument(address_, {testkit::reply("ONE\n")});
    for (const int signal_number : {SIGTERM, SIGHUP}) {
        const std::string record =
            state_.path().string() + "/signal-" + std::to_string(signal_number) + ".toml";
        auto session = start({});
        ASSERT_TRUE(at_prompt(session));
        session.type(".record " + record + "\r");
        ASSERT_TRUE(session.wait_for("recording to"));
        ASSERT_TRUE(at_prompt(session));
        session.type("*IDN?\r");
        ASSERT_TRUE((session.wait_for("ONE\r\n" + prompt()) && session.wait_until_editing()));
        session.send_signal(signal_number);
        EXPECT_TRUE(session.wait_for("recorded the session in", 5)) << session.shown();
        EXPECT_EQ(session.finish(), 128 + signal_number) << session.shown();
        EXPECT_NE(testkit::read_file(record).find("identity = \"ONE\""), std::string::npos);
    }
}

TEST_F(InteractiveTerminalTest, ReconnectsOnceAfterTheInstrumentClosed) {
    testkit::scripted_instrument instrument(
        address_, {testkit::script{{{0, testkit::block("ONE\n")}}, testkit::then::close}});
    auto session = start({});
    ASSERT_TRUE(at_prompt(session));
    session.type("*IDN?\r");
    ASSERT_TRUE((session.wait_for("ONE\r\n" + prompt()) && session.wait_until_editing()));
    session.type("*IDN?\r");
    EXPECT_TRUE(session.wait_for("reconnected to " + address_)) << session.shown();
    EXPECT_TRUE((session.wait_for("ONE\r\n" + prompt()) && session.wait_until_editing()))
        << session.shown();
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_EQ(instrument.connections(), 2);
}

TEST_F(InteractiveTerminalTest, FailedReconnectStaysAtThePrompt) {
    auto instrument = std::make_unique<testkit::scripted_instrument>(
        address_,
        std::vector<testkit::script>{{{{0, testkit::block("ONE\n")}}, testkit::then::close}});
    auto session = start({});
    ASSERT_TRUE(at_prompt(session));
    session.type("*IDN?\r");
    ASSERT_TRUE((session.wait_for("ONE\r\n" + prompt()) && session.wait_until_editing()));
    instrument.reset();  // gone: the address refuses
    session.type("*IDN?\r");
    EXPECT_TRUE(session.wait_for("zelquip: cannot reconnect to " + address_)) << session.shown();
    ASSERT_TRUE(at_prompt(session)) << session.shown();
    session.type(".quit\r");
    EXPECT_EQ(session.finish(), 0) << session.shown();
}

TEST_F(InteractiveTerminalTest, LocalCommands) {
    testkit::simulator_process simulator(address_);
    auto session = start({});
    // Each line typed at the prompt that follows what the one before showed.
    const auto enter = [&session, this](const std::string& line) {
        ASSERT_TRUE(at_prompt(session)) << session.shown();
        session.type(line + "\r");
    };
    enter(".help");
    EXPECT_TRUE(session.wait_for(".save --block FILE"));
    enter(".frobnicate now");
    EXPECT_TRUE(session.wait_for("zelquip: unknown command '.frobnicate' (see .help)"));
    enter(".timeout 0.25");
    enter(".timeout");
    EXPECT_TRUE(session.wait_for("timeout: 0.25 s"));
    enter(".timeout soon");
    EXPECT_TRUE(session.wait_for(".timeout needs seconds above 0"));
    // An unknown query gets no reply: the quarter second is what it waits.
    enter("NO:SUCH?");
    EXPECT_TRUE(session.wait_for("NO:SUCH?: no reply within 0.25 s")) << session.shown();
    enter(".errors on");
    enter("BOGUS");
    EXPECT_TRUE(session.wait_for("instrument error after 'BOGUS': -113,\"Undefined header\""))
        << session.shown();
    enter(".errors off");
    enter("BOGUS");
    enter("*IDN?");
    EXPECT_TRUE(session.wait_for(std::string(sim::DEFAULT_IDENTITY)));
    EXPECT_EQ(session.shown().find("after 'BOGUS'", session.shown().find(".errors off")),
              std::string::npos);
    enter(".save");
    EXPECT_TRUE(session.wait_for(".save needs a file name"));
    enter(".exit");
    EXPECT_EQ(session.finish(), 3) << "the queue held an error while .errors was on";
}

// --- Without a terminal ------------------------------------------------------

TEST(InteractiveInputTest, LinesRunInTurnAndOnlyRepliesOnStandardOutput) {
    const std::string address = test_address();
    testkit::simulator_process simulator(address);
    testkit::scratch_directory scratch;
    const std::string identity = std::string(sim::DEFAULT_IDENTITY) + "\n";
    const std::string script = scratch.file("script.txt").string();
    const std::string loop = scratch.file("loop.txt").string();
    // Nine files, each running the next: one more than may be nested.
    std::vector<std::string> chain;
    for (int i = 0; i < 9; ++i) {
        chain.push_back(scratch.file("chain" + std::to_string(i) + ".txt").string());
    }
    {
        std::ofstream(script) << "# a comment\n*IDN?\n.bogus\n*OPC?\n";
        // Six lines that each run the file itself: each is refused, so the
        // work stays that of the lines read.
        std::ofstream out(loop);
        for (int i = 0; i < 6; ++i) {
            out << ".source " << loop << "\n";
        }
        for (std::size_t i = 0; i < chain.size(); ++i) {
            std::ofstream(chain[i])
                << (i + 1 < chain.size() ? ".source " + chain[i + 1] : "*OPC?") << "\n";
        }
    }
    struct row {
        std::string input;
        int exit_status;
        std::string out;
        std::string err;  // a part of it
    };
    const row rows[] = {
        {"*IDN?\n\n*OPC?\n", 0, identity + "1\n", ""},
        {".timeout 1\n.bogus\n*IDN?\n", 1, identity, "unknown command '.bogus'"},
        {"*IDN?\r\n.quit\n*IDN?\n", 0, identity, ""},
        // Instrument errors end the session with 3, as in the batch console;
        // what the queue held before .errors on is told as earlier errors,
        // not blamed on the next command.
        {".errors on\nBOGUS\n*OPC?\n", 3, "1\n", "instrument error after 'BOGUS': -113,"},
        {"BOGUS\n.errors on\n*OPC?\n", 3, "1\n", "earlier instrument error: -113,"},
        {".errors on\n*OPC?\n", 0, "1\n", ""},
        {".save " + scratch.path().string() + "/none\n", 1, "", ".save: there is no reply to save"},
        // A query that failed leaves no reply behind to be saved for it.
        {"*IDN?\n.timeout 0.25\nNO:SUCH?\n.save " + scratch.path().string() + "/none\n", 1,
         identity, ".save: there is no reply to save"},
        {".source " + script + "\n*OPC?\n", 1, identity + "1\n1\n", "unknown command '.bogus'"},
        {".source " + loop + "\n*OPC?\n", 1, "1\n", "the file is being run already (a loop)"},
        {".source " + chain[0] + "\n", 1, "", "more than 8 files within each other"},
        {".source " + scratch.path().string() + "/missing\n", 1, "", "cannot read"},
    };
    for (const row& each : rows) {
        const testkit::process_result result =
            testkit::run_process({ZELQUIP_BINARY, "-i", address}, each.input, 20,
                                 {"XDG_STATE_HOME=" + scratch.path().string()});
        EXPECT_EQ(result.exit_status, each.exit_status) << each.input << result.err;
        EXPECT_EQ(result.out, each.out) << each.input;
        EXPECT_NE(result.err.find(each.err), std::string::npos) << each.input << result.err;
        if (each.input.rfind(".source " + loop, 0) == 0) {
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 6) << result.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(scratch.path().string() + "/zelquip"))
        << "no history written";
}

// An interrupt or a request to terminate ends the wait for the first
// connection at once, whatever the limit, with its exit status.
TEST(InteractiveInputTest, InterruptEndsTheConnectionWait) {
    const std::string address = test_address();
    testkit::silent_listener nobody(address);
    for (const auto& [signal_number, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(signal_number);
        testkit::child_process console({ZELQUIP_BINARY, "-i", "-t", "60", address}, "*IDN?\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        console.send_signal(signal_number);
        const testkit::process_result result = console.finish(20);
        EXPECT_EQ(result.exit_status, status) << result.err;
        EXPECT_LT(result.seconds, 10) << "the wait ended with the signal, not the limit";
        EXPECT_EQ(result.out, "");
    }
}

TEST(InteractiveInputTest, ConnectionThatFailsEndsAtOnce) {
    const testkit::process_result result =
        testkit::run_process({ZELQUIP_BINARY, "-i", "-t", "0.5", test_address()}, "*IDN?\n", 20);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("zelquip: cannot connect to " + test_address()), std::string::npos)
        << result.err;
}

}  // namespace
