// The progress meter: shown on a terminal's standard error while a long reply
// goes to a file, cleared at the end, and never otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/loopback.h"
#include "testkit/simulator_process.h"

extern char** environ;

namespace {

struct terminal_run {
    int exit_status = -1;
    std::string terminal;  // what the program wrote to its terminal
};

// Runs zelquip with standard error on a new pseudo-terminal.
terminal_run run_on_terminal(const std::vector<std::string>& arguments) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    std::vector<std::string> command = {ZELQUIP_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : command) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    terminal_run result;
    if (spawned == 0) {
        char chunk[4096];
        for (;;) {
            const ssize_t got = read(master, chunk, sizeof chunk);
            if (got > 0) {
                result.terminal.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;  // EIO once the program has gone
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(master);
    return result;
}

TEST(ProgressTest, ShownOnATerminalForLongTransfersOnly) {
    const std::string address = testkit::test_address();
    // 8 MiB in 128 blocks, each 20 ms late: long enough for the meter.
    testkit::simulator_process simulator(
        address, {"--points", std::to_string(8 << 20), "--fault", "slow=0.02"});
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("zelquip_progress_" + std::to_string(getpid()));
    const std::string cleared = "\r" + std::string(64, ' ') + "\r";

    // The block's head announces its length: the meter shows the total, the
    // share done and the time left, whether the block is taken apart or not.
    const terminal_run shown = run_on_terminal({"-o", file.string(), "-c", "WAV:DATA?", address});
    EXPECT_EQ(shown.exit_status, 0);
    EXPECT_NE(shown.terminal.find(" of 8.0 MiB  "), std::string::npos) << shown.terminal;
    EXPECT_NE(shown.terminal.find("%  "), std::string::npos) << shown.terminal;
    EXPECT_NE(shown.terminal.find("MiB/s  "), std::string::npos) << shown.terminal;
    EXPECT_NE(shown.terminal.find(" s left"), std::string::npos) << shown.terminal;
    EXPECT_EQ(shown.terminal.substr(shown.terminal.size() - cleared.size()), cleared)
        << "the meter is cleared at the end";

    const terminal_run with_block =
        run_on_terminal({"--block", "-o", file.string(), "-c", "WAV:DATA?", address});
    EXPECT_NE(with_block.terminal.find(" of 8.0 MiB  "), std::string::npos) << with_block.terminal;

    const terminal_run quiet =
        run_on_terminal({"-q", "-o", file.string(), "-c", "WAV:DATA?", address});
    EXPECT_EQ(quiet.exit_status, 0);
    EXPECT_EQ(quiet.terminal, "");

    const terminal_run short_reply = run_on_terminal({"-o", file.string(), "-c", "*IDN?", address});
    EXPECT_EQ(short_reply.exit_status, 0);
    EXPECT_EQ(short_reply.terminal, "");
    std::filesystem::remove(file);
}

}  // namespace
