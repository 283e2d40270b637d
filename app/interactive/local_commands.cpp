/*
 * Carries out the console's own commands, the lines that start with '.'. run_local_command splits
 * a line into its first word and the rest, finds the entry in the LOCAL_COMMANDS table with that
 * name or second name, and calls that entry's function. The same table supplies the text of .help
 * and the names that local_command_names returns. .source reads a file through command_source and
 * hands each line back to the caller's line_runner one file deeper; console_state.sourcing holds
 * the files under way, so that a loop fails, and so does nesting at MOST_SOURCE_DEPTH. .save,
 * .record and .timeout act on the shared console_state: the last reply, the recorder and the
 * instrument session.
 */
#include "local_commands.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include "app/exchange/commands.h"
#include "app/exchange/messages.h"
#include "app/exchange/output.h"
#include "app/pipeline/block_filter.h"
#include "common/numbers.h"
#include "common/text.h"
#include "display.h"
#include "exchange.h"
#include "waveform_commands.h"

namespace interactive {

using exchange::command_source;
using exchange::reply_output;
using exchange::say;

namespace {

// .source files within .source files: a file that sources itself stops here.
constexpr int MOST_SOURCE_DEPTH = 8;

// "%g" keeps six significant digits and drops trailing zeros, so 0.5 gives "0.5" and 30.0 gives
// "30"; 32 bytes hold any double in this form.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The first word of `line` and what follows it, blanks between taken off.
std::pair<std::string, std::string> split_word(const std::string& line) {
    // Only blanks and tabs separate words. ".save  --block out.bin" gives {".save", "--block
    // out.bin"}, and a line of one word gives an empty rest. Blanks after the rest are kept.
    const std::size_t end = line.find_first_of(" \t");
    if (end == std::string::npos) {
        return {line, ""};
    }
    const std::size_t rest = line.find_first_not_of(" \t", end);
    return {line.substr(0, end), rest == std::string::npos ? "" : line.substr(rest)};
}

outcome save(const console_state& state, const std::string& argument) {
    // Three forms. "--block FILE" takes the rest as the path. A bare "--block" leaves the path
    // empty, so it is refused below. Any other argument of more than one word is a single file
    // name, so ".save my run.bin" writes "my run.bin".
    auto [path, rest] = split_word(argument);
    const bool block = path == "--block";
    if (block) {
        path = rest;
    } else if (!rest.empty()) {
        path = argument;  // a name with blanks in it
    }
    if (path.empty()) {
        say(".save needs a file name: .save FILE or .save --block FILE");
        return outcome::failed;
    }
    if (!state.have_reply) {
        say(".save: there is no reply to save (none yet, or the last query failed)");
        return outcome::failed;
    }
    // The block's data goes straight to the file, not through a copy of it.
    struct destination {
        reply_output file;
        std::string error;
        std::uint64_t written = 0;
    } to;
    const std::string_view reply = state.last_reply.view();
    bool saved = to.file.open(path, &to.error);
    if (saved && block) {
        // The filter passes on only the data of the reply's block. Each piece goes to the
        // callback, which counts it and writes it at once, and the write's result is what the
        // callback returns.
        pipeline::block_filter filter(
            [](void* context, const char* bytes, std::size_t length) {
                auto* into = static_cast<destination*>(context);
                into->written += length;
                return into->file.write(bytes, length, &into->error);
            },
            &to);
        // A failure with no file error lies in the reply itself, and filter.error() describes it.
        // When to.error is set, the write failed, and the check below reports it.
        if ((!filter.feed(reply.data(), reply.size()) || !filter.finish()) && to.error.empty()) {
            say(".save --block: the last " + filter.error());
            return outcome::failed;
        }
    } else if (saved) {
        saved = to.file.write(reply.data(), reply.size(), &to.error);
        // Without --block the whole reply is written, so the count is the reply's size.
        to.written = reply.size();
    }
    // Short-circuiting means commit runs only when the open and every write succeeded; otherwise
    // the first error found is said.
    if (!saved || !to.error.empty() || !to.file.commit(&to.error)) {
        say(to.error);
        return outcome::failed;
    }
    inform("saved " + grouped(static_cast<std::size_t>(to.written)) + " bytes to " +
           text::for_terminal(path) + "\n");
    return outcome::done;
}

// Runs the lines of the file at `path`, `depth` files deep.
outcome run_file(const std::string& path, int depth, const line_runner& run_line) {
    std::string error;
    // The depth in a file counts one above the line that sourced it.
    command_source lines({}, {path});
    if (!lines.open(&error)) {
        say(error);
        return outcome::failed;
    }
    // A failed line does not stop the file. Later lines still run, and the file as a whole then
    // ends as failed.
    outcome result = outcome::done;
    for (;;) {
        std::string line;
        const command_source::result next = lines.next(&line, &error);
        if (next == command_source::result::end) {
            return result;
        }
        if (next == command_source::result::failed) {
            say(error);
            return outcome::failed;
        }
        const outcome each = run_line(line, depth + 1);
        // Ctrl-C gives up the rest of the file too.
        if (each == outcome::quit || each == outcome::stop || each == outcome::interrupted) {
            return each;
        }
        if (each == outcome::failed) {
            result = outcome::failed;
        }
    }
}

outcome source(console_state& state, const std::string& path, int depth,
               const line_runner& run_line) {
    if (path.empty()) {
        say(".source needs a file name");
        return outcome::failed;
    }
    // depth is how many files deep the .source line itself runs. With a limit of 8, a .source at
    // depth 8 or more is refused before anything is opened.
    if (depth >= MOST_SOURCE_DEPTH) {
        say(".source " + text::for_terminal(path) + ": more than " +
            std::to_string(MOST_SOURCE_DEPTH) + " files within each other");
        return outcome::failed;
    }
    // A file that runs itself, directly or through others, would multiply
    // the work with every line: each file runs once at a time.
    std::error_code unresolved;
    // weakly_canonical resolves ".." and symbolic links in the part of the path that exists, so
    // "dir/../x.txt" and "x.txt" count as the same file. When it fails, the path as given is used.
    std::string identity = std::filesystem::weakly_canonical(path, unresolved).string();
    if (unresolved || identity.empty()) {
        identity = path;
    }
    if (std::find(state.sourcing.begin(), state.sourcing.end(), identity) != state.sourcing.end()) {
        say(".source " + text::for_terminal(path) + ": the file is being run already (a loop)");
        return outcome::failed;
    }
    // The entry is pushed before the file runs and popped after, so only files nested inside each
    // other count as a loop. The same file sourced twice one after the other runs both times.
    state.sourcing.push_back(identity);
    const outcome result = run_file(path, depth, run_line);
    state.sourcing.pop_back();
    return result;
}

// .record FILE begins recording what is sent and received (or, while a
// recording is under way, sends it to FILE instead); .record off writes it.
outcome record(console_state& state, const std::string& argument) {
    if (argument.empty()) {
        say(".record needs a file name, or off: .record FILE, .record off");
        return outcome::failed;
    }
    // Only the exact word "off" stops recording; a file named off needs another spelling such as
    // "./off".
    if (argument == "off") {
        if (!state.recording.recording()) {
            say(".record off: nothing is being recorded");
            return outcome::failed;
        }
        return finish_recording(state) ? outcome::done : outcome::failed;
    }
    std::string error;
    // While recording, a file name moves the recording rather than starting a new one. The old
    // path is kept to name it in the message, whether the move succeeds or fails.
    if (state.recording.recording()) {
        const std::string before = state.recording.path();
        if (!state.recording.move_to(argument, &error)) {
            say(".record: " + error + " (still recording to " + text::for_terminal(before) + ")");
            return outcome::failed;
        }
        inform("recording to " + text::for_terminal(argument) + " instead of " +
               text::for_terminal(before) + ", what was recorded so far too\n");
        return outcome::done;
    }
    if (!state.recording.start(argument, &error)) {
        say(".record: " + error);
        return outcome::failed;
    }
    inform("recording to " + text::for_terminal(argument) + " until .record off\n");
    return outcome::done;
}

}  // namespace

// With nothing being recorded this returns true, so the session's end can call it whatever state
// it is in.
bool finish_recording(console_state& state) {
    if (!state.recording.recording()) {
        return true;
    }
    // The path is copied before finish so that the message can name where the recording went.
    const std::string path = state.recording.path();
    std::string error;
    if (!state.recording.finish(&error)) {
        say(".record: " + error +
            "; the recording goes on: .record off to write it again, "
            ".record FILE to write it elsewhere");
        return false;
    }
    inform("recorded the session in " + text::for_terminal(path) + "\n");
    return true;
}

namespace {

outcome set_timeout(console_state& state, const std::string& argument) {
    // With no argument the current timeout is shown and nothing changes.
    if (argument.empty()) {
        inform("timeout: " + seconds_text(state.instrument.timeout_seconds()) + " s\n");
        return outcome::done;
    }
    // Any argument that parse_seconds rejects fails with the message below; the timeout changes
    // only on success.
    const auto seconds = numbers::parse_seconds(argument);
    if (!seconds) {
        say(".timeout needs seconds above 0 and at most 86400, such as 0.5, not '" +
            text::for_terminal(argument) + "'");
        return outcome::failed;
    }
    state.instrument.set_timeout_seconds(*seconds);
    return outcome::done;
}

// .trace on|off, .errors on|off.
outcome switch_on_or_off(const std::string& name, const std::string& argument, bool* on) {
    // The match is exact and case-sensitive. On failure *on is left as it was.
    if (argument != "on" && argument != "off") {
        say(name + " needs on or off");
        return outcome::failed;
    }
    *on = argument == "on";
    return outcome::done;
}

// Declared ahead because the .help entry in LOCAL_COMMANDS calls it, while it in turn reads that
// table.
std::string help_text();

// The local commands: their names, their lines of .help, and what they do.
struct local_command {
    const char* name;
    const char* other_name;  // nullptr, or a second name for the same command
    const char* help;        // its lines of .help
    // Every entry gets the same arguments, and each lambda ignores those it does not need. Lambdas
    // without captures convert to this function pointer type.
    outcome (*run)(console_state& state, const std::string& name, const std::string& argument,
                   int depth, const line_runner& run_line);
};

// The order here is the order of .help and of local_command_names. run_local_command takes the
// first entry whose name matches.
const local_command LOCAL_COMMANDS[] = {
    {".help", nullptr, "  .help               this list\n",
     [](console_state&, const std::string&, const std::string&, int, const line_runner&) {
         inform(help_text());
         return outcome::done;
     }},
    {".quit", ".exit", "  .quit, .exit        end the session (so does Ctrl-D)\n",
     [](console_state&, const std::string&, const std::string&, int, const line_runner&) {
         return outcome::quit;
     }},
    {".timeout", nullptr,
     "  .timeout [SECONDS]  show or set the wait for the connection, for the instrument\n"
     "                      to take each piece of a command and for each piece of a\n"
     "                      reply\n",
     [](console_state& state, const std::string&, const std::string& argument, int,
        const line_runner&) { return set_timeout(state, argument); }},
    {".trace", nullptr, "  .trace on|off       describe every block sent and received\n",
     [](console_state& state, const std::string& name, const std::string& argument, int,
        const line_runner&) {
         bool on = false;
         const outcome result = switch_on_or_off(name, argument, &on);
         if (result == outcome::done) {
             state.instrument.set_trace(on);
         }
         return result;
     }},
    {".errors", nullptr,
     "  .errors on|off      after each command, show what the instrument's error\n"
     "                      queue (SYST:ERR?) held; on first shows what it holds\n"
     "                      already, as earlier errors\n",
     [](console_state& state, const std::string& name, const std::string& argument, int,
        const line_runner&) {
         // was_on marks the switch from off to on. Only then is the queue emptied first, so that
         // errors already there are not blamed on the next command.
         const bool was_on = state.check_errors;
         const outcome result = switch_on_or_off(name, argument, &state.check_errors);
         // What the queue holds from before is nothing the next command did.
         if (result == outcome::done && state.check_errors && !was_on &&
             state.instrument.is_open() && !empty_queue(state, "")) {
             return outcome::failed;
         }
         return result;
     }},
    {".save", nullptr,
     "  .save FILE          write the last reply to FILE exactly as received\n"
     "  .save --block FILE  write just the data of the last reply's IEEE 488.2 block\n",
     [](console_state& state, const std::string&, const std::string& argument, int,
        const line_runner&) { return save(state, argument); }},
    {".plot", nullptr,
     "  .plot [TYPE] [FILE] draw the last reply's block as samples of TYPE (int8,\n"
     "                      int16be, float32, ...; the last one given, else int8)\n"
     "                      in the terminal, or as an SVG picture in FILE\n",
     [](console_state& state, const std::string&, const std::string& argument, int,
        const line_runner&) { return plot_last_reply(state, argument); }},
    {".samples", nullptr, "  .samples TYPE FILE  write the last reply's samples to FILE as CSV\n",
     [](console_state& state, const std::string&, const std::string& argument, int,
        const line_runner&) { return write_last_samples(state, argument); }},
    {".record", nullptr,
     "  .record FILE        record what is sent and received from now on, as an\n"
     "                      instrument file for zelquip-sim --instrument (while\n"
     "                      recording: write the recording to FILE instead)\n"
     "  .record off         write the recording (so does the session's end)\n",
     [](console_state& state, const std::string&, const std::string& argument, int,
        const line_runner&) { return record(state, argument); }},
    {".reconnect", nullptr, "  .reconnect          close the connection and open it again\n",
     [](console_state& state, const std::string&, const std::string&, int, const line_runner&) {
         return reconnect(state) ? outcome::done : outcome::failed;
     }},
    {".source", nullptr, "  .source FILE        run the lines of FILE\n",
     [](console_state& state, const std::string&, const std::string& argument, int depth,
        const line_runner& run_line) { return source(state, argument, depth, run_line); }},
};

std::string help_text() {
    std::string text = "Local commands:\n";
    for (const local_command& each : LOCAL_COMMANDS) {
        text += each.help;
    }
    return text +
           "Any other line goes to the instrument; a line with '?' is a query, and its\n"
           "reply is shown. Ctrl-C gives up a reply (or the line being typed).\n";
}

}  // namespace

// Each second name follows its command's name, so ".quit" comes before ".exit".
std::vector<std::string> local_command_names() {
    std::vector<std::string> names;
    for (const local_command& each : LOCAL_COMMANDS) {
        names.emplace_back(each.name);
        if (each.other_name != nullptr) {
            names.emplace_back(each.other_name);
        }
    }
    return names;
}

outcome run_local_command(console_state& state, const std::string& line, int depth,
                          const line_runner& run_line) {
    const auto [name, argument] = split_word(line);
    for (const local_command& each : LOCAL_COMMANDS) {
        // Names match exactly and case-sensitively; ".HELP" is unknown.
        if (name == each.name || (each.other_name != nullptr && name == each.other_name)) {
            return each.run(state, name, argument, depth, run_line);
        }
    }
    say("unknown command '" + text::for_terminal(name) + "' (see .help)");
    return outcome::failed;
}

}  // namespace interactive
