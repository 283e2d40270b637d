// The terminal and the standard streams on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "terminal.h"

namespace app_platform {

void show_notice(const char* text, const char* caption) {
    // One OK button, no owner: the program waits until it is dismissed.
    MessageBoxA(nullptr, text, caption, MB_OK);
}

bool is_terminal(int stream) { return stream >= 0 && stream <= 2 && _isatty(stream) != 0; }

int terminal_columns(int otherwise) {
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (_isatty(1) != 0 && GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &screen)) {
        return screen.srWindow.Right - screen.srWindow.Left + 1;
    }
    return otherwise;
}

void use_utf8_output() {
    if (_isatty(1) != 0) {
        SetConsoleOutputCP(CP_UTF8);
    }
}

void set_binary_output() { _setmode(_fileno(stdout), _O_BINARY); }

bool open_standard_streams() {
    // Windows keeps sockets apart from the C library's descriptors: no
    // socket can take a closed stream's place.
    return true;
}

}  // namespace app_platform
