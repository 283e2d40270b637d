#include "batch.h"

#include <optional>
#include <string>
#include <vector>

#include "app/exchange/commands.h"
#include "app/exchange/error_queue.h"
#include "app/exchange/exit_status.h"
#include "app/exchange/messages.h"
#include "app/exchange/output.h"
#include "app/exchange/recorder.h"
#include "app/exchange/reply_reader.h"
#include "app/exchange/session.h"
#include "app/platform/interrupts.h"
#include "app/platform/terminal.h"
#include "common/text.h"
#include "link/link.h"

namespace console {

using exchange::command_source;
using exchange::empty_error_queue;
using exchange::EXIT_FAILED;
using exchange::EXIT_INSTRUMENT_ERRORS;
using exchange::EXIT_OK;
using exchange::EXIT_USAGE;
using exchange::instrument_session;
using exchange::read_reply;
using exchange::recorder;
using exchange::reply_output;
using exchange::reply_settings;
using exchange::run_options;
using exchange::sample_settings;
using exchange::say;
using exchange::say_dropped;
using exchange::shown;

namespace {

class batch_session {
public:
    explicit batch_session(const run_options& chosen)
        : chosen_(chosen),
          commands_(chosen.commands.empty() && chosen.files.empty()
                        ? std::vector<std::string>{"*IDN?"}
                        : chosen.commands,
                    chosen.files),
          // As the identification query's connection: every failure a
          // notice, a failed read reopened before it.
          instrument_(chosen.address, chosen.timeout_seconds,
                      instrument_session::failures::noticed) {
        instrument_.set_trace(chosen.trace);
    }

    int run() {
        std::string error;
        if (!commands_.open(&error)) {
            say(error);
            return EXIT_USAGE;
        }
        app_platform::install_interrupt_handler();
        if (chosen_.samples && chosen_.scale.x_increment &&
            waveform::time_writer(chosen_.scale).steps_lost()) {
            say("warning: --x-origin and --x-increment are too far apart for the times to tell "
                "one sample from the next");
        }
        if (!output_.open(chosen_.output, &error) || !open_plot(&error) ||
            (!chosen_.record.empty() && !recorder_.start(chosen_.record, &error))) {
            say(error);
            return EXIT_FAILED;
        }
        // Asked once: the answer holds for the whole run.
        show_progress_ =
            !chosen_.quiet && app_platform::is_terminal(2) && !output_.to_terminal();
        // From here on, every way out closes the connection and, unless the
        // output was committed, removes the file it was writing.
        const ending close_all{instrument_, output_, plot_output_};
        if (!instrument_.open()) {
            return EXIT_FAILED;
        }
        const int status = carry_out_all();
        if (status != EXIT_OK && status != EXIT_INSTRUMENT_ERRORS) {
            return status;
        }
        instrument_.close();
        if (!output_.commit(&error) || (plot_output_ && !plot_output_->commit(&error)) ||
            !recorder_.finish(&error)) {
            say(error);
            return EXIT_FAILED;
        }
        return status;
    }

private:
    struct ending {
        instrument_session& instrument;
        reply_output& output;
        std::optional<reply_output>& plot;
        ~ending() {
            instrument.close();
            output.abandon();
            if (plot) {
                plot->abandon();
            }
        }
    };

    // Where --plot draws: an SVG file, or the terminal plot on standard
    // output (which output_ already is when the numbers go nowhere).
    bool open_plot(std::string* error) {
        if (chosen_.plot.empty() || (chosen_.plot == "-" && chosen_.output.empty())) {
            return true;
        }
        plot_output_.emplace();
        return plot_output_->open(chosen_.plot == "-" ? "" : chosen_.plot, error);
    }

    reply_output& plot_destination() { return plot_output_ ? *plot_output_ : output_; }

    // How the next reply's samples are taken, when they are.
    const sample_settings* sample_settings_for_reply() {
        if (!chosen_.samples) {
            return nullptr;
        }
        samples_.type = *chosen_.samples;
        samples_.scale = chosen_.scale;
        samples_.csv = chosen_.csv;
        samples_.numbers = chosen_.plot.empty() || !chosen_.output.empty();
        samples_.header = replies_ == 0;
        envelope_ = waveform::envelope();
        samples_.plot = chosen_.plot.empty() ? nullptr : &envelope_;
        return &samples_;
    }

    // Draws the reply's samples where --plot says.
    bool draw_plot(const std::string& command, std::string* error) {
        std::string title = instrument_.address() + "  " + command;
        while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) {
            title.pop_back();
        }
        const waveform::plot_labels labels = waveform::labels_for(chosen_.scale, title);
        std::string picture;
        if (chosen_.plot == "-") {
            app_platform::use_utf8_output();
            picture = waveform::terminal_plot(
                envelope_, waveform::labels_for(chosen_.scale, text::for_terminal(title)),
                app_platform::terminal_columns(80));
        } else {
            picture = waveform::svg_plot(envelope_, labels);
        }
        reply_output& to = plot_destination();
        return to.write(picture.data(), picture.size(), error) && to.flush(error);
    }

    // Every command in turn. EXIT_OK, EXIT_INSTRUMENT_ERRORS when the error
    // queue held entries, or the status of the failure.
    int carry_out_all() {
        int instrument_errors = 0;
        for (;;) {
            std::string command;
            std::string error;
            const command_source::result next = commands_.next(&command, &error);
            if (next == command_source::result::end) {
                return instrument_errors > 0 ? EXIT_INSTRUMENT_ERRORS : EXIT_OK;
            }
            if (next == command_source::result::failed) {
                say(error);
                return EXIT_USAGE;
            }
            if (command.empty() || command.back() != '\n') {
                command += '\n';
            }
            if (!carry_out(command)) {
                return EXIT_FAILED;
            }
            if (chosen_.check_errors) {
                const int found = empty_error_queue(instrument_, command);
                if (found < 0) {
                    return EXIT_FAILED;
                }
                instrument_errors += found;
            }
        }
    }

    // Sends one command and, for a query, writes its whole reply out.
    bool carry_out(const std::string& command) {
        const bool sent = instrument_.send(command);
        say_dropped(instrument_.take_dropped_replies(), command);
        if (!sent) {
            return false;
        }
        if (command.find('?') == std::string::npos) {
            recorder_.command(command);
            return true;
        }
        if (replies_ > 0 && !chosen_.plot.empty() && chosen_.plot != "-") {
            say("--plot " + chosen_.plot + ": one picture holds one reply, and " + shown(command) +
                " is a second query");
            return false;
        }
        reply_settings settings;
        settings.block = chosen_.block;
        settings.max_bytes = chosen_.max_bytes;
        settings.show_progress = show_progress_;
        settings.samples = sample_settings_for_reply();
        settings.record = &recorder_;
        recorder_.begin_reply(command);
        std::string error;
        if (!read_reply(instrument_, settings, output_, &error)) {
            recorder_.drop_reply();
            // Where the reply could not be written, the output is at fault,
            // not the command.
            if (output_.failed()) {
                say(error);
            } else if (!error.empty()) {
                say(shown(command) + ": " + error);
            }
            return false;
        }
        ++replies_;
        recorder_.end_reply();
        if (!chosen_.plot.empty() && !draw_plot(command, &error)) {
            say(error);
            return false;
        }
        return true;
    }

    const run_options& chosen_;
    command_source commands_;
    instrument_session instrument_;
    bool show_progress_ = false;
    reply_output output_;
    std::optional<reply_output> plot_output_;  // where --plot draws, beside output_
    sample_settings samples_;
    waveform::envelope envelope_;
    int replies_ = 0;
    recorder recorder_;  // --record
};

}  // namespace

int run_batch(const exchange::run_options& chosen) {
    batch_session running(chosen);
    return running.run();
}

}  // namespace console
