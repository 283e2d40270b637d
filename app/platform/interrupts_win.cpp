// The console's control events on Windows.
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "interrupts.h"

namespace console_platform {

namespace {

// The console's control handler runs on a thread of its own: the lock keeps
// it from removing the file while it is being put in place.
CRITICAL_SECTION cleanup_lock;
char cleanup_path[MAX_PATH * 4] = "";
bool lock_ready = false;

void ensure_lock() {
    if (!lock_ready) {
        InitializeCriticalSection(&cleanup_lock);
        lock_ready = true;
    }
}

BOOL WINAPI on_control(DWORD event) {
    EnterCriticalSection(&cleanup_lock);
    if (cleanup_path[0] != '\0') {
        DeleteFileA(cleanup_path);
    }
    // Ctrl-C and Ctrl-Break end the run as an interrupt does on POSIX.
    ExitProcess(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? INTERRUPT_KEY_STATUS
                                                                   : TERMINATE_STATUS);
}

std::atomic<int> interrupt_status{0};

std::atomic<void*> action_context{nullptr};
std::atomic<interrupt_action> action{nullptr};

BOOL WINAPI note_control(DWORD event) {
    int expected = 0;
    interrupt_status.compare_exchange_strong(
        expected, event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? INTERRUPT_KEY_STATUS
                                                                     : TERMINATE_STATUS);
    if (const interrupt_action act = action.load()) {
        act(action_context.load());
    }
    return TRUE;
}

}  // namespace

void install_interrupt_handler() {
    ensure_lock();
    SetConsoleCtrlHandler(on_control, TRUE);
}

void set_interrupt_cleanup(const char* path) {
    ensure_lock();
    EnterCriticalSection(&cleanup_lock);
    if (path == nullptr || std::strlen(path) >= sizeof cleanup_path) {
        cleanup_path[0] = '\0';
    } else {
        std::strcpy(cleanup_path, path);
    }
    LeaveCriticalSection(&cleanup_lock);
}

bool without_interrupts(const std::function<bool()>& put_in_place) {
    ensure_lock();
    EnterCriticalSection(&cleanup_lock);
    const bool placed = put_in_place();
    if (placed) {
        cleanup_path[0] = '\0';
    }
    LeaveCriticalSection(&cleanup_lock);
    return placed;
}

void watch_interrupts() { SetConsoleCtrlHandler(note_control, TRUE); }

void watch_continue() {}

bool take_continued() { return false; }

int interrupted() { return interrupt_status.load(); }

void clear_interrupt() { interrupt_status.store(0); }

void set_interrupt_action(interrupt_action act, void* context) {
    action.store(nullptr);
    action_context.store(context);
    action.store(act);
}

void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace console_platform
