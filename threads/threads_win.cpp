// Threads on Windows, with the stack size reserved as asked.
#include <windows.h>

#include <vector>

#include "threads/threads.h"

namespace threads {

void run(int count, std::size_t stack_bytes, const std::function<void(int)>& work) {
    struct start {
        const std::function<void(int)>* work;
        int index;
    };
    // The vector is sized once before any thread starts, so each thread's `start` keeps a fixed
    // address for as long as it runs; a zero or negative count leaves it empty and starts nothing.
    std::vector<start> starts(static_cast<std::size_t>(count > 0 ? count : 0));
    std::vector<HANDLE> running;
    for (int i = 0; i < count; ++i) {
        starts[static_cast<std::size_t>(i)] = {&work, i};
        const auto body = [](LPVOID argument) -> DWORD {
            const auto* begin = static_cast<const start*>(argument);
            (*begin->work)(begin->index);
            return 0;
        };
        // With STACK_SIZE_PARAM_IS_A_RESERVATION, stack_bytes sets the reserved size of the stack,
        // not the memory committed at start.
        const HANDLE made =
            CreateThread(nullptr, stack_bytes, body, &starts[static_cast<std::size_t>(i)],
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (made == nullptr) {
            break;
        }
        running.push_back(made);
    }
    // Work(0) runs on the calling thread only when no thread at all could be made; after a partial
    // failure, the indexes not started never run.
    if (running.empty() && count > 0) {
        work(0);
    }
    for (const HANDLE each : running) {
        // Each thread is joined before its handle is closed.
        WaitForSingleObject(each, INFINITE);
        CloseHandle(each);
    }
}

}  // namespace threads
