// The one instrument session behind every browser tab: a thread of its own
// runs the tabs' jobs one after another over the one connection, opening it
// again after it failed, as the interactive console does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/exchange/session.h"

namespace web {

/// What the page shows of the connection.
struct connection_state {
    std::string identity;  // the reply to *IDN?, without its line end; "" before one came
    bool open = false;
    std::string error;  // the last failure in words; "" after a success
    /// How long the job under way has waited on the instrument; 0 when
    /// none is under way.
    double busy_seconds = 0;
    /// How long ago the instrument last answered a job in full (the identity
    /// asked of each new connection aside); -1: never.
    double quiet_seconds = -1;
};

class instrument_worker {
public:
    instrument_worker(std::string target, double timeout_seconds);
    /// Ends the job under way (its wait is cancelled) and the thread.
    ~instrument_worker();
    instrument_worker(const instrument_worker&) = delete;
    instrument_worker& operator=(const instrument_worker&) = delete;

    /// A job gets the session, open (false: it could not be opened, and the
    /// state says why). It runs on the worker's thread, after the jobs
    /// posted before it.
    using job = std::function<void(exchange::instrument_session& session, bool open)>;
    void post(job work);

    connection_state state() const;
    const std::string& target() const { return target_; }

    /// After a job's exchange with the instrument: notes a success, or the
    /// failure (the connection is then closed, to be opened again by the
    /// next job, so a late reply is never taken for the next one's).
    void note(exchange::instrument_session& session, bool succeeded);

    /// For a job whose message found the connection closed (instruments
    /// close idle ones): opens it again, asking who answers, as the first
    /// job does.
    bool reopen() { return ensure_open(); }

private:
    void run();
    bool ensure_open();

    std::string target_;
    exchange::instrument_session session_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<job> jobs_;
    bool stopping_ = false;
    connection_state state_;
    std::optional<std::chrono::steady_clock::time_point> busy_since_;  // under mutex_
    std::optional<std::chrono::steady_clock::time_point> answered_;    // under mutex_
    std::thread thread_;
};

}  // namespace web
