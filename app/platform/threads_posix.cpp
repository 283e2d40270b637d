// Threads and descriptor limits on POSIX systems.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <vector>

#include "threads.h"

namespace console_platform {

int socket_budget() {
    // Descriptors this process keeps for itself beside its sockets.
    constexpr long reserve = 16;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit cannot be the soft one: try a large value.
        if (raised.rlim_cur == RLIM_INFINITY) {
            raised.rlim_cur = 1 << 20;
        }
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    long open_now = 0;
    if (DIR* listing = opendir("/dev/fd")) {
        while (const dirent* entry = readdir(listing)) {
            open_now += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(listing);
    }
    const long most =
        limit.rlim_cur == RLIM_INFINITY ? (1L << 20) : static_cast<long>(limit.rlim_cur);
    const long budget = most - open_now - reserve;
    return budget < 1 ? 1 : (budget > (1L << 20) ? (1 << 20) : static_cast<int>(budget));
}

void run_threads(int count, std::size_t stack_bytes, const std::function<void(int)>& work) {
    struct start {
        const std::function<void(int)>* work;
        int index;
    };
    std::vector<start> starts(static_cast<std::size_t>(count > 0 ? count : 0));
    std::vector<pthread_t> threads;
    threads.reserve(starts.size());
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
        threads.push_back(made);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (threads.empty() && count > 0) {
        work(0);
    }
    for (const pthread_t each : threads) {
        pthread_join(each, nullptr);
    }
}

}  // namespace console_platform
