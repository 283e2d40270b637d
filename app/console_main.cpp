#include <cstdio>
#include <variant>

#include "app/console/batch.h"
#include "app/console/exit_status.h"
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
    if (!console_platform::open_standard_streams()) {
        return console::EXIT_FAILED;
    }
    set_notice_sink(console_platform::show_notice);
    const app::parsed command_line = app::parse(argc, argv);
    if (const auto* error = std::get_if<app::usage_error>(&command_line)) {
        std::fprintf(stderr, "zelquip: %s (see zelquip --help)\n", error->message.c_str());
        return console::EXIT_USAGE;
    }
    if (std::holds_alternative<app::show_help>(command_line)) {
        std::fputs(app::help_text(), stdout);
        return 0;
    }
    if (std::holds_alternative<app::show_version>(command_line)) {
        std::printf("zelquip %s\n", ZELQUIP_VERSION);
        return 0;
    }
    if (const auto* scan = std::get_if<scan::scan_request>(&command_line)) {
        return scan::run_scan(*scan);
    }
    if (const auto* web = std::get_if<web::web_request>(&command_line)) {
        return web::run_web(*web);
    }
    const auto& chosen = std::get<console::options>(command_line);
    if (chosen.interactive) {
        return interactive::run_interactive(chosen);
    }
    return console::run_batch(chosen);
}
