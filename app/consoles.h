// Everything but the identification query: the batch and interactive
// consoles and the scan, with their command line. The identification query,
// which scripts call in loops, pays for none of it: on POSIX systems the
// consoles are a program of their own that zelquip hands the run over to
// (consoles_exec.cpp); on Windows, where zelquip.exe is one file to copy,
// they are linked in (consoles_here.cpp).
#pragma once

/// Runs the consoles with the program's arguments; their exit status (or,
/// handed over to another program, none: the process becomes it).
int run_consoles(int argc, char** argv);

/// The consoles themselves: parses the options and runs what they ask for.
int console_main(int argc, char** argv);
