#include "session.h"

#include <cstdio>

#include "app/platform/interrupts.h"
#include "common/text.h"
#include "messages.h"

namespace exchange {

namespace {

// An interrupt ends the session's wait under way: from a signal handler,
// which a cancel request is safe in.
void cancel_waits(void* canceller) { link_cancel_request(static_cast<link_canceller*>(canceller)); }

}  // namespace

instrument_session::instrument_session(std::string address, double timeout_seconds, failures told,
                                       int chunk_bytes)
    : address_(std::move(address)), chunk_(static_cast<std::size_t>(chunk_bytes)) {
    if (told == failures::noticed) {
        link_ = link_state_initial();
        link_.host_names = 1;
        link_.strict_headers = 1;
    }
    link_.timeout_seconds = timeout_seconds;
    link_.canceller = &canceller_;
    app_platform::set_interrupt_action(cancel_waits, &canceller_);
}

instrument_session::~instrument_session() {
    app_platform::set_interrupt_action(nullptr, nullptr);
    close();
}

void instrument_session::begin_wait() {
    // A session given up ends every wait at once, the ones that begin
    // after it too. A cancel left from an interrupt that has been dealt
    // with (at the prompt, say) must not end this wait.
    if (given_up_.load()) {
        canceller_.requested.store(1);
    } else if (app_platform::interrupted() == 0) {
        canceller_.requested.store(0);
    }
}

void instrument_session::give_up() {
    given_up_.store(true);
    link_cancel_request(&canceller_);
}

bool instrument_session::end_wait(bool succeeded) {
    interrupted_ = !succeeded && link_.failure == link_failure::cancelled;
    return succeeded;
}

bool instrument_session::open() {
    begin_wait();
    return end_wait(link_connect(&link_, address_.c_str()) == 0);
}

void instrument_session::close() {
    if (is_open()) {
        link_disconnect(&link_);
    }
}

bool instrument_session::reopen() {
    close();
    return open();
}

bool instrument_session::send(std::string_view message) {
    begin_wait();
    // Replies that no command asked for go first, so that this message's
    // reply is not taken for theirs; a close they show fails the send as
    // the instrument having closed the connection.
    if (is_open()) {
        int dropped = 0;
        const bool clean = link_drop_unasked(&link_, &dropped) == 0;
        dropped_replies_ += dropped;
        if (!clean) {
            return end_wait(false);
        }
    }
    // Commands are held to one message (see commands.h), so the length fits
    // the link's int.
    return end_wait(link_send(&link_, message.data(), static_cast<int>(message.size()), 1) == 0);
}

int instrument_session::take_dropped_replies() {
    const int dropped = dropped_replies_;
    dropped_replies_ = 0;
    return dropped;
}

bool instrument_session::read(link_reply_sink sink, void* context) {
    begin_wait();
    return end_wait(link_read_stream(&link_, chunk_.data(), static_cast<int>(chunk_.size()), sink,
                                     context) == 0);
}

bool instrument_session::exchange(std::string_view message, link_reply_sink sink, void* context,
                                  const std::function<bool()>& reconnect) {
    for (bool retried = false;; retried = true) {
        const bool sent = send(message);
        if (sent && (sink == nullptr || read(sink, context))) {
            return true;
        }
        const bool found_closed = !sent ? failure() == link_failure::send_header ||
                                              failure() == link_failure::send_data ||
                                              failure() == link_failure::closed
                                        : failure() == link_failure::closed;
        if (!found_closed || retried || !reconnect || interrupted_) {
            return false;
        }
        close();
        if (!reconnect()) {
            return false;
        }
    }
}

std::string instrument_session::failure_description() const {
    char text[LINK_FAILURE_TEXT_BYTES + 64];
    link_failure_description(&link_, text, sizeof text);
    return text::for_terminal(text);
}

void instrument_session::set_trace(bool on) { link_.trace = on ? trace_block : nullptr; }

}  // namespace exchange
