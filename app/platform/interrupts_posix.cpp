// Signals on POSIX systems.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "interrupts.h"

namespace app_platform {

namespace {

// Read by the signal handler: fixed buffers, written only while the
// signals are blocked.
char cleanup_paths[MOST_CLEANUP_FILES][4096] = {};

volatile sig_atomic_t interrupt_status = 0;
volatile sig_atomic_t continued = 0;
std::atomic<void*> action_context{nullptr};
std::atomic<interrupt_action> action{nullptr};
static_assert(std::atomic<interrupt_action>::is_always_lock_free, "read in a signal handler");

void note_continue(int /*signal_number*/) { continued = 1; }

void note_interrupt(int signal_number) {
    if (interrupt_status == 0) {
        interrupt_status = 128 + signal_number;
    }
    if (const interrupt_action act = action.load()) {
        act(action_context.load());
    }
}

void on_interrupt(int signal_number) {
    for (const char* path : cleanup_paths) {
        if (path[0] != '\0') {
            unlink(path);
        }
    }
    _exit(128 + signal_number);
}

// Every signal whose default is to end the process, apart from those that a
// fault raises (SIGSEGV and its like) and SIGXFSZ, which is ignored so that
// a file grown past its limit fails its write.
constexpr int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,
                                  SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL};
// Those that watch_interrupts() takes as a request to stop.
constexpr int INTERRUPT_SIGNALS[] = {SIGHUP, SIGINT, SIGTERM};

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : ENDING_SIGNALS) {
        sigaddset(&set, signal_number);
    }
    return set;
}

// Holds the ending signals off while it lives.
class signals_held {
public:
    signals_held() {
        const sigset_t held = ending_signals();
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t previous_;
};

}  // namespace

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_mask = ending_signals();
    for (const int signal_number : ENDING_SIGNALS) {
        sigaction(signal_number, &action, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

bool add_interrupt_cleanup(const char* path) {
    const signals_held held;
    if (std::strlen(path) >= sizeof cleanup_paths[0]) {
        return false;
    }
    for (char* slot : cleanup_paths) {
        if (slot[0] == '\0') {
            std::strcpy(slot, path);
            return true;
        }
    }
    return false;
}

void forget_interrupt_cleanup(const char* path) {
    const signals_held held;
    for (char* slot : cleanup_paths) {
        if (std::strcmp(slot, path) == 0) {
            slot[0] = '\0';
        }
    }
}

void without_interrupts(const std::function<void()>& work) {
    const signals_held held;
    work();
}

void watch_interrupts() {
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    action.sa_mask = ending_signals();
    for (const int signal_number : INTERRUPT_SIGNALS) {
        sigaction(signal_number, &action, nullptr);
    }
}

void watch_continue() {
    struct sigaction action {};
    action.sa_handler = note_continue;  // no SA_RESTART: a read under way ends
    sigaction(SIGCONT, &action, nullptr);
}

bool take_continued() {
    if (continued == 0) {
        return false;
    }
    continued = 0;
    return true;
}

int interrupted() { return interrupt_status; }

void clear_interrupt() { interrupt_status = 0; }

void set_interrupt_action(interrupt_action act, void* context) {
    // The context first: a handler that sees the action sees its context.
    action.store(nullptr);
    action_context.store(context);
    action.store(act);
}

void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace app_platform
