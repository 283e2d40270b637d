#include "exchange.h"

#include "app/exchange/commands.h"
#include "app/exchange/error_queue.h"
#include "app/exchange/exit_status.h"
#include "app/exchange/messages.h"
#include "app/exchange/reply_reader.h"
#include "common/text.h"
#include "display.h"

namespace interactive {

using exchange::command_fits;
using exchange::EXIT_FAILED;
using exchange::say;
using exchange::say_dropped;
using exchange::stop_reason;

namespace {

// After a reply that failed, the connection is closed. It is opened again
// at once where the instrument is still there, so that the next reply
// starts clean; a connection the instrument closed is opened by the next
// command.
void after_failed_read(console_state& state) {
    const link_failure failure = state.instrument.failure();
    state.instrument.close();
    if (failure == link_failure::read_timeout || failure == link_failure::bad_header ||
        failure == link_failure::stopped) {
        open_again(state);
    }
}

// Whether the error queue was empty after `command`; what it held has been
// shown.
}  // namespace

bool empty_queue(console_state& state, const std::string& command) {
    const int found =
        empty_error_queue(state.instrument, command.empty() ? command : command + "\n");
    if (found < 0 && state.instrument.failure() != link_failure::none) {
        say("SYST:ERR?: " + state.instrument.failure_description());
        after_failed_read(state);
    }
    state.instrument_errors = state.instrument_errors || found > 0;
    return found >= 0;
}

outcome send_command(console_state& state, const std::string& command, bool summarise) {
    if (!command_fits(command)) {
        say("the command is longer than the 1 MiB an instrument takes");
        return outcome::failed;
    }
    if (!state.instrument.is_open() && !reconnect(state)) {
        return outcome::failed;
    }
    const bool query = command.find('?') != std::string::npos;
    if (query) {
        // The reply to come replaces the last one: kept both at once, two
        // large replies would take twice the memory the limit allows.
        state.last_reply.clear();
        state.have_reply = false;
    }
    reply_buffer reply(MOST_KEPT_REPLY_BYTES);
    bool reconnect_failed = false;
    const bool answered = state.instrument.exchange(
        command + "\n", query ? reply_buffer::take : nullptr, &reply, [&] {
            say("the connection to " + state.instrument.address() + " was closed; sending '" +
                text::for_terminal(command) + "' again on a new one");
            reconnect_failed = !reconnect(state);
            return !reconnect_failed;
        });
    say_dropped(state.instrument.take_dropped_replies(), command);
    if (state.instrument.interrupted()) {
        state.instrument.close();
        return outcome::interrupted;
    }
    if (reconnect_failed) {
        return outcome::failed;
    }
    if (!answered) {
        const std::string why = state.instrument.failure() == link_failure::stopped
                                    ? stop_reason(reply)
                                    : state.instrument.failure_description();
        say(text::for_terminal(command) + ": " + why);
        after_failed_read(state);
        return outcome::failed;
    }
    if (state.recording.recording()) {
        if (query) {
            state.recording.query(command, reply.view());
        } else {
            state.recording.command(command);
        }
    }
    if (query) {
        state.last_reply = std::move(reply);
        state.have_reply = true;
        state.last_query = command;
        if (!show_reply(state.last_reply.view(), summarise)) {
            state.exit_status_on_stop = EXIT_FAILED;
            return outcome::stop;
        }
    }
    return state.check_errors && !empty_queue(state, command) ? outcome::failed : outcome::done;
}

bool open_again(console_state& state) {
    if (!state.instrument.reopen()) {
        say("cannot reconnect to " + state.instrument.address() + ": " +
            state.instrument.failure_description());
        return false;
    }
    return true;
}

bool reconnect(console_state& state) {
    if (!open_again(state)) {
        return false;
    }
    say("reconnected to " + state.instrument.address());
    return true;
}

}  // namespace interactive
