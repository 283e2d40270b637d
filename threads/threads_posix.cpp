// Threads on POSIX systems: pthreads, with the stack size asked for.
#include <pthread.h>
#include <signal.h>

#include <vector>

#include "threads/threads.h"

namespace threads {

void run(int count, std::size_t stack_bytes, const std::function<void(int)>& work) {
    struct start {
        const std::function<void(int)>* work;
        int index;
    };
    std::vector<start> starts(static_cast<std::size_t>(count > 0 ? count : 0));
    std::vector<pthread_t> running;
    running.reserve(starts.size());
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_bytes);
    // The threads take no signals but those a fault raises: the others go
    // to the thread that watches for them.
    sigset_t held;
    sigfillset(&held);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
        sigdelset(&held, fault);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    for (int i = 0; i < count; ++i) {
        starts[static_cast<std::size_t>(i)] = {&work, i};
        pthread_t made;
        const auto body = [](void* argument) -> void* {
            const auto* begin = static_cast<const start*>(argument);
            (*begin->work)(begin->index);
            return nullptr;
        };
        if (pthread_create(&made, &attributes, body, &starts[static_cast<std::size_t>(i)]) != 0) {
            break;
        }
        running.push_back(made);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (running.empty() && count > 0) {
        work(0);
    }
    for (const pthread_t each : running) {
        pthread_join(each, nullptr);
    }
}

}  // namespace threads
