// The consoles linked into the one program.
#include "consoles.h"

int run_consoles(int argc, char** argv) { return console_main(argc, argv); }
