#include "rack_feed.h"

#include <cstdio>
#include <utility>

#include "instrument_view.h"

namespace web {

namespace {

// After a trace that did not come (no connection, no trace in the reply),
// the next waits this long: an instrument that refuses is not asked in a
// loop.
constexpr std::chrono::milliseconds PAUSE_AFTER_FAILURE{500};

std::string seconds_text(std::chrono::steady_clock::duration age) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(age).count());
    return text;
}

}  // namespace

rack_feed::slot& rack_feed::slot_of(std::size_t index) {
    if (slots_.size() <= index) {
        slots_.resize(index + 1);
    }
    return slots_[index];
}

void rack_feed::start_trace(std::size_t index, instrument_view* view) {
    slot_of(index).tracing = true;
    view->take(asked_, nullptr,
               [this, index](trace_taken taken) { traced(index, std::move(taken)); });
}

void rack_feed::traced(std::size_t index, trace_taken taken) {
    const std::lock_guard<std::mutex> hold(mutex_);
    slot& each = slot_of(index);
    each.tracing = false;
    const clock::time_point now = clock::now();
    if (!taken.fields.empty()) {
        each.trace = std::move(taken.fields);
        each.trace_seq = ++seq_;
    }
    if (taken.done) {
        each.traced = now;
    } else {
        each.next_try = now + PAUSE_AFTER_FAILURE;
    }
    // The next trace waits for the next poll: an instrument is asked no
    // faster than the page draws, and a page that has gone asks for none.
}

void rack_feed::reply(std::size_t index, std::string fields) {
    const std::lock_guard<std::mutex> hold(mutex_);
    slot& each = slot_of(index);
    each.reply = std::move(fields);
    each.reply_seq = ++seq_;
}

void rack_feed::stop() {
    const std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
}

std::string rack_feed::answer(const poll& asked, const std::deque<instrument_view*>& views) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const clock::time_point now = clock::now();
    asked_ = asked.asked;
    std::string out = "{\"seq\":" + std::to_string(seq_) + ",\"instruments\":[";
    for (std::size_t index = 0; index < views.size(); ++index) {
        slot& each = slot_of(index);
        // Each poll asks each instrument for its next trace, once the one
        // before has come: one is under way while the page draws the one
        // this answer takes.
        if (!stopping_ && asked.tracing && !each.tracing && now >= each.next_try) {
            start_trace(index, views[index]);
        }
        out += (index == 0 ? "{" : ",{") + std::string("\"index\":") + std::to_string(index) + "," +
               views[index]->live_fields();
        out += ",\"age\":" + (each.traced ? seconds_text(now - *each.traced) : "null");
        if (each.trace_seq > asked.since) {
            out += ",\"trace\":{" + each.trace.substr(each.trace.empty() ? 0 : 1) + "}";
        }
        if (each.reply_seq > asked.since) {
            out += ",\"reply\":{" + each.reply + "}";
        }
        out += "}";
    }
    return out + "]}";
}

}  // namespace web
