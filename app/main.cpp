// zelquip: talks to a networked oscilloscope. The identification query
// runs here; anything else is the consoles' (consoles.h).
#include <cstdio>

#include "app/platform/terminal.h"
#include "consoles.h"
#include "identify.h"
#include "link/link.h"

int main(int argc, char** argv) {
    // A closed standard stream would be taken by the next file or socket
    // opened: the reply would go to the instrument.
    if (!app_platform::open_standard_streams()) {
        return 1;
    }
    if (argc < 2) {
        std::printf("\nEXAMPLE: zelquip 192.0.2.10\n");
        return 0;
    }
    // An address with no option before it: the identification query.
    if (argv[1][0] != '-' || argv[1][1] == '\0') {
        set_notice_sink(app_platform::show_notice);
        return identify(argv[1]);
    }
    return run_consoles(argc, argv);
}
