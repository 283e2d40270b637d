// The five operations on the process's own record.
#include "link.h"

// Each operation forwards to its link_record overload with the process-wide link_state, so all
// callers share one record.
int link_connect(const char* address) { return link_connect(&link_state, address); }

int link_disconnect() { return link_disconnect(&link_state); }

int link_reconnect() { return link_reconnect(&link_state); }

int link_send(const char* data, int length, int end_flag) {
    return link_send(&link_state, data, length, end_flag);
}

int link_read(char* buffer, int size, int* count) {
    return link_read(&link_state, buffer, size, count);
}

// Hook and context are two plain stores. The read path calls trace with trace_context whenever
// trace is non-null.
void link_set_trace(link_trace_hook hook, void* context) {
    link_state.trace = hook;
    link_state.trace_context = context;
}
