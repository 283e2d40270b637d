// The consoles as a program of their own: zelquip becomes it, the same
// process with the same arguments, standard streams and environment.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "consoles.h"

namespace {

// The folder of the running program, with its separator.
std::string own_folder(const char* argv0) {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string program = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : argv0;
    const std::size_t slash = program.rfind('/');
    return slash == std::string::npos ? "./" : program.substr(0, slash + 1);
}

}  // namespace

int run_consoles(int argc, char** argv) {
    (void)argc;
    // Installed, it lies where the install put it beside the programs'
    // folder; in a build tree, beside zelquip.
    const std::string folder = own_folder(argv[0]);
    const std::string installed = folder + ZELQUIP_CONSOLE_FROM_BINDIR "/zelquip-console";
    const std::string beside = folder + "zelquip-console";
    execv(installed.c_str(), argv);
    const int first_errno = errno;
    execv(beside.c_str(), argv);
    std::fprintf(stderr, "zelquip: cannot start the consoles (%s): %s\n", installed.c_str(),
                 std::strerror(first_errno == ENOENT ? errno : first_errno));
    return 1;
}
