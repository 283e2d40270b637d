// Traces for the page: what a request asks of one, and one taken from the
// instrument through the reply pipeline into an envelope, with the axes
// the page draws (the SVG download's).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "app/exchange/session.h"
#include "app/waveform/plot.h"
#include "common/sample_type.h"

namespace web {

/// What the page asks of a trace: the query, how its samples read, the
/// columns and the labels of its axes, a fixed range of values where it
/// keeps one.
struct trace_settings {
    std::string query;
    samples::sample_type type;
    waveform::plot_labels labels;
    std::optional<waveform::range> y_shown;
    std::size_t columns = 1000;
};

/// Reads a trace request's form (query, type, scale, offset, xinc, xorigin,
/// unit, width, low and high); false with the reason in `error`.
bool read_trace_settings(const std::string& form, trace_settings* settings, std::string* error);

/// A trace taken: its JSON fields (",\"count\":..." or ",\"problem\":...").
struct trace_taken {
    bool done = false;         // the trace came whole
    bool link_failed = false;  // the connection failed (else it is in step)
    std::string fields;
};

/// Sends the trace's query over `session` and reads the reply as a trace,
/// within the deadline of a whole reply (reply_deadline.h). A query that
/// finds the connection closed goes once more after `reconnect`.
trace_taken take_trace(exchange::instrument_session& session, const trace_settings& settings,
                       const std::function<bool()>& reconnect = {});

}  // namespace web
