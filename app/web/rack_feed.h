// What the rack's page sees of every instrument, through one request at a
// time however many instruments there are: a browser opens few connections
// to one server, and a request per instrument would let a few stuck
// instruments hold them all.
//
// Each poll asks each instrument for its next trace (once the one before
// has come), so that an instrument is asked no faster than the page draws,
// and answers at once with what came since the poll before: the newest
// trace and the newest reply to a command of each instrument that has one,
// and every instrument's state, how long its job under way has waited and
// how old its newest trace is. So a silent or trickling instrument holds
// its own tile, never the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "traces.h"

namespace web {

class instrument_view;

class rack_feed {
public:
    /// The page's settings for the traces it draws, and whether it draws
    /// (Stop on the page: the states and replies alone).
    struct poll {
        trace_settings asked;
        bool tracing = true;
        std::uint64_t since = 0;  // the newest event the page has
    };

    /// The answer to a poll of `views` (the rack's instruments in order):
    /// {"seq":N,"instruments":[{"index":I,"open":...,"age":S,...},...]}.
    std::string answer(const poll& asked, const std::deque<instrument_view*>& views);

    /// A command's answer for instrument `index`, to go out with the next
    /// poll (each instrument keeps its newest alone).
    void reply(std::size_t index, std::string fields);

    /// No trace is started after this: the instruments are going.
    void stop();

    /// The shown text of a reply that goes out through the feed, as JSON:
    /// a tile shows a few lines.
    static constexpr std::size_t MOST_SHOWN_BYTES = 16 * 1024;

private:
    using clock = std::chrono::steady_clock;
    struct slot {
        bool tracing = false;                     // a trace is asked of the worker
        clock::time_point next_try{};             // after a failed trace, a pause
        std::uint64_t trace_seq = 0;              // the newest trace's event
        std::string trace;                        // its fields
        std::optional<clock::time_point> traced;  // when it came
        std::uint64_t reply_seq = 0;
        std::string reply;
    };

    slot& slot_of(std::size_t index);                            // under mutex_
    void start_trace(std::size_t index, instrument_view* view);  // under mutex_
    void traced(std::size_t index, trace_taken taken);

    std::mutex mutex_;
    std::deque<slot> slots_;
    std::uint64_t seq_ = 0;
    trace_settings asked_;
    bool stopping_ = false;
};

}  // namespace web
