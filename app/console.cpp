#include "console.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block_filter.h"
#include "console_platform.h"
#include "link/link.h"
#include "output.h"

namespace console {

namespace {

// Large reads keep the cost per byte low; the buffer is the one place a
// reply passes through, whatever its size.
constexpr int CHUNK_BYTES = 256 * 1024;
constexpr std::uint64_t PROGRESS_FROM_BYTES = 1024 * 1024;
constexpr double PROGRESS_EVERY_SECONDS = 0.2;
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

std::string human_bytes(double bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

void trace_block(int sent, std::uint8_t flags, std::int32_t length, const char* first_bytes,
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

// The one-line meter for long transfers, on standard error.
class progress_meter {
public:
    explicit progress_meter(bool allowed) : allowed_(allowed) {}

    void start() {
        started_ = std::chrono::steady_clock::now();
        last_drawn_ = started_;
    }

    void update(std::uint64_t bytes, std::uint64_t expected) {
        if (!allowed_ || bytes < PROGRESS_FROM_BYTES) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - last_drawn_).count() < PROGRESS_EVERY_SECONDS) {
            return;
        }
        last_drawn_ = now;
        const double seconds = std::chrono::duration<double>(now - started_).count();
        std::string line = human_bytes(static_cast<double>(bytes)) + "  " +
                           human_bytes(seconds > 0 ? static_cast<double>(bytes) / seconds : 0) +
                           "/s";
        if (expected > 0) {
            line += "  " + std::to_string(bytes * 100 / expected) + "%";
        }
        std::fprintf(stderr, "\r%-40s", line.c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    void clear() {
        if (shown_) {
            std::fprintf(stderr, "\r%-40s\r", "");
            std::fflush(stderr);
            shown_ = false;
        }
    }

private:
    bool allowed_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_drawn_;
};

// What the streaming reader hands each piece of a reply to.
struct reply_context {
    reply_output* output = nullptr;
    block_filter* filter = nullptr;  // nullptr: the reply is written as it is
    std::optional<std::uint64_t> max_bytes;
    progress_meter* progress = nullptr;
    std::uint64_t received = 0;
    std::string stop_reason;           // set when the reply's own checks stopped it
    std::string* collected = nullptr;  // for replies the console reads itself
};

bool write_bytes(void* context, const char* data, std::size_t length) {
    auto* reply = static_cast<reply_context*>(context);
    return reply->output->write(data, length, &reply->stop_reason);
}

int take_piece(void* context, const char* data, int length) {
    auto* reply = static_cast<reply_context*>(context);
    reply->received += static_cast<std::uint64_t>(length);
    if (reply->max_bytes && reply->received > *reply->max_bytes) {
        reply->stop_reason =
            "reply is longer than --max-bytes (" + std::to_string(*reply->max_bytes) + " bytes)";
        return -1;
    }
    if (reply->collected != nullptr) {
        if (reply->collected->size() + static_cast<std::size_t>(length) > MOST_ERROR_REPLY_BYTES) {
            reply->stop_reason = "reply is longer than an error queue entry can be";
            return -1;
        }
        reply->collected->append(data, static_cast<std::size_t>(length));
        return 0;
    }
    const bool written = reply->filter != nullptr
                             ? reply->filter->feed(data, static_cast<std::size_t>(length))
                             : write_bytes(reply, data, static_cast<std::size_t>(length));
    if (!written) {
        if (reply->stop_reason.empty() && reply->filter != nullptr) {
            reply->stop_reason = reply->filter->error();
        }
        return -1;
    }
    if (reply->progress != nullptr) {
        reply->progress->update(reply->received,
                                reply->filter != nullptr ? reply->filter->announced() : 0);
    }
    return 0;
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
            link_set_trace(trace_block);
        }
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
        reply_context reply;
        reply.output = &output_;
        reply.max_bytes = chosen_.max_bytes;
        std::optional<block_filter> filter;
        if (chosen_.block) {
            filter.emplace(write_bytes, &reply);
            reply.filter = &*filter;
        }
        progress_meter progress(!chosen_.quiet && console_platform::is_terminal(2) &&
                                !output_.to_terminal());
        progress.start();
        reply.progress = &progress;
        const int status = link_read_stream(chunk_.data(), CHUNK_BYTES, take_piece, &reply);
        progress.clear();
        if (status != 0) {
            if (!reply.stop_reason.empty()) {
                say(shown(command) + ": " + reply.stop_reason);
            }
            return false;
        }
        std::string error;
        if (filter && !filter->finish()) {
            say(shown(command) + ": " + filter->error());
            return false;
        }
        if (!output_.flush(&error)) {
            say(error);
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
            reply_context reply;
            reply.collected = &entry;
            if (!send(query) ||
                link_read_stream(chunk_.data(), CHUNK_BYTES, take_piece, &reply) != 0) {
                if (!reply.stop_reason.empty()) {
                    say(shown(query) + ": " + reply.stop_reason);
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
            say("instrument error after '" + shown(after) + "': " + entry);
        }
        say("instrument error queue after '" + shown(after) + "' did not empty after " +
            std::to_string(MOST_ERRORS_PER_CHECK) + " entries");
        return MOST_ERRORS_PER_CHECK;
    }

    const options& chosen_;
    std::vector<char> chunk_;
    reply_output output_;
};

}  // namespace

int run(const options& chosen) {
    session running(chosen);
    return running.run();
}

}  // namespace console
