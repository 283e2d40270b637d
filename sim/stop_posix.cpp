// Stop requests on POSIX systems: SIGINT and SIGTERM, blocked in every
// thread and taken by sigtimedwait.
#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "stop.h"

namespace sim {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void hold_stop_requests() {
    const sigset_t held = stop_signals();
    // Every thread started later inherits the mask.
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

std::string wait_for_stop(int milliseconds) {
    const sigset_t held = stop_signals();
    const timespec limit{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000};
    const int received = sigtimedwait(&held, nullptr, &limit);
    if (received == SIGINT) {
        return "SIGINT";
    }
    if (received == SIGTERM) {
        return "SIGTERM";
    }
    return "";
}

}  // namespace sim
