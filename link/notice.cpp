#include "notice.h"

#include "platform.h"

namespace {
notice_sink installed_sink = nullptr;
}

void show_notice(const char* text, const char* caption) {
    if (installed_sink != nullptr) {
        installed_sink(text, caption);
    } else {
        platform_show_notice(text, caption);
    }
}

notice_sink set_notice_sink(notice_sink sink) {
    const notice_sink previous = installed_sink;
    installed_sink = sink;
    return previous;
}
