#include "batch.h"

#include <string>
#include <vector>

#include "app/platform/console_platform.h"
#include "commands.h"
#include "error_queue.h"
#include "exit_status.h"
#include "link/link.h"
#include "messages.h"
#include "output.h"
#include "reply_reader.h"

namespace console {

namespace {

// Large reads keep the cost per byte low; the buffer is the one place a
// reply passes through, whatever its size.
constexpr int CHUNK_BYTES = 256 * 1024;

class batch_session {
public:
    explicit batch_session(const options& chosen)
        : chosen_(chosen),
          commands_(chosen.commands.empty() && chosen.files.empty()
                        ? std::vector<std::string>{"*IDN?"}
                        : chosen.commands,
                    chosen.files),
          chunk_(CHUNK_BYTES) {
        // As the identification query's connection: every failure a notice,
        // a failed read reopened before it.
        connection_ = link_state_initial();
        connection_.timeout_seconds = chosen.timeout_seconds;
        if (chosen.trace) {
            connection_.trace = trace_block;
        }
    }

    int run() {
        std::string error;
        if (!commands_.open(&error)) {
            say(error);
            return EXIT_USAGE;
        }
        console_platform::install_interrupt_handler();
        if (!output_.open(chosen_.output, &error)) {
            say(error);
            return EXIT_FAILED;
        }
        // Asked once: the answer holds for the whole run.
        show_progress_ =
            !chosen_.quiet && console_platform::is_terminal(2) && !output_.to_terminal();
        // From here on, every way out closes the connection and, unless the
        // output was committed, removes the file it was writing.
        const ending close_all{connection_, output_};
        if (link_open(&connection_, chosen_.address.c_str()) != 0) {
            return EXIT_FAILED;
        }
        const int status = carry_out_all();
        if (status != EXIT_OK && status != EXIT_INSTRUMENT_ERRORS) {
            return status;
        }
        link_close(&connection_);
        if (!output_.commit(&error)) {
            say(error);
            return EXIT_FAILED;
        }
        return status;
    }

private:
    struct ending {
        link_record& connection;
        reply_output& output;
        ~ending() {
            link_close(&connection);
            output.abandon();
        }
    };

    // Every command in turn. EXIT_OK, EXIT_INSTRUMENT_ERRORS when the error
    // queue held entries, or the status of the failure.
    int carry_out_all() {
        int instrument_errors = 0;
        for (;;) {
            std::string command;
            std::string error;
            const command_source::result next = commands_.next(&command, &error);
            if (next == command_source::result::end) {
                return instrument_errors > 0 ? EXIT_INSTRUMENT_ERRORS : EXIT_OK;
            }
            if (next == command_source::result::failed) {
                say(error);
                return EXIT_USAGE;
            }
            if (command.empty() || command.back() != '\n') {
                command += '\n';
            }
            if (!carry_out(command)) {
                return EXIT_FAILED;
            }
            if (chosen_.check_errors) {
                const int found =
                    empty_error_queue(&connection_, command, chunk_.data(), CHUNK_BYTES);
                if (found < 0) {
                    return EXIT_FAILED;
                }
                instrument_errors += found;
            }
        }
    }

    // Sends one command and, for a query, writes its whole reply out.
    bool carry_out(const std::string& command) {
        // Commands are held to one message (see commands.h), so the length
        // fits the link's int.
        if (link_write(&connection_, command.c_str(), static_cast<int>(command.size()), 1) != 0) {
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
        if (!read_reply(&connection_, settings, output_, chunk_.data(), CHUNK_BYTES, &error)) {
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

    const options& chosen_;
    command_source commands_;
    link_record connection_;
    bool show_progress_ = false;
    std::vector<char> chunk_;
    reply_output output_;
};

}  // namespace

int run_batch(const options& chosen) {
    batch_session running(chosen);
    return running.run();
}

}  // namespace console
