#include "instrument_worker.h"

namespace web {

namespace {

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

int keep_text(void* context, const char* data, int length) {
    auto* kept = static_cast<std::string*>(context);
    // An identity is a line: a reply that goes on and on is not one.
    if (kept->size() + static_cast<std::size_t>(length) > 64 * 1024) {
        return -1;
    }
    kept->append(data, static_cast<std::size_t>(length));
    return 0;
}

}  // namespace

instrument_worker::instrument_worker(std::string target, double timeout_seconds)
    : target_(target),
      session_(std::move(target), timeout_seconds, console::instrument_session::failures::returned),
      thread_([this] { run(); }) {}

instrument_worker::~instrument_worker() {
    {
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

connection_state instrument_worker::state() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return state_;
}

void instrument_worker::note(console::instrument_session& session, bool succeeded) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (succeeded) {
        state_.error.clear();
        state_.open = true;
        return;
    }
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
    // A new connection: who answers may have changed.
    std::string identity;
    const bool asked = session_.exchange("*IDN?\n", keep_text, &identity);
    const std::lock_guard<std::mutex> hold(mutex_);
    state_.open = asked;
    if (asked) {
        state_.identity = first_line(identity);
        state_.error.clear();
    } else {
        state_.error = session_.failure_description();
        session_.close();
    }
    return asked;
}

void instrument_worker::run() {
    for (;;) {
        job next;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            next = std::move(jobs_.front());
            jobs_.pop_front();
        }
        const bool open = ensure_open();
        next(session_, open);
    }
}

}  // namespace web
