#include "session.h"

#include <cstdio>

#include "app/platform/interrupts.h"
#include "messages.h"
#include "text.h"

namespace console {

namespace {

// While it lives, an interrupt also shuts the socket down, so that a wait on
// it ends at once.
class interruptible {
public:
    explicit interruptible(std::intptr_t socket) { console_platform::set_interrupt_socket(socket); }
    ~interruptible() { console_platform::set_interrupt_socket(-1); }
    interruptible(const interruptible&) = delete;
    interruptible& operator=(const interruptible&) = delete;
};

}  // namespace

instrument_session::instrument_session(std::string address, double timeout_seconds, failures told,
                                       int chunk_bytes)
    : address_(std::move(address)), chunk_(static_cast<std::size_t>(chunk_bytes)) {
    if (told == failures::noticed) {
        link_ = link_state_initial();
        link_.host_names = 1;
    }
    link_.timeout_seconds = timeout_seconds;
}

instrument_session::~instrument_session() { close(); }

bool instrument_session::open() {
    interrupted_ = false;
    return link_open(&link_, address_.c_str()) == 0;
}

void instrument_session::close() {
    if (is_open()) {
        link_close(&link_);
    }
}

bool instrument_session::reopen() {
    close();
    return open();
}

bool instrument_session::send(std::string_view message) {
    // Commands are held to one message (see commands.h), so the length fits
    // the link's int.
    const interruptible waits(link_.socket_handle);
    const bool sent = link_write(&link_, message.data(), static_cast<int>(message.size()), 1) == 0;
    interrupted_ = !sent && console_platform::interrupted() != 0;
    return sent;
}

bool instrument_session::read(link_reply_sink sink, void* context) {
    const interruptible waits(link_.socket_handle);
    const bool read = link_read_stream(&link_, chunk_.data(), static_cast<int>(chunk_.size()), sink,
                                       context) == 0;
    interrupted_ = !read && console_platform::interrupted() != 0;
    return read;
}

bool instrument_session::exchange(std::string_view message, link_reply_sink sink, void* context,
                                  const std::function<bool()>& reconnect) {
    for (bool retried = false;; retried = true) {
        const bool sent = send(message);
        if (sent && (sink == nullptr || read(sink, context))) {
            return true;
        }
        const bool found_closed =
            !sent ? failure() == link_failure::send_header || failure() == link_failure::send_data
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
    switch (link_.failure) {
        case link_failure::read_timeout: {
            char text[64];
            std::snprintf(text, sizeof text, "no reply within %g s", link_.timeout_seconds);
            return text;
        }
        case link_failure::closed:
            return "the instrument closed the connection";
        default:
            return text::for_terminal(link_failure_text(&link_));
    }
}

void instrument_session::set_trace(bool on) { link_.trace = on ? trace_block : nullptr; }

}  // namespace console
