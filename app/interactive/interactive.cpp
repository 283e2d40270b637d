#include "interactive.h"

#include <cstdio>
#include <memory>
#include <string>

#include "app/exchange/commands.h"
#include "app/exchange/exit_status.h"
#include "app/exchange/messages.h"
#include "app/platform/interrupts.h"
#include "app/platform/terminal.h"
#include "exchange.h"
#include "line_editor.h"
#include "local_commands.h"
#include "plain_line_reader.h"
#include "state.h"

namespace interactive {

using exchange::command_source;
using exchange::EXIT_FAILED;
using exchange::EXIT_INTERRUPTED;
using exchange::EXIT_OK;
using exchange::EXIT_USAGE;
using exchange::run_options;
using exchange::say;

namespace {

// Reads lines, from the terminal or from standard input, and carries each
// out: a local command, or a command for the instrument.
class interactive_console {
public:
    explicit interactive_console(const run_options& chosen)
        : state_(chosen.address, chosen.timeout_seconds, chosen.check_errors),
          on_terminal_(app_platform::is_terminal(0)),
          summarise_(app_platform::is_terminal(1)) {
        state_.instrument.set_trace(chosen.trace);
    }

    int run() {
        app_platform::install_interrupt_handler();
        app_platform::watch_interrupts();
        app_platform::set_binary_output();
        if (!state_.instrument.open()) {
            if (const int status = app_platform::interrupted()) {
                return status;
            }
            say("cannot connect to " + state_.instrument.address() + ": " +
                state_.instrument.failure_description());
            return EXIT_FAILED;
        }
        return on_terminal_ ? run_on_terminal() : run_on_input();
    }

private:
    int run_on_terminal() {
        std::string why;
        std::FILE* const shown_on = summarise_ ? stdout : stderr;
        std::unique_ptr<line_editor> editor =
            open_line_editor(history_file(), shown_on, completions, &why);
        if (editor == nullptr) {
            if (!why.empty()) {
                say(why);
            }
            editor = std::make_unique<plain_line_reader>(shown_on);
        }
        const std::string prompt = state_.instrument.address() + "> ";
        for (;;) {
            std::string line;
            switch (editor->read_line(prompt, &line)) {
                case line_status::interrupted:
                    continue;
                case line_status::end:
                    std::fputc('\n', shown_on);
                    return end_status(false);
                case line_status::failed:
                    if (app_platform::interrupted() != 0) {
                        return stop_status(true);
                    }
                    say("cannot read the terminal");
                    return EXIT_FAILED;
                case line_status::line:
                    break;
            }
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            editor->remember(line);
            const outcome result = carry_out(line, 0);
            if (result == outcome::quit) {
                return end_status(false);
            }
            if (result == outcome::stop) {
                return stop_status();
            }
        }
    }

    // Standard input is no terminal: the same commands, line by line, no
    // prompt; standard output carries only replies.
    int run_on_input() {
        command_source input({}, {"-"});
        std::string error;
        if (!input.open(&error)) {
            say(error);
            return EXIT_USAGE;
        }
        bool any_failed = false;
        for (;;) {
            std::string line;
            const command_source::result next = input.next(&line, &error);
            if (next == command_source::result::end) {
                return end_status(any_failed);
            }
            if (next == command_source::result::failed) {
                if (app_platform::interrupted() != 0) {
                    return stop_status();
                }
                say(error);
                return EXIT_USAGE;
            }
            const outcome result = carry_out(line, 0);
            if (result == outcome::quit) {
                return end_status(any_failed);
            }
            if (result == outcome::stop) {
                return stop_status();
            }
            any_failed = any_failed || result == outcome::failed;
        }
    }

    // One line: a local command, or a command for the instrument.
    outcome carry_out(const std::string& typed, int depth) {
        std::string line = typed;
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.empty()) {
            return outcome::done;
        }
        const outcome result = line[0] == '.'
                                   ? run_local_command(state_, line, depth,
                                                       [this](const std::string& each, int deeper) {
                                                           return carry_out(each, deeper);
                                                       })
                                   : send_command(state_, line, summarise_);
        return after_interrupt(result);
    }

    // The one place that decides what an interrupt means, once the line it
    // came during is over. A request to terminate ends the session, and so
    // does Ctrl-C with no terminal to come back to; at a terminal, Ctrl-C
    // gives up what the line was doing (a reply, the rest of a .source file)
    // and the prompt comes back.
    outcome after_interrupt(outcome result) {
        const int asked = app_platform::interrupted();
        if (asked == 0 || result == outcome::stop) {
            return result;
        }
        if (asked != EXIT_INTERRUPTED || !on_terminal_) {
            return outcome::stop;
        }
        if (result == outcome::interrupted && !state_.instrument.is_open()) {
            std::fputc('\n', stderr);
            say("reply given up; the connection is opened again");
            open_again(state_);
        }
        // Ctrl-C pressed again meanwhile asks for nothing more.
        app_platform::clear_interrupt();
        return outcome::interrupted;
    }

    // The status of a session that ends as asked, the recording written.
    int end_status(bool any_failed) {
        const bool recorded = finish_recording(state_);
        if (any_failed || !recorded) {
            return EXIT_FAILED;
        }
        return state_.instrument_errors ? exchange::EXIT_INSTRUMENT_ERRORS : EXIT_OK;
    }

    // Ctrl-C with no terminal to come back to, or a request to stop; said
    // on a line of its own (`mid_line`: after the prompt and what was typed).
    // The recording is written all the same: it holds what happened.
    int stop_status(bool mid_line = false) {
        if (state_.exit_status_on_stop != 0) {
            finish_recording(state_);
            return state_.exit_status_on_stop;
        }
        const int asked = app_platform::interrupted();
        const int status = asked != 0 ? asked : EXIT_INTERRUPTED;
        if (mid_line) {
            std::fputc('\n', summarise_ ? stdout : stderr);
            std::fflush(stdout);
        }
        say(std::string("session ended by ") + ending_signal(status));
        finish_recording(state_);
        return status;
    }

    static const char* ending_signal(int status) {
        switch (status) {
            case EXIT_INTERRUPTED:
                return "Ctrl-C";
            case app_platform::TERMINATE_STATUS:
                return "a request to terminate";
            case app_platform::HANG_UP_STATUS:
                return "the terminal hanging up";
            default:
                return "a signal";
        }
    }

    console_state state_;
    const bool on_terminal_;
    const bool summarise_;
};

}  // namespace

int run_interactive(const run_options& chosen) {
    interactive_console console(chosen);
    return console.run();
}

}  // namespace interactive
