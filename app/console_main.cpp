#include <cstdio>
#include <variant>

#include "app/capture/capture_command.h"
#include "app/console/batch.h"
#include "app/exchange/exit_status.h"
#include "app/interactive/interactive.h"
#include "app/platform/terminal.h"
#include "app/scan/scan_command.h"
#include "app/web/web_view.h"
#include "consoles.h"
#include "link/link.h"
#include "options.h"

int console_main(int argc, char** argv) {
    // A closed standard stream would be taken by the next file or socket
    // opened: replies would go to the instrument, traces into the reply.
    if (!app_platform::open_standard_streams()) {
        return exchange::EXIT_FAILED;
    }
    set_notice_sink(app_platform::show_notice);
    const app::parsed command_line = app::parse(argc, argv);
    if (const auto* error = std::get_if<app::usage_error>(&command_line)) {
        std::fprintf(stderr, "zelquip: %s (see zelquip --help)\n", error->message.c_str());
        return exchange::EXIT_USAGE;
    }
    if (std::holds_alternative<app::show_help>(command_line)) {
        std::fputs(app::help_text().c_str(), stdout);
        return 0;
    }
    if (std::holds_alternative<app::show_version>(command_line)) {
        std::printf("zelquip %s\n", ZELQUIP_VERSION);
        return 0;
    }
    if (const auto* scan = std::get_if<scan_command::scan_request>(&command_line)) {
        return scan_command::run_scan(*scan);
    }
    if (const auto* web = std::get_if<web::web_request>(&command_line)) {
        return web::run_web(*web);
    }
    if (const auto* capture = std::get_if<capture_command::capture_request>(&command_line)) {
        return capture_command::run_capture(*capture);
    }
    const auto& chosen = std::get<exchange::run_options>(command_line);
    if (chosen.interactive) {
        return interactive::run_interactive(chosen);
    }
    return console::run_batch(chosen);
}
