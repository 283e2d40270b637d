#include "options.h"

#include <getopt.h>

#include "app/console/commands.h"
#include "app/console/exit_status.h"
#include "common/numbers.h"

namespace console {

namespace {

enum long_only : int {
    OPT_BLOCK = 256,
    OPT_MAX_BYTES,
    OPT_TRACE,
    OPT_CHECK_ERRORS,
    OPT_SCAN,
    OPT_PARALLEL,
    OPT_JSON,
};

const option LONG_OPTIONS[] = {
    {"command", required_argument, nullptr, 'c'},
    {"file", required_argument, nullptr, 'f'},
    {"output", required_argument, nullptr, 'o'},
    {"block", no_argument, nullptr, OPT_BLOCK},
    {"max-bytes", required_argument, nullptr, OPT_MAX_BYTES},
    {"timeout", required_argument, nullptr, 't'},
    {"trace", no_argument, nullptr, OPT_TRACE},
    {"quiet", no_argument, nullptr, 'q'},
    {"check-errors", no_argument, nullptr, OPT_CHECK_ERRORS},
    {"interactive", no_argument, nullptr, 'i'},
    {"scan", required_argument, nullptr, OPT_SCAN},
    {"parallel", required_argument, nullptr, OPT_PARALLEL},
    {"json", no_argument, nullptr, OPT_JSON},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// "+": stop at ADDRESS, the first argument that is not an option.
// ":": a missing value is reported as ':', apart from an unknown option.
const char* const SHORT_OPTIONS = "+:c:f:o:t:qihV";

}  // namespace

parsed parse(int argc, char** argv) {
    options chosen;
    scan_request scan;
    bool scanning = false;
    // The first option given that only the console takes, and the first that
    // only the scan takes, to name in a message.
    std::string console_only;
    std::string scan_only;
    // The first option given that the interactive console cannot take.
    std::string batch_only;
    opterr = 0;
    optind = 1;
    for (;;) {
        int long_index = -1;
        const int found = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, &long_index);
        if (found == -1) {
            break;
        }
        // The argument that held the option, to name it in a message.
        const std::string named = argv[optind - 1 < argc ? optind - 1 : argc - 1];
        // The option's own name, however it was written ("--max-bytes=5", "-cTEXT").
        const std::string name = long_index >= 0 ? std::string("--") + LONG_OPTIONS[long_index].name
                                                 : std::string("-") + static_cast<char>(found);
        const bool for_console = found == 'c' || found == 'f' || found == 'o' ||
                                 found == OPT_BLOCK || found == OPT_MAX_BYTES ||
                                 found == OPT_TRACE || found == OPT_CHECK_ERRORS;
        if ((for_console || found == 'i') && console_only.empty()) {
            console_only = name;
        }
        const bool for_batch = found == 'c' || found == 'f' || found == 'o' || found == OPT_BLOCK ||
                               found == OPT_MAX_BYTES;
        if (for_batch && batch_only.empty()) {
            batch_only = name;
        }
        if ((found == OPT_PARALLEL || found == OPT_JSON) && scan_only.empty()) {
            scan_only = name;
        }
        switch (found) {
            case 'c':
                if (!command_fits(optarg)) {
                    return usage_error{
                        "-c: the command is longer than the 1 MiB an instrument "
                        "takes"};
                }
                chosen.commands.emplace_back(optarg);
                break;
            case 'f':
                chosen.files.emplace_back(optarg);
                break;
            case 'o':
                if (*optarg == '\0') {
                    return usage_error{"--output needs a file name"};
                }
                chosen.output = optarg;
                break;
            case OPT_BLOCK:
                chosen.block = true;
                break;
            case OPT_MAX_BYTES: {
                const auto size = numbers::parse_size(optarg);
                if (!size) {
                    return usage_error{
                        "--max-bytes needs a size such as 1000, 64K, 16M or 2G, not '" +
                        std::string(optarg) + "'"};
                }
                chosen.max_bytes = size;
                break;
            }
            case 't': {
                const auto seconds = numbers::parse_seconds(optarg);
                if (!seconds) {
                    return usage_error{
                        "--timeout needs seconds above 0 and at most 86400, such as 0.5, "
                        "not '" +
                        std::string(optarg) + "'"};
                }
                chosen.timeout_seconds = *seconds;
                break;
            }
            case OPT_TRACE:
                chosen.trace = true;
                break;
            case 'q':
                chosen.quiet = true;
                break;
            case OPT_CHECK_ERRORS:
                chosen.check_errors = true;
                break;
            case 'i':
                chosen.interactive = true;
                break;
            case OPT_SCAN: {
                std::string error;
                const auto addresses = scan::parse_range(optarg, &error);
                if (!addresses) {
                    return usage_error{error};
                }
                scanning = true;
                scan.range = optarg;
                scan.addresses = *addresses;
                break;
            }
            case OPT_PARALLEL: {
                const auto count = numbers::parse_count(optarg, MOST_PARALLEL);
                if (!count) {
                    return usage_error{"--parallel needs a whole number from 1 to " +
                                       std::to_string(MOST_PARALLEL) + ", not '" +
                                       std::string(optarg) + "'"};
                }
                scan.parallel = *count;
                break;
            }
            case OPT_JSON:
                scan.json = true;
                break;
            case 'h':
                return show_help{};
            case 'V':
                return show_version{};
            case ':':
                return usage_error{"option '" + named + "' needs a value"};
            default:
                if (optopt != 0 && named.rfind("--", 0) != 0) {
                    return usage_error{std::string("unknown option '-") +
                                       static_cast<char>(optopt) + "'"};
                }
                return usage_error{"unknown option '" + named + "'"};
        }
    }
    if (scanning) {
        if (!console_only.empty()) {
            return usage_error{"--scan cannot be combined with " + console_only};
        }
        if (optind < argc) {
            return usage_error{"--scan takes no ADDRESS, not '" + std::string(argv[optind]) + "'"};
        }
        scan.timeout_seconds = chosen.timeout_seconds;
        scan.quiet = chosen.quiet;
        return scan;
    }
    if (!scan_only.empty()) {
        return usage_error{scan_only + " needs --scan"};
    }
    if (chosen.interactive && !batch_only.empty()) {
        return usage_error{"--interactive cannot be combined with " + batch_only};
    }
    if (optind >= argc) {
        return usage_error{"ADDRESS is missing after the options"};
    }
    chosen.address = argv[optind];
    return chosen;
}

const char* help_text() {
    return R"(Usage: zelquip ADDRESS
       zelquip [OPTIONS] ADDRESS
       zelquip -i [-t SECONDS] [--trace] [--check-errors] ADDRESS
       zelquip --scan RANGE [--parallel N] [--json] [-t SECONDS] [-q]
Talks to a networked oscilloscope at the IPv4 ADDRESS, TCP port 1861.

With ADDRESS alone, asks the instrument who it is and prints
"Scope's reply: ..." (the identification query, *idn?).

With options, sends commands on one connection, in order. A command that
contains '?' is a query: its whole reply is written, byte for byte, to
standard output (or --output) before the next command goes out. Without -c
or -f the one command is *IDN?. Options come before ADDRESS; anything after
ADDRESS is ignored.

Options:
  -c, --command TEXT   send TEXT (a line feed is added when it has none);
                       may be given many times
  -f, --file FILE      send the commands in FILE, one per line, after any -c;
                       blank lines and lines starting with # are skipped;
                       - reads standard input; a line may hold 1 MiB
  -o, --output FILE    write replies to FILE, which appears only when every
                       query succeeded (a pipe or device is written directly)
      --block          each reply is an IEEE 488.2 block (#<n><length><bytes>,
                       or #0 to the end): write just its bytes
      --max-bytes N    fail when a reply is longer than N bytes (suffixes K, M,
                       G: powers of 1024); no limit by default
  -t, --timeout SECONDS
                       wait for the connection and for each piece of a reply
                       at most SECONDS (a decimal such as 0.5; default 3)
      --trace          describe every block sent and received on standard error
  -q, --quiet          no progress meter
      --check-errors   after each command, read the instrument's error queue
                       (SYST:ERR?) and show what it held on standard error
  -h, --help           show this help and exit
  -V, --version        show the version and exit

The interactive console:
  -i, --interactive    type commands at a prompt, one per line, and see each
                       reply: text as it is, a block or binary reply as one
                       line with its size; lines that start with '.' are the
                       console's own (.help lists them); -t, --trace and
                       --check-errors apply. The history is kept in
                       $XDG_STATE_HOME/zelquip/history (or
                       ~/.local/state/zelquip/history). Without a terminal,
                       the lines of standard input are run the same way and
                       standard output carries only the replies.

Finding instruments:
      --scan RANGE     ask every address of RANGE (A.B.C.D/P with P from 16
                       to 32, or one address) who it is; a row on standard
                       output for each that accepts a connection on port
                       1861, in address order: the address, the reply time in
                       milliseconds and the identity (or why there is none)
      --parallel N     connections at once (default 256)
      --json           one JSON object per line instead of the table
  -t and -q apply as above; a summary goes to standard error.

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
  zelquip -f setup.txt --check-errors 192.0.2.10
  zelquip --trace -c '*IDN?' 192.0.2.10
  zelquip --scan 192.0.2.0/24
)";
}

}  // namespace console
