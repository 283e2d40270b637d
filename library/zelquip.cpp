// The C interface over the link: each zq_connection is a link record of its
// own, with failures as results, never notices (connection.cpp: what a
// connection does; scan.cpp: the scans).
#include "zelquip.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "connection.h"
#include "link/ieee_block.h"
#include "link/link.h"

// The build stops here if the version that zelquip.h publishes differs in any field from the
// project's own version numbers.
static_assert(ZELQUIP_VERSION_MAJOR == ZELQUIP_PROJECT_MAJOR &&
                  ZELQUIP_VERSION_MINOR == ZELQUIP_PROJECT_MINOR &&
                  ZELQUIP_VERSION_PATCH == ZELQUIP_PROJECT_PATCH,
              "zelquip.h names the project's version");

// The results are the link's, in the same order.
#define ZQ_SAME_RESULT(name, words) \
    static_assert(static_cast<int>(link_result::name) == ZQ_RESULT_##name, #name);
// These names let ZQ_SAME_RESULT paste ZQ_RESULT_##name onto each lowercase link result. Each
// static_assert then stops the build if the link's number for that result differs from the public
// constant. A result added to LINK_RESULTS without a matching define here fails to compile.
#define ZQ_RESULT_ok ZQ_OK
#define ZQ_RESULT_bad_argument ZQ_BAD_ARGUMENT
#define ZQ_RESULT_bad_address ZQ_BAD_ADDRESS
#define ZQ_RESULT_unknown_host ZQ_UNKNOWN_HOST
#define ZQ_RESULT_no_connection ZQ_NO_CONNECTION
#define ZQ_RESULT_timeout ZQ_TIMEOUT
#define ZQ_RESULT_closed ZQ_CLOSED
#define ZQ_RESULT_protocol ZQ_PROTOCOL
#define ZQ_RESULT_too_long ZQ_TOO_LONG
#define ZQ_RESULT_cancelled ZQ_CANCELLED
#define ZQ_RESULT_no_memory ZQ_NO_MEMORY
#define ZQ_RESULT_system ZQ_SYSTEM
#define ZQ_RESULT_more ZQ_MORE
#define ZQ_RESULT_done ZQ_DONE
LINK_RESULTS(ZQ_SAME_RESULT)
#undef ZQ_SAME_RESULT

using zq_internal::called_from_sink;
using zq_internal::CHUNK_BYTES;
using zq_internal::connection_hold;
using zq_internal::good_timeout;
using zq_internal::result_of;

extern "C" {

const char* zq_version(void) { return ZELQUIP_VERSION; }

// Each part takes two decimal digits, so 1.2.3 gives 10000 + 200 + 3 = 10203. A minor or patch of
// 100 or more would run into the next field.
int zq_version_number(void) {
    return ZELQUIP_PROJECT_MAJOR * 10000 + ZELQUIP_PROJECT_MINOR * 100 + ZELQUIP_PROJECT_PATCH;
}

// Result codes can go straight to the link's words because the asserts above hold the two
// numberings equal.
const char* zq_result_text(int result) { return link_result_words(result); }

zq_connection* zq_new(const char* target, double timeout_seconds, int* result) {
    int ignored = 0;
    // Binding the result to the caller's int, or to a local when the caller passes null, lets
    // every path below write it without a check.
    int& told = result != nullptr ? *result : ignored;
    // A null target or a timeout that good_timeout refuses is rejected before anything is
    // allocated.
    if (target == nullptr || !good_timeout(timeout_seconds)) {
        told = ZQ_BAD_ARGUMENT;
        return nullptr;
    }
    // The nothrow form turns a failed allocation into ZQ_NO_MEMORY instead of letting
    // std::bad_alloc escape through an extern "C" function.
    auto* made = new (std::nothrow) zq_connection;
    if (made == nullptr) {
        told = ZQ_NO_MEMORY;
        return nullptr;
    }
    made->link.timeout_seconds = timeout_seconds;
    made->link.silence_keeps_connection = 1;
    // The link's canceller points at the connection's own, so zq_cancel and zq_close can end a
    // wait that this link is in.
    made->link.canceller = &made->canceller;
    // Only the address is parsed here; no connection is made until zq_connect. On failure the
    // link's failure is mapped to a result and the record is deleted.
    if (link_set_address(&made->link, target) != 0) {
        told = result_of(made->link.failure);
        delete made;
        return nullptr;
    }
    told = ZQ_OK;
    return made;
}

int zq_connect(zq_connection* c) {
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    // The hold reports reentry when the call comes from a sink on the thread that already holds
    // the connection. Such calls are answered by called_from_sink and go no further.
    const connection_hold hold(c);
    if (hold.reentered()) {
        return called_from_sink(c);
    }
    const int opened = c->ensure_open();
    return opened == ZQ_OK ? c->succeeded() : opened;
}

// This is zq_new followed by zq_connect. If connecting fails, the new record is closed and null is
// returned, with the connect result in *result. *result is written on every path.
zq_connection* zq_open(const char* target, double timeout_seconds, int* result) {
    int made = ZQ_OK;
    zq_connection* c = zq_new(target, timeout_seconds, &made);
    if (c != nullptr) {
        made = zq_connect(c);
        if (made != ZQ_OK) {
            zq_close(c);
            c = nullptr;
        }
    }
    if (result != nullptr) {
        *result = made;
    }
    return c;
}

void zq_close(zq_connection* c) {
    if (c == nullptr) {
        return;
    }
    // A thread whose id is in holder is inside a sink of this very connection. Locking busy here
    // would deadlock, so the close is only flagged.
    if (c->holder.load() == std::this_thread::get_id()) {
        // From inside a sink: the read stops, and the connection goes once
        // it returns.
        c->close_when_free = true;
        return;
    }
    // A call under way on another thread: its wait ends, and it returns
    // before the connection goes.
    if (!c->busy.try_lock()) {
        // try_lock fails only while a call on another thread holds busy. The cancel request ends
        // that call's wait, and lock then blocks until the call returns.
        link_cancel_request(&c->canceller);
        c->busy.lock();
    }
    // The mutex is unlocked before the delete, because destroying a locked std::mutex is undefined
    // behaviour.
    c->busy.unlock();
    delete c;
}

int zq_set_timeout(zq_connection* c, double seconds) {
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const connection_hold hold(c);
    if (hold.reentered()) {
        return called_from_sink(c);
    }
    // The timeout is checked after the hold, so a refused value leaves its text on the connection.
    if (!good_timeout(seconds)) {
        return c->fail(ZQ_BAD_ARGUMENT, "bad timeout");
    }
    c->link.timeout_seconds = seconds;
    return c->succeeded();
}

// The getters hold the connection as every call does: a call under way on
// another thread may change what they read.
double zq_timeout(const zq_connection* c) {
    if (c == nullptr) {
        return 0;
    }
    // No reentry check here, so a sink may read the timeout; the hold keeps it from reading
    // halfway through another thread's change.
    const connection_hold hold(c);
    return c->link.timeout_seconds;
}

int zq_reopen(zq_connection* c) {
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const connection_hold hold(c);
    if (hold.reentered()) {
        return called_from_sink(c);
    }
    // The link is dropped only if it is up, and owed is reset. The new link goes to the same
    // server_address.
    if (c->link.connected == 1) {
        link_disconnect(&c->link);
    }
    c->owed = false;
    return link_connect(&c->link, c->link.server_address) == 0 ? c->succeeded() : c->failed();
}

int zq_is_open(const zq_connection* c) {
    if (c == nullptr) {
        return 0;
    }
    const connection_hold hold(c);
    return c->link.connected == 1 ? 1 : 0;
}

const char* zq_target(const zq_connection* c) {
    if (c == nullptr) {
        return "";
    }
    const connection_hold hold(c);
    return c->link.server_address;
}

int zq_write(zq_connection* c, const void* data, size_t length) {
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const connection_hold hold(c);
    if (hold.reentered()) {
        return called_from_sink(c);
    }
    return c->write(data, length);
}

int zq_read(zq_connection* c, void** reply, size_t* length, size_t max_bytes) {
    // The outputs are cleared before any check, even for a null connection, so no failure leaves
    // old values in them.
    if (reply != nullptr) {
        *reply = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const connection_hold hold(c);
    if (hold.reentered()) {
        return called_from_sink(c);
    }
    // Null outputs are checked after the hold, so the failure can be recorded on the connection.
    if (reply == nullptr || length == nullptr) {
        return c->fail(ZQ_BAD_ARGUMENT, "no place for the reply");
    }
    return c->read(reply, length, max_bytes);
}

int zq_query(zq_connection* c, const char* command, void** reply, size_t* length,
             size_t max_bytes) {
    if (reply != nullptr) {
        *reply = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const connection_hold hold(c);
    if (hold.reentered()) {
        return called_from_sink(c);
    }
    if (command == nullptr || reply == nullptr || length == nullptr) {
        return c->fail(ZQ_BAD_ARGUMENT,
                       command == nullptr ? "no command" : "no place for the reply");
    }
    // The read starts only once the command has gone; a failed send is returned as it is.
    if (const int sent = c->send_command(command); sent != ZQ_OK) {
        return sent;
    }
    return c->read(reply, length, max_bytes);
}

int zq_read_into(zq_connection* c, void* buffer, size_t capacity, size_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const connection_hold hold(c);
    if (hold.reentered()) {
        return called_from_sink(c);
    }
    // A null buffer is allowed only with a capacity of zero.
    if (length == nullptr || (buffer == nullptr && capacity > 0)) {
        return c->fail(ZQ_BAD_ARGUMENT, "no place for the reply");
    }
    return c->read_into(buffer, capacity, length);
}

int zq_query_into(zq_connection* c, const char* command, void* buffer, size_t capacity,
                  size_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const connection_hold hold(c);
    if (hold.reentered()) {
        return called_from_sink(c);
    }
    if (command == nullptr || length == nullptr || (buffer == nullptr && capacity > 0)) {
        return c->fail(ZQ_BAD_ARGUMENT,
                       command == nullptr ? "no command" : "no place for the reply");
    }
    if (const int sent = c->send_command(command); sent != ZQ_OK) {
        return sent;
    }
    return c->read_into(buffer, capacity, length);
}

int zq_read_stream(zq_connection* c, zq_sink sink, void* context) {
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const connection_hold hold(c);
    if (hold.reentered()) {
        return called_from_sink(c);
    }
    if (sink == nullptr) {
        return c->fail(ZQ_BAD_ARGUMENT, "no sink");
    }
    // The pieces a sink is handed: made for the first stream read only.
    if (c->chunk == nullptr &&
        (c->chunk = static_cast<char*>(std::malloc(CHUNK_BYTES))) == nullptr) {
        return c->fail(ZQ_NO_MEMORY, "no memory for the reply's pieces");
    }
    struct forward {
        zq_connection* c;
        zq_sink sink;
        void* context;
        // A sink that closed the connection has stopped the read.
        static int take(void* self, const char* data, int length) {
            const auto* to = static_cast<forward*>(self);
            // Returning 0 keeps the link reading. A nonzero result from the sink, or a close made
            // from inside it, gives -1, which stops the read.
            return to->sink(to->context, data, static_cast<std::size_t>(length)) == 0 &&
                           !to->c->close_when_free
                       ? 0
                       : -1;
        }
    } to{c, sink, context};
    // A read that was stopped, including by a close from the sink, takes the failure path; in the
    // tests that gives ZQ_CANCELLED.
    if (link_read_stream(&c->link, c->chunk, CHUNK_BYTES, forward::take, &to) != 0) {
        return c->failed();
    }
    // owed is cleared only after the whole reply has reached the sink.
    c->owed = false;
    return c->succeeded();
}

int zq_block_data(const void* reply, size_t length, const void** data, size_t* data_length) {
    if (reply == nullptr || data == nullptr || data_length == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const char* found = nullptr;
    // A reply that ieee_block::data_of cannot parse as a block gives ZQ_PROTOCOL, and *data is
    // left untouched.
    if (!ieee_block::data_of(static_cast<const char*>(reply), length, &found, data_length)) {
        return ZQ_PROTOCOL;
    }
    *data = found;
    return ZQ_OK;
}

int zq_cancel(zq_connection* c) {
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    // No hold is taken, so this works while another thread's call holds the connection, and from
    // inside a sink.
    link_cancel_request(&c->canceller);
    return ZQ_OK;
}

int zq_cancel_withdraw(zq_connection* c) {
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const connection_hold hold(c);
    if (hold.reentered()) {
        return called_from_sink(c);
    }
    // The request may have shut the connection's socket down already.
    if (c->canceller.requested.exchange(0) != 0 && c->link.connected == 1) {
        link_disconnect(&c->link);
    }
    return ZQ_OK;
}

const char* zq_error_text(const zq_connection* c) {
    if (c == nullptr) {
        return "";
    }
    const connection_hold hold(c);
    // The returned pointer is to the connection's own error string; it is read under the hold.
    return c->error.c_str();
}

// std::free matches the malloc family and accepts null, so a reply pointer left null by a failed
// call can be freed.
void zq_free(void* p) { std::free(p); }

}  // extern "C"
