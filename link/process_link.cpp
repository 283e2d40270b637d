// The five operations on the process's own record.
#include "link.h"

int link_connect(const char* address) { return link_open(&link_state, address); }

int link_disconnect() { return link_close(&link_state); }

int link_reconnect() { return link_reopen(&link_state); }

int link_send(const char* data, int length, int end_flag) {
    return link_write(&link_state, data, length, end_flag);
}

int link_read(char* buffer, int size, int* count) {
    return link_read_reply(&link_state, buffer, size, count);
}

void link_set_trace(link_trace_hook hook, void* context) {
    link_state.trace = hook;
    link_state.trace_context = context;
}
