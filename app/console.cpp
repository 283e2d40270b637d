#include "console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_platform.h"
#include "link/link.h"
#include "output.h"
#include "reply_reader.h"
#include "text.h"

namespace console {

namespace {

// Large reads keep the cost per byte low; the buffer is the one place a
// reply passes through, whatever its size.
constexpr int CHUNK_BYTES = 256 * 1024;
constexpr int MOST_ERRORS_PER_CHECK = 100;
constexpr std::size_t MOST_ERROR_REPLY_BYTES = 4096;

void say(const std::string& message) { std::fprintf(stderr, "zelquip: %s\n", message.c_str()); }

// A command as it is named in messages: without its line end.
std::string shown(const std::string& command) {
    std::string text = command;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

void trace_block(void*, int sent, std::uint8_t flags, std::int32_t length, const char* first_bytes,
                 int first_count) {
    std::string line = sent != 0 ? "trace: sent block, " : "trace: received block, ";
    char text[96];
    std::snprintf(text, sizeof text, "flags 0x%02x (%s%s), %ld bytes", flags,
                  (flags & BLOCK_DATA) != 0 ? "data" : "no data flag",
                  (flags & BLOCK_END) != 0 ? ", end" : "", static_cast<long>(length));
    line += text;
    if (first_count > 0) {
        line += ":";
        std::string printable;
        for (int i = 0; i < first_count; ++i) {
            const auto byte = static_cast<unsigned char>(first_bytes[i]);
            std::snprintf(text, sizeof text, " %02x", byte);
            line += text;
            printable += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
        }
        line += "  |" + printable + "|";
        if (length > first_count) {
            line += " ...";
        }
    }
    say(line);
}

class session {
public:
    explicit session(const options& chosen) : chosen_(chosen), chunk_(CHUNK_BYTES) {}

    int run() {
        std::vector<std::string> commands = chosen_.commands;
        for (const std::string& path : chosen_.files) {
            std::string error;
            const auto more = read_command_file(path, &error);
            if (!more) {
                say(error);
                return EXIT_USAGE;
            }
            commands.insert(commands.end(), more->begin(), more->end());
        }
        if (chosen_.commands.empty() && chosen_.files.empty()) {
            commands.emplace_back("*IDN?");
        }
        console_platform::install_interrupt_handler();
        std::string error;
        if (!output_.open(chosen_.output, &error)) {
            say(error);
            return EXIT_FAILED;
        }
        if (chosen_.trace) {
            link_set_trace(trace_block, nullptr);
        }
        // Asked once: the answer holds for the whole run.
        show_progress_ =
            !chosen_.quiet && console_platform::is_terminal(2) && !output_.to_terminal();
        link_state.timeout_seconds = chosen_.timeout_seconds;
        if (link_connect(chosen_.address.c_str()) != 0) {
            output_.abandon();
            return EXIT_FAILED;
        }
        int instrument_errors = 0;
        for (std::string& command : commands) {
            if (command.empty() || command.back() != '\n') {
                command += '\n';
            }
            if (!carry_out(command)) {
                link_disconnect();
                output_.abandon();
                return EXIT_FAILED;
            }
            if (chosen_.check_errors) {
                const int found = check_errors(command);
                if (found < 0) {
                    link_disconnect();
                    output_.abandon();
                    return EXIT_FAILED;
                }
                instrument_errors += found;
            }
        }
        link_disconnect();
        if (!output_.commit(&error)) {
            say(error);
            return EXIT_FAILED;
        }
        return instrument_errors > 0 ? EXIT_INSTRUMENT_ERRORS : EXIT_OK;
    }

private:
    bool send(const std::string& command) {
        return link_send(command.c_str(), static_cast<int>(command.size()), 1) == 0;
    }

    // Sends one command and, for a query, writes its whole reply out.
    bool carry_out(const std::string& command) {
        if (!send(command)) {
            return false;
        }
        if (command.find('?') == std::string::npos) {
            return true;
        }
        reply_settings settings;
        settings.block = chosen_.block;
        settings.max_bytes = chosen_.max_bytes;
        settings.show_progress = show_progress_;
        std::string error;
        if (!read_reply(&link_state, settings, output_, chunk_.data(), CHUNK_BYTES, &error)) {
            // Where the reply could not be written, the output is at fault,
            // not the command.
            if (output_.failed()) {
                say(error);
            } else if (!error.empty()) {
                say(shown(command) + ": " + error);
            }
            return false;
        }
        return true;
    }

    // Empties the instrument's error queue, showing each entry. The number of
    // errors found, or -1 when the queue could not be read.
    int check_errors(const std::string& after) {
        static const std::string query = "SYST:ERR?\n";
        for (int found = 0; found < MOST_ERRORS_PER_CHECK; ++found) {
            std::string entry;
            std::string error;
            if (!send(query) || !read_short_reply(&link_state, MOST_ERROR_REPLY_BYTES, &entry,
                                                  chunk_.data(), CHUNK_BYTES, &error)) {
                if (!error.empty()) {
                    say(shown(query) + ": " + error);
                }
                return -1;
            }
            entry = shown(entry);
            // "0,..." or "+0,...": the queue is empty.
            char* end = nullptr;
            const long code = std::strtol(entry.c_str(), &end, 10);
            if (end != entry.c_str() && code == 0) {
                return found;
            }
            // The instrument chose this text: shown escaped, it cannot drive
            // the terminal or pass for a line of zelquip's.
            say("instrument error after '" + shown(after) + "': " + text::for_terminal(entry));
        }
        say("instrument error queue after '" + shown(after) + "' did not empty after " +
            std::to_string(MOST_ERRORS_PER_CHECK) + " entries");
        return MOST_ERRORS_PER_CHECK;
    }

    const options& chosen_;
    bool show_progress_ = false;
    std::vector<char> chunk_;
    reply_output output_;
};

}  // namespace

int run(const options& chosen) {
    session running(chosen);
    return running.run();
}

}  // namespace console
