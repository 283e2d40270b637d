// The console's control events on Windows.
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "interrupts.h"

namespace app_platform {

namespace {

// The console's control handler runs on a thread of its own: the lock keeps
// it from removing the file while it is being put in place.
CRITICAL_SECTION cleanup_lock;
char cleanup_paths[MOST_CLEANUP_FILES][MAX_PATH * 4] = {};
bool lock_ready = false;

void ensure_lock() {
    if (!lock_ready) {
        InitializeCriticalSection(&cleanup_lock);
        lock_ready = true;
    }
}

BOOL WINAPI on_control(DWORD event) {
    EnterCriticalSection(&cleanup_lock);
    for (const char* path : cleanup_paths) {
        if (path[0] != '\0') {
            DeleteFileA(path);
        }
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

bool add_interrupt_cleanup(const char* path) {
    ensure_lock();
    EnterCriticalSection(&cleanup_lock);
    bool added = false;
    if (std::strlen(path) < sizeof cleanup_paths[0]) {
        for (char* slot : cleanup_paths) {
            if (slot[0] == '\0') {
                std::strcpy(slot, path);
                added = true;
                break;
            }
        }
    }
    LeaveCriticalSection(&cleanup_lock);
    return added;
}

void forget_interrupt_cleanup(const char* path) {
    ensure_lock();
    EnterCriticalSection(&cleanup_lock);
    for (char* slot : cleanup_paths) {
        if (std::strcmp(slot, path) == 0) {
            slot[0] = '\0';
        }
    }
    LeaveCriticalSection(&cleanup_lock);
}

void without_interrupts(const std::function<void()>& work) {
    // The control handler waits for the lock, so it acts once `work` is done.
    ensure_lock();
    EnterCriticalSection(&cleanup_lock);
    work();
    LeaveCriticalSection(&cleanup_lock);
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

}  // namespace app_platform
