// zelquip's command line: which feature runs, with what.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "app/capture/capture_command.h"
#include "app/exchange/run_options.h"
#include "app/scan/scan_command.h"
#include "app/web/web_view.h"
#include "common/command_line.h"

namespace app {

/// What the command line asks for: a run of the console, a scan, the web
/// view, a capture, help, the version, or a usage error (its one-line
/// message).
struct show_help {};
struct show_version {};
struct usage_error {
    std::string message;
};
using parsed =
    std::variant<exchange::run_options, scan_command::scan_request, web::web_request,
                 capture_command::capture_request, show_help, show_version, usage_error>;

/// Parses the arguments (argv[0] is the program). Options come before
/// ADDRESS; what follows ADDRESS is ignored.
parsed parse(int argc, char** argv);

/// Every option, as the table that parse reads names it.
std::vector<command_line::option_name> option_names();

/// The help text, for standard output.
std::string help_text();

}  // namespace app
