// Threads on Windows.
#include <windows.h>

#include <vector>

#include "threads.h"

namespace console_platform {

int socket_budget() {
    // Windows sockets are handles, with no per-process limit worth the name.
    return 1 << 20;
}

void run_threads(int count, std::size_t stack_bytes, const std::function<void(int)>& work) {
    struct start {
        const std::function<void(int)>* work;
        int index;
    };
    std::vector<start> starts(static_cast<std::size_t>(count > 0 ? count : 0));
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i) {
        starts[static_cast<std::size_t>(i)] = {&work, i};
        const auto body = [](LPVOID argument) -> DWORD {
            const auto* begin = static_cast<const start*>(argument);
            (*begin->work)(begin->index);
            return 0;
        };
        const HANDLE made =
            CreateThread(nullptr, stack_bytes, body, &starts[static_cast<std::size_t>(i)],
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (made == nullptr) {
            break;
        }
        threads.push_back(made);
    }
    if (threads.empty() && count > 0) {
        work(0);
    }
    for (const HANDLE each : threads) {
        WaitForSingleObject(each, INFINITE);
        CloseHandle(each);
    }
}

}  // namespace console_platform
