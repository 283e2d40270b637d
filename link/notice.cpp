#include "notice.h"

#include <atomic>

namespace {
std::atomic<notice_sink> installed_sink{nullptr};
}

void show_notice(const char* text, const char* caption) {
    const notice_sink sink = installed_sink.load();
    if (sink != nullptr) {
        sink(text, caption);
    }
}

notice_sink set_notice_sink(notice_sink sink) { return installed_sink.exchange(sink); }
