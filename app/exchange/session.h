// One connection to one instrument as the consoles use it: open, send,
// read a reply into a sink, reopen, and one more try for a command that
// found the connection closed.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "link/link.h"

namespace exchange {

class instrument_session {
public:
    /// How failures reach the user.
    enum class failures {
        // Each failure raises the link's notice where it is found, and a
        // failed read reopens the connection before it: the batch console,
        // as the identification query.
        noticed,
        // Failures are results: the caller tells them in its own words
        // (failure_description) and decides what to reopen.
        returned,
    };

    /// Large reads keep the cost per byte low: each piece of a reply passes
    /// through one buffer of `chunk_bytes`.
    static constexpr int CHUNK_BYTES = 256 * 1024;

    instrument_session(std::string address, double timeout_seconds, failures told,
                       int chunk_bytes = CHUNK_BYTES);
    ~instrument_session();
    instrument_session(const instrument_session&) = delete;
    instrument_session& operator=(const instrument_session&) = delete;

    /// Opens the connection. False with the failure kept.
    bool open();
    /// Closes the connection where one is open.
    void close();
    /// Closes the connection and opens it again.
    bool reopen();
    bool is_open() const { return link_.connected == 1; }

    /// Sends `message` as one whole message, after dropping the replies
    /// that wait on the connection unasked (see take_dropped_replies).
    bool send(std::string_view message);
    /// The replies that sends dropped, unasked, since the last call.
    int take_dropped_replies();
    /// Ends the wait under way and every later one at once (from any
    /// thread): the session is being given up.
    void give_up();
    /// Reads one reply, handing its data to `sink` piece by piece.
    bool read(link_reply_sink sink, void* context);

    /// Sends `message` and, where `sink` is given, reads its reply into it.
    /// With `reconnect`, a message that finds the connection closed (the
    /// send fails, or the instrument closes before the first byte of the
    /// reply) goes once more, after the connection has been closed and
    /// reconnect() has opened it again (false: it could not). False with the
    /// failure kept.
    bool exchange(std::string_view message, link_reply_sink sink, void* context,
                  const std::function<bool()>& reconnect = {});

    /// The last failure, and the same in words for a line of the console's
    /// ("no reply within 3 s", "the instrument closed the connection", ...).
    link_failure failure() const { return link_.failure; }
    std::string failure_description() const;
    /// Whether the last open, send or read failed because an interrupt ended
    /// its wait (see app_platform::watch_interrupts).
    bool interrupted() const { return interrupted_; }

    const std::string& address() const { return address_; }
    double timeout_seconds() const { return link_.timeout_seconds; }
    void set_timeout_seconds(double seconds) { link_.timeout_seconds = seconds; }
    /// Describes every block sent and received on standard error.
    void set_trace(bool on);

private:
    void begin_wait();
    bool end_wait(bool succeeded);

    std::string address_;
    link_canceller canceller_;
    link_record link_;
    std::vector<char> chunk_;
    bool interrupted_ = false;
    int dropped_replies_ = 0;
    std::atomic<bool> given_up_{false};
};

}  // namespace exchange
