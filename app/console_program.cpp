// zelquip-console: the consoles, which zelquip hands a run over to when its
// first argument is an option.
#include "consoles.h"

int main(int argc, char** argv) { return console_main(argc, argv); }
