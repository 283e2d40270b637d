// Stop requests on Windows: the console's control events, noted by a
// handler that Windows runs on a thread of its own.
#include <windows.h>

#include <atomic>

#include "stop.h"

namespace sim {

namespace {

std::atomic<DWORD> requested{~DWORD{0}};
HANDLE stop_event = nullptr;

BOOL WINAPI note_control(DWORD event) {
    DWORD none = ~DWORD{0};
    requested.compare_exchange_strong(none, event);
    SetEvent(stop_event);
    // Closing the console ends the process once the handler returns: give
    // the main thread a moment to stop the server.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        Sleep(2000);
    }
    return TRUE;
}

}  // namespace

void hold_stop_requests() {
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(note_control, TRUE);
}

std::string wait_for_stop(int milliseconds) {
    if (WaitForSingleObject(stop_event, static_cast<DWORD>(milliseconds)) != WAIT_OBJECT_0) {
        return "";
    }
    switch (requested.load()) {
        case CTRL_C_EVENT:
            return "Ctrl-C";
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        default:
            return "the console closing";
    }
}

}  // namespace sim
