// What the interactive console's parts share: the instrument, the settings
// that local commands change, the last reply, and how a line turned out.
#pragma once

#include <string>
#include <vector>

#include "app/exchange/recorder.h"
#include "app/exchange/reply_reader.h"
#include "app/exchange/session.h"

namespace interactive {

enum class outcome {
    done,         // the line was carried out
    failed,       // it failed, and the console has said why
    interrupted,  // Ctrl-C or a request to stop ended it
    quit,         // .quit, .exit
    stop,         // the session ends here (see stop_status)
};

struct console_state {
    console_state(std::string address, double timeout_seconds, bool check_errors_after)
        : instrument(std::move(address), timeout_seconds,
                     exchange::instrument_session::failures::returned),
          check_errors(check_errors_after) {}

    exchange::instrument_session instrument;
    bool check_errors;
    // The last query's reply (none when it failed, or before the first).
    reply_buffer last_reply;
    bool have_reply = false;
    std::string last_query;  // the query that got it
    // The sample type .plot and .samples were last given (int8 until then).
    samples::sample_type plot_type;
    // .record FILE: the session being recorded, and where it goes.
    exchange::recorder recording;
    // The .source files being run, each within the one before, as their
    // canonical paths.
    std::vector<std::string> sourcing;
    // Where the session ends because standard output failed: its status.
    int exit_status_on_stop = 0;
    // The instrument's error queue held entries (.errors on): the session
    // ends with EXIT_INSTRUMENT_ERRORS where nothing else failed.
    bool instrument_errors = false;
};

}  // namespace interactive
