/*
 * Reads the command line into one run: the batch or interactive console (exchange::run_options), a
 * scan, a web view, a capture, or a request for help or the version. OPTIONS pairs each option's
 * name with the runs that take it (a used_by bitmask), its help text and a lambda that writes into
 * one shared settings value. parse feeds each option found by command_line::option_reader through
 * first_of, which records the first option only some runs take, and then through its lambda. It
 * stops at the first problem, at help or at version. settle then checks the whole combination,
 * trying capture, web, scan and the consoles in that order. help_text builds its option list from
 * the same table.
 */
#include "options.h"

#include <filesystem>

#include "app/exchange/commands.h"
#include "app/exchange/exit_status.h"
#include "common/command_line.h"
#include "common/numbers.h"
#include "common/text.h"
#include "instrument_file/writer.h"

namespace app {

namespace {

// What the options set, whichever run they are for.
struct settings {
    // Filled for both consoles; settle returns it only when no --capture, --web or --scan was
    // given.
    exchange::run_options chosen;
    // Filled by --scan, --parallel and --json, and also by -t and -q, so it is complete whichever
    // run settle picks.
    scan_command::scan_request scan;
    // Set only once --scan's RANGE has parsed, so a bad range never leaves a half-filled scan
    // behind.
    bool scanning = false;
    web::web_request web;
    // Set only once --web's [HOST:]PORT has parsed; it makes settle pick the web run unless
    // --capture was given.
    bool serving = false;
    capture_command::capture_request capture;
    // Set by a valid --capture N; settle checks it before everything else.
    bool capturing = false;
    bool help = false;
    bool version = false;
};

// Which runs take an option.
enum used_by : unsigned {
    // No bits: first_of files an ANY option under none of the run-only slots, but it still counts
    // as one --capture does not take, unless it is help or version.
    ANY = 0,
    BATCH = 1,      // only the batch console: not -i, not --scan
    CONSOLE = 2,    // the batch or the interactive console: not --scan
    SCAN_ONLY = 4,  // only --scan
    WEB_ONLY = 8,   // only --web
    CAPTURE = 16,   // --capture takes it too
    // Options for --capture alone; giving one without --capture is refused in settle.
    CAPTURE_ONLY = 32,
};

using entry = command_line::option<settings>;
using problem = std::optional<std::string>;

// Builds the usage message, e.g. bad_value("--every", "seconds above 0…", "x") gives "--every
// needs seconds above 0…, not 'x'". The user's value passes through text::for_terminal before it
// is quoted.
problem bad_value(const char* option, const std::string& wanted, const char* value) {
    return std::string(option) + " needs " + wanted + ", not '" + text::for_terminal(value) + "'";
}

// Keeps only the first sample-detail option given. If neither --samples nor --plot appears,
// settle_samples names this option in its message.
void note_detail(settings& s, const char* name) {
    if (s.chosen.first_sample_detail.empty()) {
        s.chosen.first_sample_detail = name;
    }
}

// Sets one number of the samples' scale from the value of option `name`.
problem set_scale_number(settings& s, const char* name, double waveform::value_scale::*field,
                         const char* value) {
    note_detail(s, name);
    const auto number = numbers::parse_real(value);
    if (!number) {
        return bad_value(name, "a number such as 2.5, -1 or 4e-3", value);
    }
    // A pointer to member picks which number of chosen.scale is set, e.g. &value_scale::offset
    // with "-1" sets offset to -1.
    s.chosen.scale.*field = *number;
    return std::nullopt;
}

const entry OPTIONS[] = {
    {{"command", 'c', "TEXT"},
     BATCH | CONSOLE | CAPTURE,
     "Options",
     "send TEXT (a line feed is added when it has none);\n"
     "may be given many times",
     [](settings& s, const char* value) -> problem {
         // Too long a command is refused while the options are read, before any connection is
         // opened.
         if (!exchange::command_fits(value)) {
             return "-c: the command is longer than the 1 MiB an instrument takes";
         }
         // Commands are kept in the order they are given, which is the order they are sent in.
         s.chosen.commands.emplace_back(value);
         return std::nullopt;
     }},
    {{"file", 'f', "FILE"},
     BATCH | CONSOLE,
     nullptr,
     "send the commands in FILE, one per line, after any -c;\n"
     "blank lines and lines starting with # are skipped;\n"
     "- reads standard input; a line may hold 1 MiB",
     [](settings& s, const char* value) -> problem {
         s.chosen.files.emplace_back(value);
         return std::nullopt;
     }},
    {{"output", 'o', "FILE"},
     BATCH | CONSOLE | CAPTURE,
     nullptr,
     "write replies to FILE, which appears only when every\n"
     "query succeeded (a pipe or device is written directly)",
     [](settings& s, const char* value) -> problem {
         // An empty name, as from -o '', is refused here rather than when the file is written.
         if (*value == '\0') {
             return "--output needs a file name";
         }
         s.chosen.output = value;
         return std::nullopt;
     }},
    {{"record", 0, "FILE"},
     BATCH,
     nullptr,
     "write what was sent and received as an instrument file\n"
     "for zelquip-sim --instrument (binary replies in files\n"
     "beside it), which appears only when every query\n"
     "succeeded; no other output may go to its files",
     [](settings& s, const char* value) -> problem {
         if (*value == '\0') {
             return "--record needs a file name";
         }
         s.chosen.record = value;
         return std::nullopt;
     }},
    {{"block", 0, nullptr},
     BATCH | CONSOLE,
     nullptr,
     "each reply is an IEEE 488.2 block (#<n><length><bytes>,\n"
     "or #0 to the end): write just its bytes",
     [](settings& s, const char*) -> problem {
         s.chosen.block = true;
         return std::nullopt;
     }},
    {{"max-bytes", 0, "N"},
     BATCH | CONSOLE,
     nullptr,
     "fail when a reply is longer than N bytes (suffixes K, M,\n"
     "G: powers of 1024); no limit by default",
     [](settings& s, const char* value) -> problem {
         // parse_size gives an empty optional on bad input, and the same member then shows whether
         // it worked. Following the help text, "64K" would be 65536.
         s.chosen.max_bytes = numbers::parse_size(value);
         return s.chosen.max_bytes
                    ? std::nullopt
                    : bad_value("--max-bytes", "a size such as 1000, 64K, 16M or 2G", value);
     }},
    {{"samples", 0, "TYPE"},
     BATCH | CAPTURE,
     nullptr,
     "each reply is an IEEE 488.2 block of samples of TYPE:\n"
     "int8, uint8, int16, uint16, int32, uint32, float32 or\n"
     "float64, le or be after the multi-byte ones (int16be;\n"
     "little-endian when not said): write one value a line",
     [](settings& s, const char* value) -> problem {
         // A failed parse leaves samples empty, and the message lists every accepted name from
         // SAMPLE_TYPE_NAMES.
         s.chosen.samples = samples::parse_sample_type(value);
         return s.chosen.samples
                    ? std::nullopt
                    : bad_value("--samples", "one of " + std::string(samples::SAMPLE_TYPE_NAMES),
                                value);
     }},
    {{"scale", 0, "A"},
     BATCH | CAPTURE,
     nullptr,
     "write each sample times A (default 1)",
     [](settings& s, const char* value) -> problem {
         // --scale and --offset also mark the capture as scaled. --x-increment, --x-origin and
         // --unit do not.
         s.capture.scaled = true;
         return set_scale_number(s, "--scale", &waveform::value_scale::scale, value);
     }},
    {{"offset", 0, "B"},
     BATCH | CAPTURE,
     nullptr,
     "plus B (default 0)",
     [](settings& s, const char* value) -> problem {
         s.capture.scaled = true;
         return set_scale_number(s, "--offset", &waveform::value_scale::offset, value);
     }},
    {{"x-increment", 0, "DT"},
     BATCH | CAPTURE,
     nullptr,
     "write \"time,value\" lines: the time of sample i is\n"
     "T0 + i * DT",
     [](settings& s, const char* value) -> problem {
         note_detail(s, "--x-increment");
         const auto step = numbers::parse_real(value);
         // The test is written !(step > 0) rather than step <= 0, so NaN is refused as well as 0
         // and negative numbers, because any comparison with NaN is false.
         if (!step || !(*step > 0)) {
             return bad_value("--x-increment", "a number above 0, such as 1e-9", value);
         }
         s.chosen.scale.x_increment = *step;
         return std::nullopt;
     }},
    {{"x-origin", 0, "T0"},
     BATCH | CAPTURE,
     nullptr,
     "T0 of those times (default 0)",
     [](settings& s, const char* value) -> problem {
         return set_scale_number(s, "--x-origin", &waveform::value_scale::x_origin, value);
     }},
    {{"unit", 0, "UNIT"},
     BATCH | CAPTURE,
     nullptr,
     "what the values are in (V, mV): labels the CSV header\n"
     "(\"time (s),value (V)\") and the plots' value axis",
     [](settings& s, const char* value) -> problem {
         note_detail(s, "--unit");
         // An empty unit is refused before plain_unit is asked.
         if (*value == '\0' || !text::plain_unit(value)) {
             return bad_value("--unit", text::PLAIN_UNIT_RULE, value);
         }
         s.chosen.scale.unit = value;
         return std::nullopt;
     }},
    {{"csv", 0, nullptr},
     BATCH,
     nullptr,
     "a header line first, then \"index,value\" (or\n"
     "\"time,value\") rows, for a spreadsheet or pandas",
     [](settings& s, const char*) -> problem {
         note_detail(s, "--csv");
         s.chosen.csv = true;
         return std::nullopt;
     }},
    {{"plot", 0, "FILE"},
     BATCH,
     nullptr,
     "draw the samples (int8 unless --samples says) as an SVG\n"
     "picture in FILE, or with - in the terminal in braille;\n"
     "the numbers are then written only to --output",
     [](settings& s, const char* value) -> problem {
         if (*value == '\0') {
             return "--plot needs a file name, or - for the terminal";
         }
         s.chosen.plot = value;
         return std::nullopt;
     }},
    {{"timeout", 't', "SECONDS"},
     CAPTURE,
     nullptr,
     "wait for the connection, for the instrument to take\n"
     "each piece of a command and for each piece of a reply\n"
     "at most SECONDS (a decimal such as 0.5; default 3)",
     [](settings& s, const char* value) -> problem {
         const auto seconds = numbers::parse_seconds(value);
         if (!seconds) {
             return bad_value("--timeout", "seconds above 0 and at most 86400, such as 0.5", value);
         }
         // One -t value is copied into every request, so it applies to whichever run settle picks.
         s.chosen.timeout_seconds = *seconds;
         s.scan.timeout_seconds = *seconds;
         s.web.timeout_seconds = *seconds;
         s.capture.timeout_seconds = *seconds;
         return std::nullopt;
     }},
    {{"trace", 0, nullptr},
     CONSOLE,
     nullptr,
     "describe every block sent and received on standard error",
     [](settings& s, const char*) -> problem {
         s.chosen.trace = true;
         return std::nullopt;
     }},
    {{"quiet", 'q', nullptr},
     CAPTURE,
     nullptr,
     "no progress meter",
     [](settings& s, const char*) -> problem {
         // As with -t, -q is copied into every request.
         s.chosen.quiet = true;
         s.scan.quiet = true;
         s.web.quiet = true;
         s.capture.quiet = true;
         return std::nullopt;
     }},
    {{"check-errors", 0, nullptr},
     CONSOLE,
     nullptr,
     "after each command, read the instrument's error queue\n"
     "(SYST:ERR?) and show what it held on standard error",
     [](settings& s, const char*) -> problem {
         s.chosen.check_errors = true;
         return std::nullopt;
     }},
    {{"help", 'h', nullptr},
     ANY,
     nullptr,
     "show this help and exit",
     [](settings& s, const char*) -> problem {
         s.help = true;
         return std::nullopt;
     }},
    {{"version", 'V', nullptr},
     ANY,
     nullptr,
     "show the version and exit",
     [](settings& s, const char*) -> problem {
         s.version = true;
         return std::nullopt;
     }},
    {{"interactive", 'i', nullptr},
     CONSOLE,
     "The interactive console",
     "type commands at a prompt, one per line, and see each\n"
     "reply: text as it is, a block or binary reply as one\n"
     "line with its size; lines that start with '.' are the\n"
     "console's own (.help lists them); -t, --trace and\n"
     "--check-errors apply. The history is kept in\n"
     "$XDG_STATE_HOME/zelquip/history (or\n"
     "~/.local/state/zelquip/history). Without a terminal,\n"
     "the lines of standard input are run the same way and\n"
     "standard output carries only the replies.",
     [](settings& s, const char*) -> problem {
         s.chosen.interactive = true;
         return std::nullopt;
     }},
    {{"scan", 0, "RANGE"},
     ANY,
     "Finding instruments",
     "ask every address of RANGE (A.B.C.D/P with P from 16\n"
     "to 32, or one address) who it is; a row on standard\n"
     "output for each that accepts a connection on port\n"
     "1861, in address order: the address, the reply time in\n"
     "milliseconds and the identity (or why there is none);\n"
     "-t and -q apply, a summary goes to standard error",
     [](settings& s, const char* value) -> problem {
         std::string error;
         // parse_range either gives the addresses or fills error. The range text is kept too,
         // because a web run with --scan takes it as scan_range.
         const auto addresses = scan::parse_range(value, &error);
         if (!addresses) {
             return text::for_terminal(error);
         }
         s.scanning = true;
         s.scan.range = value;
         s.scan.addresses = *addresses;
         return std::nullopt;
     }},
    {{"parallel", 0, "N"},
     SCAN_ONLY,
     nullptr,
     "connections at once (default 256)",
     [](settings& s, const char* value) -> problem {
         // The upper bound and the message both come from MOST_PARALLEL, so the two always agree.
         const auto count = numbers::parse_count(value, scan_command::MOST_PARALLEL);
         if (!count) {
             const std::string wanted =
                 "a whole number from 1 to " + std::to_string(scan_command::MOST_PARALLEL);
             return bad_value("--parallel", wanted.c_str(), value);
         }
         s.scan.parallel = *count;
         return std::nullopt;
     }},
    {{"json", 0, nullptr},
     SCAN_ONLY,
     nullptr,
     "one JSON object per line instead of the table",
     [](settings& s, const char*) -> problem {
         s.scan.json = true;
         return std::nullopt;
     }},
    {{"web", 0, "[HOST:]PORT"},
     ANY,
     "The web view",
     "serve the instrument at ADDRESS in a browser: its\n"
     "identity, the live trace and a command line, on HOST\n"
     "(default 127.0.0.1; [::1]:PORT for IPv6) and PORT (0:\n"
     "a free one) until Ctrl-C. Several ADDRESSes, or --scan\n"
     "RANGE for every instrument a scan finds: a rack, one\n"
     "page with a live tile for each and each one's own page.\n"
     "The first line on standard output is the page's\n"
     "address with its key, http://HOST:PORT/?key=KEY; no\n"
     "request without the key is answered. -t applies to\n"
     "the instruments",
     [](settings& s, const char* value) -> problem {
         std::string error;
         // On success listen holds both host and port. A port of 0 asks for a free one, as the
         // help says.
         const auto listen = web::parse_listen(value, &error);
         if (!listen) {
             return "--web: " + error;
         }
         s.serving = true;
         s.web.host = listen->host;
         s.web.port = listen->port;
         return std::nullopt;
     }},
    {{"web-key-file", 0, "FILE"},
     WEB_ONLY,
     nullptr,
     "take the key from the first line of FILE (readable by\n"
     "its owner alone; 32 or more letters, digits, - or _)\n"
     "instead of a new random one",
     [](settings& s, const char* value) -> problem {
         if (*value == '\0') {
             return "--web-key-file needs a file name";
         }
         s.web.key_file = value;
         return std::nullopt;
     }},
    {{"web-public", 0, nullptr},
     WEB_ONLY,
     nullptr,
     "allow a HOST that others can reach: the key is then the\n"
     "only guard, and the traffic is not encrypted",
     [](settings& s, const char*) -> problem {
         s.web.public_ok = true;
         return std::nullopt;
     }},
    {{"capture", 0, "N"},
     CAPTURE_ONLY,
     "Captures",
     "N rounds: each round sends the one -c QUERY to every\n"
     "ADDRESS (one connection each, side by side) and stores\n"
     "each reply's block of samples (--samples TYPE, as sent:\n"
     "no conversion) in the NetCDF file -o FILE.nc, one\n"
     "variable per instrument over time, with --scale,\n"
     "--offset, --unit and --x-increment as attributes any\n"
     "reader applies. FILE appears (replacing one that was\n"
     "there) once the first round is in; each round is in it\n"
     "as soon as it is taken. A lost instrument's missing\n"
     "traces are fill values; Ctrl-C keeps every round done",
     [](settings& s, const char* value) -> problem {
         // Rounds are capped at 2000000000 by parse_count and then widened to the 64-bit count.
         const auto rounds = numbers::parse_count(value, 2000000000);
         if (!rounds) {
             return bad_value("--capture", "a whole number of rounds above 0", value);
         }
         s.capturing = true;
         s.capture.count = static_cast<std::uint64_t>(*rounds);
         return std::nullopt;
     }},
    {{"every", 0, "SECONDS"},
     CAPTURE_ONLY,
     nullptr,
     "start a round every SECONDS (a decimal such as 0.2);\n"
     "by default each round starts when the last one ends.\n"
     "A round that overruns is not made up for",
     [](settings& s, const char* value) -> problem {
         const auto seconds = numbers::parse_seconds(value);
         if (!seconds) {
             return bad_value("--every", "seconds above 0 and at most 86400, such as 0.2", value);
         }
         s.capture.every_seconds = *seconds;
         return std::nullopt;
     }},
};

// The first option given that only some runs take, to name in a message.
struct first_of {
    std::string console;      // only the consoles
    std::string batch;        // only the batch console
    std::string scan;         // only --scan
    std::string web;          // only --web
    std::string capture;      // only --capture
    std::string not_capture;  // one --capture does not take

    // Each option fills every empty slot its bits select. For "-c X --scan R", -c fills console
    // and batch with "-c", and settle then reports "--scan cannot be combined with -c". The name
    // is recorded as it was typed, short or long.
    void note(const entry& option, const std::string& name) {
        const auto keep = [&name](std::string& first) {
            if (first.empty()) {
                first = name;
            }
        };
        if ((option.used_by & CONSOLE) != 0) {
            keep(console);
        }
        if ((option.used_by & BATCH) != 0) {
            keep(batch);
        }
        if ((option.used_by & SCAN_ONLY) != 0) {
            keep(scan);
        }
        if ((option.used_by & WEB_ONLY) != 0) {
            keep(web);
        }
        if ((option.used_by & CAPTURE_ONLY) != 0) {
            keep(capture);
        }
        // Options with neither capture bit fill not_capture. Help and version are never recorded
        // there.
        if ((option.used_by & (CAPTURE | CAPTURE_ONLY)) == 0 && name != "--help" && name != "-h" &&
            name != "--version" && name != "-V") {
            keep(not_capture);
        }
    }
};

// --samples, --plot and the options that go with them, together.
problem settle_samples(exchange::run_options& chosen) {
    const bool samples = chosen.samples.has_value();
    const bool plot = !chosen.plot.empty();
    // E.g. --csv alone sets first_sample_detail to "--csv", and the result is "--csv needs
    // --samples or --plot".
    if (!samples && !plot && !chosen.first_sample_detail.empty()) {
        return chosen.first_sample_detail + " needs --samples or --plot";
    }
    // When both --samples and --plot are given, the message names --samples.
    if ((samples || plot) && chosen.block) {
        return std::string(samples ? "--samples" : "--plot") +
               " cannot be combined with --block (both take the block's data)";
    }
    // An x-origin left at 0 passes even without --x-increment, so "--x-origin 0" alone is
    // accepted.
    if (chosen.scale.x_origin != 0 && !chosen.scale.x_increment) {
        return "--x-origin needs --x-increment";
    }
    if (plot && !samples) {
        // This default runs only after the --block check, so --plot with --block is still refused
        // above.
        chosen.samples = samples::sample_type{};  // int8 unless told
    }
    return std::nullopt;
}

// Whether two paths name one file that would be written (a device or a
// pipe may take two outputs).
bool one_file(const std::string& a, const std::string& b) {
    std::error_code failed;
    // Both calls share one error code. If it ends up set, the raw strings are compared; otherwise
    // the canonical paths are compared, so "./a" and "a" count as one file.
    const auto first = std::filesystem::weakly_canonical(a, failed);
    const auto second = std::filesystem::weakly_canonical(b, failed);
    if (failed ? a != b : first != second) {
        return false;
    }
    const auto status = std::filesystem::status(a, failed);
    // A match counts as one file if the path does not exist yet, is a regular file, or its status
    // cannot be read. An existing device such as /dev/null may be named twice.
    return failed || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status);
}

// Two outputs on one path: the one written last would take the other's
// place, and one of them would be lost.
problem settle_outputs(const exchange::run_options& chosen) {
    struct output {
        const char* option;
        const std::string& path;
    };
    // Collected in the order --output, --plot, --record. A --plot of "-" draws in the terminal and
    // writes no file, so it is left out.
    std::vector<output> outputs;
    if (!chosen.output.empty()) {
        outputs.push_back({"--output", chosen.output});
    }
    if (!chosen.plot.empty() && chosen.plot != "-") {
        outputs.push_back({"--plot", chosen.plot});
    }
    if (!chosen.record.empty()) {
        outputs.push_back({"--record", chosen.record});
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            // Each pair is checked once (i < j). The message names the option that comes earlier
            // in that order first.
            if (one_file(outputs[i].path, outputs[j].path)) {
                return std::string(outputs[i].option) + " and " + outputs[j].option +
                       " name one file, " + text::for_terminal(outputs[j].path) +
                       ": one would take the other's place";
            }
        }
    }
    if (!chosen.record.empty()) {
        // The recording writes reply files beside the --record file. could_be tells whether
        // another output's path might be one of those names. The record path itself is skipped by
        // comparing paths.
        const instrument_file::reply_file_names replies(chosen.record);
        for (const output& each : outputs) {
            if (each.path != chosen.record && replies.could_be(each.path)) {
                return std::string(each.option) +
                       " and --record: " + text::for_terminal(each.path) +
                       " may be one of the recording's reply files";
            }
        }
    }
    return std::nullopt;
}

// An argument as a shell would take it back: as it is, or in single quotes.
std::string shell_word(const std::string& word) {
    // A word counts as plain only if it is not empty and uses only these characters. Anything
    // else, the empty word included, is put in single quotes.
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_./:@%+=,-") == std::string::npos;
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        // Each ' becomes '\'' (close the quotes, an escaped quote, open them again), so "it's"
        // becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// --capture and what goes with it.
parsed settle_capture(settings& s, const first_of& first, int argc, char** argv, int rest) {
    // Names the first option given that capture does not take, e.g. --trace or --scan, in the
    // words it was typed with.
    if (!first.not_capture.empty()) {
        return usage_error{"--capture cannot be combined with " + first.not_capture};
    }
    exchange::run_options& chosen = s.chosen;
    capture_command::capture_request& capture = s.capture;
    // The one query is sent to every target each round, so zero or several -c are refused.
    if (chosen.commands.size() != 1) {
        return usage_error{"--capture needs one -c QUERY, sent to every ADDRESS each round"};
    }
    if (!chosen.samples) {
        return usage_error{"--capture needs --samples TYPE: how the traces' samples are stored"};
    }
    if (chosen.output.empty()) {
        return usage_error{"--capture needs -o FILE.nc, the file the captures go to"};
    }
    if (!capture_command::is_netcdf_name(chosen.output)) {
        return usage_error{
            "--capture writes a NetCDF file: -o needs a name that ends in .nc, not '" +
            text::for_terminal(chosen.output) + "'"};
    }
    // This check is repeated here because the capture path never reaches settle_samples.
    if (chosen.scale.x_origin != 0 && !chosen.scale.x_increment) {
        return usage_error{"--x-origin needs --x-increment"};
    }
    if (rest >= argc) {
        return usage_error{"ADDRESS, an instrument to capture from, is missing after the options"};
    }
    capture.query = chosen.commands.front();
    capture.type = *chosen.samples;
    capture.scale = chosen.scale;
    capture.output = chosen.output;
    // Every argument after the options is a target.
    capture.targets.assign(argv + rest, argv + argc);
    // The history is the whole command line with argv[0] written as "zelquip" and each argument
    // quoted by shell_word, e.g. --capture 5 -c 'WAV:DATA?'. The ? is outside the plain set, so
    // that argument gets quotes.
    for (int i = 0; i < argc; ++i) {
        capture.history += (i == 0 ? "zelquip" : " " + shell_word(argv[i]));
    }
    return capture;
}

// What the options add up to, once they are all read.
parsed settle(settings& s, const first_of& first, int argc, char** argv, int rest) {
    // Capture is checked first, so a capture run reports its own conflicts through not_capture
    // rather than the checks below.
    if (s.capturing) {
        return settle_capture(s, first, argc, argv, rest);
    }
    // Capture-only options such as --every are refused when --capture is absent.
    if (!first.capture.empty()) {
        return usage_error{first.capture + " needs --capture"};
    }
    if (s.serving) {
        // --json is SCAN_ONLY, so first.scan would not catch it together with --web. It is refused
        // here by name.
        if (s.scan.json) {
            return usage_error{"--web cannot be combined with --json"};
        }
        if (!first.console.empty()) {
            return usage_error{"--web cannot be combined with " + first.console};
        }
        // Only a loopback host is taken without --web-public.
        if (!web::is_loopback(s.web.host) && !s.web.public_ok) {
            return usage_error{"--web on " + text::for_terminal(s.web.host) +
                               ", which others can reach, needs --web-public"};
        }
        // With --scan the web run serves what the scan finds: an ADDRESS is refused, and the
        // scan's addresses, range and parallel count move into the web request. -t was copied
        // already.
        if (s.scanning) {
            if (rest < argc) {
                return usage_error{"--web with --scan serves what the scan finds, not '" +
                                   text::for_terminal(argv[rest]) + "'"};
            }
            s.web.scan = s.scan.addresses;
            s.web.scan_range = s.scan.range;
            s.web.parallel = s.scan.parallel;
            return s.web;
        }
        if (rest >= argc) {
            return usage_error{"ADDRESS, the instrument to serve, is missing after --web"};
        }
        // All arguments after the options become the instruments served.
        s.web.targets.assign(argv + rest, argv + argc);
        return s.web;
    }
    // Options for --web alone, such as --web-key-file, are refused when --web is absent.
    if (!first.web.empty()) {
        return usage_error{first.web + " needs --web"};
    }
    if (s.scanning) {
        // Refuses the options first_of recorded as console options, such as --trace, -c or -i.
        if (!first.console.empty()) {
            return usage_error{"--scan cannot be combined with " + first.console};
        }
        if (rest < argc) {
            return usage_error{"--scan takes no ADDRESS, not '" + text::for_terminal(argv[rest]) +
                               "'"};
        }
        return s.scan;
    }
    if (!first.scan.empty()) {
        return usage_error{first.scan + " needs --scan"};
    }
    // -i takes the console options but not the batch-only ones, such as --record or --csv.
    if (s.chosen.interactive && !first.batch.empty()) {
        return usage_error{"--interactive cannot be combined with " + first.batch};
    }
    // Sample checks come before output checks, because settle_samples may set samples for --plot.
    if (const problem wrong = settle_samples(s.chosen)) {
        return usage_error{*wrong};
    }
    if (const problem wrong = settle_outputs(s.chosen)) {
        return usage_error{*wrong};
    }
    if (rest >= argc) {
        return usage_error{"ADDRESS is missing after the options"};
    }
    // Only the first argument after the options is used; any later ones are ignored, as the help
    // says.
    s.chosen.address = argv[rest];
    return s.chosen;
}

}  // namespace

std::vector<command_line::option_name> option_names() { return command_line::names_of(OPTIONS); }

parsed parse(int argc, char** argv) {
    settings s;
    first_of first;
    command_line::option_reader reader(argc, argv, option_names());
    while (const auto found = reader.next()) {
        // A problem the reader finds, such as an unknown option, ends the parse before any
        // option's value is applied.
        if (!found->error.empty()) {
            return usage_error{found->error};
        }
        const entry& option = OPTIONS[static_cast<std::size_t>(found->index)];
        // Noted before the value is applied, so first_of holds the name even when the value is
        // bad.
        first.note(option, found->name);
        if (const problem wrong = option.apply(s, found->value)) {
            return usage_error{*wrong};
        }
        // Help and version are checked after every option, so "-h --max-bytes x" shows help, while
        // "--max-bytes x -h" stops at the bad value first.
        if (s.help) {
            return show_help{};
        }
        if (s.version) {
            return show_version{};
        }
    }
    // first_argument is the index of the first argument that is not an option; settle reads every
    // ADDRESS from there.
    return settle(s, first, argc, argv, reader.first_argument());
}

std::string help_text() {
    // The fixed usage text frames help_of(OPTIONS), so the option list follows the table's order,
    // headings and texts.
    return R"(Usage: zelquip ADDRESS
       zelquip [OPTIONS] ADDRESS
       zelquip -i [-t SECONDS] [--trace] [--check-errors] ADDRESS
       zelquip --scan RANGE [--parallel N] [--json] [-t SECONDS] [-q]
       zelquip --web [HOST:]PORT [--web-key-file FILE] [--web-public] ADDRESS...
       zelquip --web [HOST:]PORT [...] --scan RANGE [--parallel N] [-t SECONDS]
       zelquip --capture N [--every SECONDS] -c QUERY --samples TYPE [--scale A]
               [--offset B] [--unit UNIT] [--x-increment DT [--x-origin T0]]
               -o FILE.nc ADDRESS...
Talks to a networked oscilloscope at ADDRESS, TCP port 1861.

With ADDRESS alone, a dotted IPv4 address, asks the instrument who it is and
prints "Scope's reply: ..." (the identification query, *idn?).

With options, ADDRESS may also be a host name, an IPv6 address or either with
a port: scope-3.lab, scope-3.lab:18610, 2001:db8::5, [2001:db8::5]:18610.
Every address of a name is tried in turn, all within the --timeout.

With options, sends commands on one connection, in order. A command that
contains '?' is a query: its whole reply is written, byte for byte, to
standard output (or --output) before the next command goes out. Without -c
or -f the one command is *IDN?. Options come before ADDRESS; anything after
ADDRESS is ignored (--web takes every ADDRESS).

)" + command_line::help_of(OPTIONS) +
           R"(
A progress meter appears on standard error (when it is a terminal) while a
reply of more than 1 MiB goes to a file or a pipe.

Failures are shown on standard error as "zelquip: CAPTION: TEXT" notices
from the link, or "zelquip: what: why" for the console's own.

Exit status:
  0    every command was sent and every query answered; for --scan, an
       instrument identified itself
  1    a failure: connection, sending, reading, a bad block, --max-bytes,
       the output file; for --scan, no instrument identified itself
  2    a usage error: unknown option, bad value, missing ADDRESS, unreadable -f
  3    --check-errors found errors in the instrument's queue
  130  interrupted (Ctrl-C); no partial output file is left, and a scan
       prints the rows found so far (other signals: 128 plus their number)
  141  the reader of standard output went away (a closed pipe)

Examples:
  zelquip 192.0.2.10
  zelquip -c '*RST' -c '*OPC?' 192.0.2.10
  zelquip --block -o wave.bin -c 'WAV:DATA?' 192.0.2.10
  zelquip --samples int16be --csv -o wave.csv -c 'WAV:DATA?' 192.0.2.10
  zelquip --plot - -c 'WAV:DATA?' 192.0.2.10
  zelquip -f setup.txt --check-errors 192.0.2.10
  zelquip --trace -c '*IDN?' 192.0.2.10
  zelquip --scan 192.0.2.0/24
  zelquip --web 8080 scope-3.lab
  zelquip --capture 500 --every 0.2 -c 'WAV:DATA?' --samples int8 --scale 0.01 \
          --unit V -o run.nc scope-1.lab scope-2.lab
)";
}

}  // namespace app
