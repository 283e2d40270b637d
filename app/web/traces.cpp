#include "traces.h"

#include "access.h"
#include "app/exchange/commands.h"
#include "app/pipeline/reply_pipeline.h"
#include "app/waveform/envelope.h"
#include "common/numbers.h"
#include "common/text.h"
#include "downloads.h"
#include "json.h"
#include "reply_deadline.h"

namespace web {

namespace {

// Columns of a trace: a canvas as wide as a large screen.
constexpr int MOST_COLUMNS = 8192;

// An axis as the page draws it: its ends, and its ticks with their labels.
std::string axis_json(const waveform::axis& shown) {
    std::string out = "{\"low\":" + json_number(shown.shown.low) +
                      ",\"high\":" + json_number(shown.shown.high) + ",\"ticks\":[";
    for (const waveform::tick& each : shown.ticks) {
        out += (&each == shown.ticks.data() ? "[" : ",[") + json_number(each.at) + "," +
               text::for_json(each.label) + "]";
    }
    return out + "]}";
}

// The fields of a trace that was read whole: its count, its range, its
// axes and the least and greatest of each of its columns.
std::string trace_fields(const waveform::envelope& values, const trace_settings& settings) {
    const waveform::value_scale& scale = settings.labels.scale;
    const waveform::plot_axes axes = waveform::axes_for(values, settings.labels, settings.y_shown);
    std::string out = ",\"count\":" + std::to_string(values.count());
    out += ",\"least\":" + json_number(values.least());
    out += ",\"greatest\":" + json_number(values.greatest());
    out += ",\"xinc\":" + json_number(scale.x_increment.value_or(0));
    out += ",\"xorigin\":" + json_number(scale.x_origin);
    out += ",\"x\":" + axis_json(axes.x) + ",\"y\":" + axis_json(axes.y);
    out += ",\"columns\":[";
    bool first = true;
    for (const auto& column : values.columns(settings.columns)) {
        out += first ? "" : ",";
        first = false;
        out += column.any
                   ? "[" + json_number(column.least) + "," + json_number(column.greatest) + "]"
                   : "null";
    }
    return out + "]";
}

}  // namespace

bool read_trace_settings(const std::string& form, trace_settings* settings, std::string* error) {
    const auto query = form_value(form, "query");
    const auto width_text = form_value(form, "width");
    const std::optional<int> width =
        width_text ? numbers::parse_count(*width_text, MOST_COLUMNS) : 1000;
    if (!query || query->empty() || query->find('\n') != std::string::npos ||
        !exchange::command_fits(*query)) {
        *error = "the trace's query is one line";
        return false;
    }
    if (!width) {
        *error = "the width is a whole number of columns from 1 to 8192";
        return false;
    }
    waveform::value_scale scale;
    if (!read_waveform(form, &settings->type, &scale, error)) {
        return false;
    }
    settings->query = *query;
    settings->columns = static_cast<std::size_t>(*width);
    settings->labels = waveform::labels_for(scale, "");
    const auto low = numbers::parse_real(form_value(form, "low").value_or(""));
    const auto high = numbers::parse_real(form_value(form, "high").value_or(""));
    if (low && high) {
        settings->y_shown = waveform::range{*low, *high};
    }
    return true;
}

trace_taken take_trace(exchange::instrument_session& session, const trace_settings& settings,
                       const std::function<bool()>& reconnect) {
    waveform::envelope values(settings.columns);
    pipeline::reply_pipeline reader(
        pipeline::samples_stage{settings.type, settings.labels.scale, &values});
    reply_deadline deadline(session.timeout_seconds(), pipeline::reply_pipeline::take, &reader);
    trace_taken taken;
    taken.done =
        session.exchange(settings.query + "\n", reply_deadline::take, &deadline, reconnect) &&
        reader.finish();
    // A reply that is no trace is the page's error, not the link's: the
    // connection stays in step only where the reply was read whole.
    taken.link_failed =
        !taken.done && (deadline.passed() ||
                        (reader.problem().empty() && session.failure() != link_failure::none));
    if (taken.done) {
        taken.fields = trace_fields(values, settings);
    } else if (deadline.passed()) {
        taken.fields = ",\"problem\":" + text::for_json(deadline.words());
    } else if (!taken.link_failed) {
        taken.fields = ",\"problem\":" + text::for_json(reader.problem());
    }
    return taken;
}

}  // namespace web
