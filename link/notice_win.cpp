// Notices on Windows: a message box with one OK button, which holds the
// program until the user has dismissed it.
#include <windows.h>

#include "platform.h"

void platform_show_notice(const char* text, const char* caption) {
    MessageBoxA(nullptr, text, caption, MB_OK);
}
