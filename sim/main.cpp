// zelquip-sim: a simulated networked oscilloscope on TCP port 1861.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/command_line.h"
#include "common/numbers.h"
#include "common/sample_type.h"
#include "common/text.h"
#include "instrument.h"
#include "instrument_file/reader.h"
#include "net/host_port.h"
#include "server.h"
#include "simulator.h"
#include "stop.h"

namespace {

// The exit status for a usage error, also returned when the instrument file cannot be loaded.
constexpr int EXIT_USAGE = 2;

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "zelquip-sim: %s\nTry 'zelquip-sim --help' for more information.\n",
                 problem.c_str());
    return EXIT_USAGE;
}

// Everything the command line chooses, filled option by option by the table's functions before
// anything is built.
struct settings {
    sim::instrument_settings instrument;
    std::string instrument_file;  // --instrument
    bool identity_given = false;
    // Kept so that the conflict with --instrument names the option the user wrote first.
    std::string first_wave_option;  // the first of --points, --wave, ... given
    sim::fault shape;
    int max_clients = 256;
    double idle_seconds = 60;
    bool help = false;
    bool version = false;
};

using entry = command_line::option<settings>;
using problem = std::optional<std::string>;

// The value passes through text::for_terminal before it is echoed.
problem bad_value(const char* option, const std::string& wanted, const char* value) {
    return std::string(option) + " needs " + wanted + ", not '" + text::for_terminal(value) + "'";
}

void note_wave_option(settings& s, const char* name) {
    // Only the first wave option is recorded; later ones leave it as it is.
    if (s.first_wave_option.empty()) {
        s.first_wave_option = name;
    }
}

// Each entry ends with the function that applies its value to settings, returning the problem text
// for a bad value or nullopt.
const entry OPTIONS[] = {
    {{"identity", 'i', "TEXT"},
     0,
     "Options",
     "the reply to *IDN? (default\n"
     "ZELQUIP,SIMULATED-SCOPE,SIM00001,0.1.0)",
     [](settings& s, const char* value) -> problem {
         s.instrument.identity = value;
         // Recorded so that an instrument file's identity does not override this one, whichever
         // order the two options come in.
         s.identity_given = true;
         return std::nullopt;
     }},
    {{"points", 'n', "N"},
     0,
     nullptr,
     "waveform samples, 0 to 999999999 (default 10000; at most\n"
     "999999999 bytes of them)",
     [](settings& s, const char* value) -> problem {
         note_wave_option(s, "--points");
         // Bounded by MOST_POINTS here; the limit in bytes, which depends on the sample format, is
         // checked after every option has been read.
         const auto points = numbers::parse_whole(value, sim::MOST_POINTS);
         if (!points) {
             return bad_value("--points", "a whole number from 0 to 999999999", value);
         }
         s.instrument.points = *points;
         return std::nullopt;
     }},
    {{"instrument", 0, "FILE"},
     0,
     nullptr,
     "serve the instrument that FILE describes (dialogues,\n"
     "properties, errors: see zelquip-sim(5)) in place of the\n"
     "built-in one; --identity still applies, the waveform\n"
     "options do not",
     [](settings& s, const char* value) -> problem {
         // Only the path is kept here; the file is loaded after all options, once it is known
         // whether any wave option was given.
         s.instrument_file = value;
         return std::nullopt;
     }},
    {{"wave", 0, "SHAPE"},
     0,
     nullptr,
     "sine (default) or triangle (3, 5, ..., 251, ..., 5: one\n"
     "byte a sample, period 250, for checking every byte)",
     [](settings& s, const char* value) -> problem {
         note_wave_option(s, "--wave");
         const std::string_view shape = value;
         if (shape != "sine" && shape != "triangle") {
             return bad_value("--wave", "sine or triangle", value);
         }
         s.instrument.wave.is = shape == "sine" ? sim::wave_settings::shape::sine
                                                : sim::wave_settings::shape::triangle;
         return std::nullopt;
     }},
    {{"free-run", 0, nullptr},
     0,
     nullptr,
     "a free-running trigger: each trace starts where the\n"
     "sine is when it is asked for, over noise that does not\n"
     "repeat each period, so that traces one after another\n"
     "differ (by default every trace is the same)",
     [](settings& s, const char*) -> problem {
         // Only marks the wave as free-running; where each trace starts is worked out per query
         // from the instrument's start time.
         note_wave_option(s, "--free-run");
         s.instrument.wave.free_running = true;
         return std::nullopt;
     }},
    {{"frequency", 0, "HZ"},
     0,
     nullptr,
     "the sine's frequency, 1 to 500000 (default 400: four\n"
     "periods in 10,000 samples; a sample is taken every\n"
     "microsecond)",
     [](settings& s, const char* value) -> problem {
         note_wave_option(s, "--frequency");
         const auto hertz = numbers::parse_real(value);
         // Limited to 1 to 500000 Hz, so the sine's period runs from 2 to 1000000 samples.
         if (!hertz || *hertz < sim::LEAST_FREQUENCY || *hertz > sim::MOST_FREQUENCY) {
             return bad_value("--frequency", "hertz from 1 to 500000", value);
         }
         s.instrument.wave.frequency_hz = *hertz;
         return std::nullopt;
     }},
    {{"amplitude", 0, "A"},
     0,
     nullptr,
     "the sine's amplitude, a share of full scale from 0 to 1\n"
     "(default 0.8), with a little noise, the same each time",
     [](settings& s, const char* value) -> problem {
         note_wave_option(s, "--amplitude");
         const auto share = numbers::parse_real(value);
         // Parsed as a real number, then range-checked; an amplitude of 0 leaves the noise alone.
         if (!share || *share < 0 || *share > 1) {
             return bad_value("--amplitude", "a share of full scale from 0 to 1", value);
         }
         s.instrument.wave.amplitude = *share;
         return std::nullopt;
     }},
    {{"sample-format", 0, "TYPE"},
     0,
     nullptr,
     "how each sample is stored: int8 (default), uint8, int16,\n"
     "uint16, int32, uint32, float32 or float64, le or be\n"
     "after the multi-byte ones (int16be); floats from -1 to 1",
     [](settings& s, const char* value) -> problem {
         note_wave_option(s, "--sample-format");
         // Any parsed type is accepted here; its byte width later bounds --points.
         const auto format = samples::parse_sample_type(value);
         if (!format) {
             return bad_value("--sample-format",
                              "one of " + std::string(samples::SAMPLE_TYPE_NAMES), value);
         }
         s.instrument.wave.format = *format;
         return std::nullopt;
     }},
    {{"fault", 'f', "MODE"},
     0,
     nullptr,
     "misbehave on purpose, one of:\n"
     "  silent        accept, never answer\n"
     "  slow=SECONDS  start each reply block late\n"
     "  split         send headers and data a byte at a time\n"
     "  blocks=N      cut each reply into blocks of N bytes\n"
     "  oversize      pad the identity to 1000 bytes\n"
     "  close-header  close in the middle of a reply's header\n"
     "  close-data    close in the middle of a reply's data\n"
     "  stall         stop part way through a block, stay open\n"
     "  reset         reset the connection after a query",
     [](settings& s, const char* value) -> problem {
         std::string error;
         // A bad mode is explained in error, which passes through text::for_terminal before it is
         // shown.
         const auto parsed = sim::parse_fault(value, &error);
         if (!parsed) {
             return "--fault: " + text::for_terminal(error);
         }
         s.shape = *parsed;
         return std::nullopt;
     }},
    {{"max-clients", 0, "N"},
     0,
     nullptr,
     "clients served at once, 1 to 65536 (default 256);\n"
     "the next one is closed at once",
     [](settings& s, const char* value) -> problem {
         const auto count = numbers::parse_count(value, 65536);
         if (!count) {
             return bad_value("--max-clients", "a whole number from 1 to 65536", value);
         }
         s.max_clients = *count;
         return std::nullopt;
     }},
    {{"idle", 0, "SECONDS"},
     0,
     nullptr,
     "close a client that sends nothing, or leaves a message\n"
     "incomplete, for this long (a decimal; default 60)",
     [](settings& s, const char* value) -> problem {
         const auto seconds = numbers::parse_seconds(value);
         if (!seconds) {
             return bad_value("--idle", "seconds above 0 and at most 86400, such as 0.5", value);
         }
         s.idle_seconds = *seconds;
         return std::nullopt;
     }},
    {{"help", 'h', nullptr},
     0,
     nullptr,
     "show this help and exit",
     [](settings& s, const char*) -> problem {
         s.help = true;
         return std::nullopt;
     }},
    {{"version", 'V', nullptr},
     0,
     nullptr,
     "show the version and exit",
     [](settings& s, const char*) -> problem {
         s.version = true;
         return std::nullopt;
     }},
};

// The defaults that the table's help names.
static_assert(sim::DEFAULT_IDENTITY == "ZELQUIP,SIMULATED-SCOPE,SIM00001,0.1.0");
// Ties the numbers in the help text to the constants, so changing one without the other stops the
// build.
static_assert(sim::DEFAULT_POINTS == 10000 && sim::MOST_POINTS == 999999999);

void print_help() {
    // Built as one string so that the option table's help can be spliced into the fixed text.
    const std::string help =
        "Usage: zelquip-sim [OPTIONS] [ADDRESS[:PORT]]\n"
        "A simulated networked oscilloscope: listens on ADDRESS (default 127.0.0.1),\n"
        "an IPv4 or IPv6 address (in brackets when a port follows: [::1]:18610),\n"
        "TCP port PORT (default 1861), and answers framed commands until SIGINT or\n"
        "SIGTERM.\n"
        "\n"
        "Commands (case-insensitive, trailing line feed optional):\n"
        "  *IDN?       identity: MAKER,MODEL,SERIAL,FIRMWARE\n"
        "  *RST        reset the settings (the error queue and registers stay)\n"
        "  *CLS        clear the error queue and the event status register\n"
        "  *OPC? *OPC *WAI  operation complete (at once)\n"
        "  *ESR? *ESE N *ESE?  event status register; its enable register\n"
        "  *STB? *SRE N *SRE?  status byte; service request enable register\n"
        "  *TST?       self-test: 0, passed\n"
        "  SYST:ERR?   next error from the queue, 0,\"No error\" when empty\n"
        "  WAV:DATA?   the waveform as an IEEE 488.2 definite-length block\n"
        "An unknown command queues -113,\"Undefined header\"; an unknown query gets\n"
        "no reply. Every connection shares one instrument: one error queue.\n"
        "\n" +
        command_line::help_of(OPTIONS) +
        "\n"
        "Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot listen or can no\n"
        "longer take connections, 2 on a usage error.\n"
        "\n"
        "Example:\n"
        "  zelquip-sim --fault slow=5 127.0.0.1 &\n"
        "  zelquip 127.0.0.1\n";
    std::fputs(help.c_str(), stdout);
}

// Serves until a request to stop, or until the server can no longer take
// connections.
int serve(const settings& chosen, const std::string& address, std::uint16_t port) {
    // Set up before the server starts and before the loop below waits on stop requests.
    sim::hold_stop_requests();

    sim::server_options options;
    options.address = address;
    options.port = port;
    // Each session gets its own copy of the instrument settings. The copies share one state and
    // one wave table through their pointers, so every connection sees one error queue and one set
    // of registers.
    options.make_session = [instrument = chosen.instrument, shape = chosen.shape] {
        return sim::make_simulator_session(instrument, shape);
    };
    options.max_clients = chosen.max_clients;
    options.idle_seconds = chosen.idle_seconds;
    // Log lines go to standard error with the program's prefix; %.*s prints the view without
    // needing a terminating null.
    options.log = [](std::string_view line) {
        std::fprintf(stderr, "zelquip-sim: %.*s\n", static_cast<int>(line.size()), line.data());
    };
    std::string error;
    // Despite its name, this is the running server; null means it could not start, and error says
    // why.
    auto instrument = sim::server::start(options, &error);
    if (!instrument) {
        std::fprintf(stderr, "zelquip-sim: %s\n", error.c_str());
        return 1;
    }
    // An IPv6 address contains ':' and is shown in brackets, as in "[::1]:1861", so the port stays
    // readable.
    const std::string shown =
        address.find(':') != std::string::npos ? "[" + address + "]" : address;
    std::fprintf(stderr, "zelquip-sim: listening on %s:%u\n", shown.c_str(),
                 static_cast<unsigned>(port));
    // Wait for a request to stop, looking now and then whether the server
    // still takes connections: one that cannot must not go on running deaf.
    std::string stopped_by;
    // An empty result means no stop request yet, so the loop goes round again; the name of what
    // stopped it ends the loop.
    while ((stopped_by = sim::wait_for_stop(250)).empty()) {
        if (instrument->failed()) {
            // The server is stopped before the failure is logged and 1 is returned, the exit
            // status the help gives for this case.
            instrument->stop();
            std::fprintf(stderr, "zelquip-sim: stopped: %s\n", instrument->failure().c_str());
            return 1;
        }
    }
    instrument->stop();
    std::fprintf(stderr, "zelquip-sim: stopped by %s (%d connections served)\n", stopped_by.c_str(),
                 instrument->accepted());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    settings chosen;
    command_line::option_reader reader(argc, argv, command_line::names_of(OPTIONS));
    // Options are applied in the order given, and the first parse error or bad value ends the run
    // with status 2.
    while (const auto found = reader.next()) {
        if (!found->error.empty()) {
            return usage_error(found->error);
        }
        const entry& option = OPTIONS[static_cast<std::size_t>(found->index)];
        // apply runs the entry's function, and a problem ends the run before the next option is
        // read.
        if (const problem wrong = option.apply(chosen, found->value)) {
            return usage_error(*wrong);
        }
        // Checked after each option, so --help exits at once even if later options are bad, while
        // a bad option before it still wins.
        if (chosen.help) {
            print_help();
            return 0;
        }
        if (chosen.version) {
            std::printf("zelquip-sim %s\n", ZELQUIP_VERSION);
            return 0;
        }
    }
    const auto sample_bytes = static_cast<std::uint64_t>(chosen.instrument.wave.format.bytes);
    // Divides rather than multiplies, so the check cannot overflow: float64 allows 999999999 / 8 =
    // 124999999 points, and 125000000 is refused.
    if (chosen.instrument.points > sim::MOST_POINTS / sample_bytes) {
        return usage_error("--points " + std::to_string(chosen.instrument.points) + " of " +
                           chosen.instrument.wave.format.name() +
                           " make more than the 999999999 bytes a block holds");
    }
    // Built once here and shared with every session through the settings; it is built even when an
    // instrument file is given.
    chosen.instrument.table = std::make_shared<const sim::wave_table>(chosen.instrument.wave);
    if (!chosen.instrument_file.empty()) {
        // Any waveform option conflicts with a file, since the file's dialogues decide every
        // reply.
        if (!chosen.first_wave_option.empty()) {
            return usage_error(chosen.first_wave_option +
                               " cannot be combined with --instrument (the file says what "
                               "each query gets)");
        }
        std::string error;
        auto described = instrument_file::load_instrument_file(chosen.instrument_file, &error);
        if (!described) {
            std::fprintf(stderr, "zelquip-sim: %s\n", error.c_str());
            // A file that cannot be loaded counts as a usage error.
            return EXIT_USAGE;
        }
        // The file's identity applies only when --identity was not given.
        if (!chosen.identity_given) {
            chosen.instrument.identity = described->identity;
        }
        chosen.instrument.described =
            std::make_shared<const instrument_file::instrument_description>(std::move(*described));
    }
    // The index of the first argument left after the options.
    const int rest = reader.first_argument();
    // More than one remaining argument is refused, and the message names the second.
    if (argc - rest > 1) {
        return usage_error("one ADDRESS at most, not '" + text::for_terminal(argv[rest + 1]) + "'");
    }
    const char* const given = rest < argc ? argv[rest] : "127.0.0.1";
    net::host_port where;
    // Port 1861 is used when the address names none.
    if (!net::split_host_port(given, 1861, &where)) {
        return usage_error(
            "ADDRESS needs an IPv4 or IPv6 address, with a port from 1 to 65535 "
            "after it where one is given, not '" +
            text::for_terminal(given) + "'");
    }
    return serve(chosen, std::string(where.host), where.port);
}
