// zelquip-sim: a simulated networked oscilloscope on TCP port 1861.
#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/numbers.h"
#include "instrument.h"
#include "server.h"
#include "simulator.h"
#include "stop.h"

namespace {

constexpr int EXIT_USAGE = 2;

void print_help() {
    std::printf(
        "Usage: zelquip-sim [OPTIONS] [ADDRESS]\n"
        "A simulated networked oscilloscope: listens on ADDRESS (default 127.0.0.1),\n"
        "TCP port 1861, and answers framed commands until SIGINT or SIGTERM.\n"
        "\n"
        "Commands (case-insensitive, trailing line feed optional):\n"
        "  *IDN?       identity: MAKER,MODEL,SERIAL,FIRMWARE\n"
        "  *RST *CLS   reset; clear the error queue and status\n"
        "  *OPC? *ESR? operation complete (1); event status register\n"
        "  SYST:ERR?   next error from the queue, 0,\"No error\" when empty\n"
        "  WAV:DATA?   the waveform as an IEEE 488.2 definite-length block\n"
        "An unknown command queues -113,\"Undefined header\"; an unknown query gets\n"
        "no reply.\n"
        "\n"
        "Options:\n"
        "  -i, --identity TEXT  the reply to *IDN? (default %s)\n"
        "  -n, --points N       waveform samples, 0 to %llu (default %llu)\n"
        "  -f, --fault MODE     misbehave on purpose, one of:\n"
        "                         silent        accept, never answer\n"
        "                         slow=SECONDS  start each reply block late\n"
        "                         split         send headers and data a byte at a time\n"
        "                         blocks=N      cut replies into blocks of at most N bytes\n"
        "                         oversize      pad the identity to 1000 bytes\n"
        "                         close-header  close in the middle of a reply's header\n"
        "                         close-data    close in the middle of a reply's data\n"
        "                         stall         stop in the middle of a block, keep the "
        "connection\n"
        "                         reset         reset the connection after a query\n"
        "      --max-clients N  clients served at once, 1 to 65536 (default 256); the next\n"
        "                       one is closed at once\n"
        "      --idle SECONDS   close a client that sends nothing, or leaves a message\n"
        "                       incomplete, for this long (a decimal; default 60)\n"
        "  -h, --help           show this help and exit\n"
        "  -V, --version        show the version and exit\n"
        "\n"
        "Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot listen or can no longer\n"
        "take connections, 2 on a usage error.\n"
        "\n"
        "Example:\n"
        "  zelquip-sim --fault slow=5 127.0.0.1 &\n"
        "  zelquip 127.0.0.1\n",
        std::string(sim::DEFAULT_IDENTITY).c_str(),
        static_cast<unsigned long long>(sim::MOST_POINTS),
        static_cast<unsigned long long>(sim::DEFAULT_POINTS));
}

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "zelquip-sim: %s\nTry 'zelquip-sim --help' for more information.\n",
                 problem.c_str());
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    sim::instrument_settings settings;
    sim::fault shape;
    int max_clients = 256;
    double idle_seconds = 60;
    enum long_only : int { OPT_MAX_CLIENTS = 256, OPT_IDLE };
    static const option long_options[] = {
        {"identity", required_argument, nullptr, 'i'},
        {"points", required_argument, nullptr, 'n'},
        {"fault", required_argument, nullptr, 'f'},
        {"max-clients", required_argument, nullptr, OPT_MAX_CLIENTS},
        {"idle", required_argument, nullptr, OPT_IDLE},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        const int option_char = getopt_long(argc, argv, "+:i:n:f:hV", long_options, nullptr);
        if (option_char == -1) {
            break;
        }
        const std::string named =
            optind > 0 && optind <= argc ? std::string(argv[optind - 1]) : std::string("?");
        switch (option_char) {
            case 'i':
                settings.identity = optarg;
                break;
            case 'n': {
                const char* end = optarg + std::strlen(optarg);
                unsigned long long points = 0;
                const auto [stop, failed] = std::from_chars(optarg, end, points);
                if (failed != std::errc() || stop != end || points > sim::MOST_POINTS) {
                    return usage_error("--points needs a whole number from 0 to 999999999, not '" +
                                       std::string(optarg) + "'");
                }
                settings.points = points;
                break;
            }
            case 'f': {
                std::string error;
                const auto parsed = sim::parse_fault(optarg, &error);
                if (!parsed) {
                    return usage_error("--fault: " + error);
                }
                shape = *parsed;
                break;
            }
            case OPT_MAX_CLIENTS: {
                const auto count = numbers::parse_count(optarg, 65536);
                if (!count) {
                    return usage_error("--max-clients needs a whole number from 1 to 65536, not '" +
                                       std::string(optarg) + "'");
                }
                max_clients = *count;
                break;
            }
            case OPT_IDLE: {
                const auto seconds = numbers::parse_seconds(optarg);
                if (!seconds) {
                    return usage_error(
                        "--idle needs seconds above 0 and at most 86400, such as 0.5, not '" +
                        std::string(optarg) + "'");
                }
                idle_seconds = *seconds;
                break;
            }
            case 'h':
                print_help();
                return 0;
            case 'V':
                std::printf("zelquip-sim %s\n", ZELQUIP_VERSION);
                return 0;
            case ':':
                return usage_error("option '" + named + "' needs a value");
            default:
                return usage_error("unknown option '" + named + "'");
        }
    }
    if (argc - optind > 1) {
        return usage_error("one ADDRESS at most, not '" + std::string(argv[optind + 1]) + "'");
    }
    const std::string address = optind < argc ? argv[optind] : "127.0.0.1";

    sim::hold_stop_requests();

    sim::server_options options;
    options.address = address;
    options.make_session = [settings, shape] {
        return sim::make_simulator_session(settings, shape);
    };
    options.max_clients = max_clients;
    options.idle_seconds = idle_seconds;
    options.log = [](std::string_view line) {
        std::fprintf(stderr, "zelquip-sim: %.*s\n", static_cast<int>(line.size()), line.data());
    };
    std::string error;
    auto instrument = sim::server::start(options, &error);
    if (!instrument) {
        std::fprintf(stderr, "zelquip-sim: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "zelquip-sim: listening on %s:1861\n", address.c_str());
    // Wait for a request to stop, looking now and then whether the server
    // still takes connections: one that cannot must not go on running deaf.
    std::string stopped_by;
    while ((stopped_by = sim::wait_for_stop(250)).empty()) {
        if (instrument->failed()) {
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
