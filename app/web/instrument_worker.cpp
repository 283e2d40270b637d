/*
 * Runs one thread that takes posted jobs in order and opens the session before each one when it is
 * closed, asking *IDN? on every new connection. What the page shows (open, error, identity, and
 * the times of the job under way and of the last full answer) is kept under mutex_, and state()
 * copies it out with the elapsed seconds worked out at that moment. Jobs report their outcome
 * through note(), and may reopen a dropped connection through reopen(), which runs the same
 * opening step.
 */
#include "instrument_worker.h"

#include "app/exchange/reply_reader.h"

namespace web {

namespace {

// For example, "MAKER,X1,42\r\n" becomes "MAKER,X1,42"; every trailing '\r' is removed.
std::string first_line(std::string reply) {
    const std::size_t end = reply.find('\n');
    if (end != std::string::npos) {
        reply.resize(end);
    }
    while (!reply.empty() && reply.back() == '\r') {
        reply.pop_back();
    }
    return reply;
}

}  // namespace

// target_ is copied before `target` is moved into session_, and thread_ is declared last, so run()
// starts only once every other member exists.
instrument_worker::instrument_worker(std::string target, double timeout_seconds)
    : target_(target),
      session_(std::move(target), timeout_seconds,
               exchange::instrument_session::failures::returned),
      thread_([this] { run(); }) {}

instrument_worker::~instrument_worker() {
    {
        // Setting stopping_ and clearing the queue under the lock means that run() returns at its
        // next wait, and that the cleared jobs never run, so their `done` is never called.
        const std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    // The job under way, and any that starts before the thread sees
    // stopping_, end their waits at once.
    session_.give_up();
    wake_.notify_all();
    thread_.join();
}

void instrument_worker::post(job work) {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        jobs_.push_back(std::move(work));
    }
    wake_.notify_one();
}

// For example, an answer 2.5 s ago gives quiet_seconds 2.5; with no job under way, busy_seconds
// stays 0.
connection_state instrument_worker::state() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    connection_state now = state_;
    const auto since = [](std::chrono::steady_clock::time_point then) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
    };
    if (busy_since_) {
        now.busy_seconds = since(*busy_since_);
    }
    if (answered_) {
        now.quiet_seconds = since(*answered_);
    }
    return now;
}

void instrument_worker::note(exchange::instrument_session& session, bool succeeded) {
    const std::lock_guard<std::mutex> hold(mutex_);
    // Only a success stamps answered_; the identity read on opening does not.
    if (succeeded) {
        state_.error.clear();
        state_.open = true;
        answered_ = std::chrono::steady_clock::now();
        return;
    }
    // The failure's words are read from the session before it is closed.
    state_.error = session.failure_description();
    session.close();
    state_.open = false;
}

bool instrument_worker::ensure_open() {
    if (session_.is_open()) {
        return true;
    }
    if (!session_.open()) {
        const std::lock_guard<std::mutex> hold(mutex_);
        state_.open = false;
        state_.error = session_.failure_description();
        return false;
    }
    // A new connection: who answers may have changed. An identity is a line: a reply that goes on
    // and on is not one.
    constexpr std::size_t MOST_IDENTITY_BYTES = 64 * 1024;
    std::string identity;
    std::string why;
    // The reply is read at most 64 KiB; a failure of the send or of the read leaves the connection
    // closed.
    const bool asked = session_.send("*IDN?\n") &&
                       exchange::read_short_reply(session_, MOST_IDENTITY_BYTES, &identity, &why);
    const std::lock_guard<std::mutex> hold(mutex_);
    state_.open = asked;
    if (asked) {
        state_.identity = first_line(identity);
        state_.error.clear();
    } else {
        // The reader's reason is used when it gave one, and the session's description otherwise.
        state_.error = why.empty() ? session_.failure_description() : why;
        session_.close();
    }
    return asked;
}

void instrument_worker::run() {
    for (;;) {
        job next;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            // The predicate guards against spurious wakeups; stopping_ wins over queued jobs.
            wake_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            next = std::move(jobs_.front());
            jobs_.pop_front();
            // Stamping busy_since_ under the same lock as the pop makes the opening step count as
            // busy time.
            busy_since_ = std::chrono::steady_clock::now();
        }
        // The opening step and the job run without the lock, so state() stays answerable while
        // they wait on the instrument.
        const bool open = ensure_open();
        next(session_, open);
        const std::lock_guard<std::mutex> hold(mutex_);
        busy_since_.reset();
    }
}

}  // namespace web
