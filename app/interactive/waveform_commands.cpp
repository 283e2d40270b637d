/*
 * Turns the samples in the last reply's block into a picture for .plot or a CSV file for .samples.
 * Both parse "TYPE FILE" with split_type_and_file and remember the type in
 * console_state.plot_type. Both open a reply_output first, then have write_kept_reply read the
 * kept reply through sample_settings into it, and commit it only after that succeeds. .plot
 * collects the values in an envelope and draws them either as text for the terminal or as SVG for
 * a file.
 */
#include "waveform_commands.h"

#include <optional>
#include <utility>

#include "app/exchange/messages.h"
#include "app/exchange/output.h"
#include "app/exchange/reply_reader.h"
#include "app/platform/terminal.h"
#include "common/text.h"
#include "display.h"

namespace interactive {

using exchange::reply_output;
using exchange::reply_settings;
using exchange::sample_settings;
using exchange::say;
using exchange::write_kept_reply;

namespace {

// "TYPE FILE", "TYPE", "FILE" or "": the type, when the first word is one.
struct type_and_file {
    std::optional<samples::sample_type> type;
    std::string file;
};

// The first word counts as a type only if parse_sample_type accepts it. "int16be out.svg" gives
// int16be and "out.svg"; "int8" gives int8 and no file. "my plot.svg" gives no type, and the whole
// argument, blanks and all, becomes the file.
type_and_file split_type_and_file(const std::string& argument) {
    const std::size_t blank = argument.find_first_of(" \t");
    const std::string first = argument.substr(0, blank);
    const std::size_t rest =
        blank == std::string::npos ? blank : argument.find_first_not_of(" \t", blank);
    type_and_file split;
    split.type = samples::parse_sample_type(first);
    if (!split.type) {
        split.file = argument;
    } else if (rest != std::string::npos) {
        split.file = argument.substr(rest);
    }
    return split;
}

// The last reply's samples read through `samples`, into `output`; false
// when there is no reply or it is no block of them (the console has said).
bool read_last_reply(console_state& state, const char* command, const sample_settings& samples,
                     reply_output& output) {
    if (!state.have_reply) {
        say(std::string(command) +
            ": there is no reply to read (none yet, or the last query failed)");
        return false;
    }
    // settings points at samples, which the caller owns and which outlives this call.
    reply_settings settings;
    settings.samples = &samples;
    std::string error;
    if (!write_kept_reply(state.last_reply.view(), settings, output, &error)) {
        // Given up by an interrupt: the console says so. A file that could
        // not be written is no fault of the reply.
        if (output.failed()) {
            say(std::string(command) + ": " + error);
        } else if (!error.empty()) {
            say(std::string(command) + ": the last " + error);
        }
        return false;
    }
    return true;
}

}  // namespace

outcome plot_last_reply(console_state& state, const std::string& argument) {
    // .plot, .plot TYPE, .plot FILE or .plot TYPE FILE.
    const type_and_file asked = split_type_and_file(argument);
    if (asked.type) {
        // The type is remembered at once, even if the plot then fails.
        state.plot_type = *asked.type;
    }
    waveform::envelope values;
    sample_settings samples;
    samples.type = state.plot_type;
    // No numbers go to the output; the values are collected in the envelope instead, and the
    // picture is made from them afterwards.
    samples.numbers = false;
    samples.plot = &values;
    reply_output output;
    std::string error;
    if (!output.open(asked.file, &error)) {
        say(error);
        return outcome::failed;
    }
    if (!read_last_reply(state, ".plot", samples, output)) {
        return outcome::failed;
    }
    // The title has the instrument's address, two blanks, then the query that got the reply.
    const std::string title = state.instrument.address() + "  " + state.last_query;
    std::string picture;
    // An empty file name means a text plot as wide as the terminal (80 columns as the fallback),
    // still written through output.
    if (asked.file.empty()) {
        app_platform::use_utf8_output();
        picture =
            waveform::terminal_plot(values, waveform::labels_for({}, text::for_terminal(title)),
                                    app_platform::terminal_columns(80));
    } else {
        picture = waveform::svg_plot(values, waveform::labels_for({}, title));
    }
    if (!output.write(picture.data(), picture.size(), &error) || !output.commit(&error)) {
        say(error);
        return outcome::failed;
    }
    // The terminal plot is its own message; only a file gets a line saying how many samples it
    // holds.
    if (asked.file.empty()) {
        return outcome::done;
    }
    inform("drew " + grouped(values.count()) + " samples in " + text::for_terminal(asked.file) +
           "\n");
    return outcome::done;
}

outcome write_last_samples(console_state& state, const std::string& argument) {
    const type_and_file asked = split_type_and_file(argument);
    // Both parts are needed: a lone type has no file, and a lone file name leaves the type empty.
    if (!asked.type || asked.file.empty()) {
        say(".samples needs a sample type and a file name: .samples TYPE FILE.csv");
        return outcome::failed;
    }
    // The type given here also becomes the default for the next .plot.
    state.plot_type = *asked.type;
    sample_settings samples;
    samples.type = *asked.type;
    samples.csv = true;
    reply_output output;
    std::string error;
    if (!output.open(asked.file, &error)) {
        say(error);
        return outcome::failed;
    }
    if (!read_last_reply(state, ".samples", samples, output)) {
        return outcome::failed;
    }
    // The CSV was written during the read, so committing is all that is left.
    if (!output.commit(&error)) {
        say(error);
        return outcome::failed;
    }
    inform("wrote the samples to " + text::for_terminal(asked.file) + "\n");
    return outcome::done;
}

}  // namespace interactive
