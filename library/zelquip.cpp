// The C interface over the link: each zq_connection is a link record of its
// own, with failures as results, never notices.
#include "zelquip.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "link/ieee_block.h"
#include "link/link.h"
#include "link/reply_buffer.h"
#include "link/scan.h"
#include "threads/threads.h"

static_assert(ZELQUIP_VERSION_MAJOR == ZELQUIP_PROJECT_MAJOR &&
                  ZELQUIP_VERSION_MINOR == ZELQUIP_PROJECT_MINOR &&
                  ZELQUIP_VERSION_PATCH == ZELQUIP_PROJECT_PATCH,
              "zelquip.h names the project's version");

// The results are the link's, in the same order.
#define ZQ_SAME_RESULT(name, words) \
    static_assert(static_cast<int>(link_result::name) == ZQ_RESULT_##name, #name);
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

namespace {

constexpr double MOST_SECONDS = 86400;
constexpr int CHUNK_BYTES = 256 * 1024;

int result_of(link_failure failure) { return static_cast<int>(link_facts(failure).result); }

// Each wait for news of a scan lasts at most this long, so that a cancel
// (which may come from a signal handler, and so cannot wake the wait) is
// seen soon after it is made.
constexpr int SCAN_LOOK_MILLISECONDS = 20;

bool good_timeout(double seconds) {
    return std::isfinite(seconds) && seconds > 0 && seconds <= MOST_SECONDS;
}

}  // namespace

struct zq_connection {
    link_canceller canceller;
    link_record link;
    std::string error;      // the last failure in words
    char* chunk = nullptr;  // zq_read_stream's pieces
    // Held by every call that uses the link, so that zq_close from another
    // thread waits for the call under way to end; `holder` is the thread
    // that holds it, so that a call from inside a sink (on that thread) is
    // told apart from a call that must wait.
    mutable std::mutex busy;
    mutable std::atomic<std::thread::id> holder{};
    // zq_close was called from inside a sink: the connection goes once the
    // read returns.
    bool close_when_free = false;
    // A read timed out before its reply began: the reply may still come.
    bool owed = false;

    ~zq_connection() {
        link_disconnect(&link);
        std::free(chunk);
    }

    int fail(int result, const char* why) {
        error = why;
        return result;
    }

    // The link's last failure as a result, and its words: for a read, with
    // how much of the reply had come (`received` bytes).
    int failed(std::size_t received = 0, bool under_way = false) {
        char words[LINK_FAILURE_TEXT_BYTES + 128];
        if (link.failure == link_failure::bad_header) {
            std::snprintf(words, sizeof words,
                          "a block header no instrument sends (flags 0x%02x%s, length %lu%s): "
                          "the connection was out of step",
                          link.bad_header_flags,
                          (link.bad_header_flags & BLOCK_DATA) == 0 ? ", no data flag" : "",
                          static_cast<unsigned long>(link.bad_header_length),
                          link.bad_header_length > 0x7fffffffU ? ", past 2 GiB" : "");
        } else if (link.failure == link_failure::read_timeout && received > 0) {
            // Between two of the reply's blocks: it began, then stopped.
            std::snprintf(words, sizeof words, "the reply stopped after %zu bytes for %g s",
                          received, link.timeout_seconds);
        } else if (link.failure == link_failure::read_timeout && under_way) {
            std::snprintf(words, sizeof words, "the reply stopped part way for %g s",
                          link.timeout_seconds);
        } else {
            link_failure_description(&link, words, sizeof words);
            const std::size_t used = std::strlen(words);
            if (received > 0 && used + 1 < sizeof words) {
                std::snprintf(words + used, sizeof words - used, " (after %zu bytes of the reply)",
                              received);
            }
        }
        // A read that timed out before its reply began leaves the
        // connection open: that reply is still owed.
        owed = link.failure == link_failure::read_timeout && link.connected == 1;
        return fail(result_of(link.failure), words);
    }

    int succeeded() {
        error.clear();
        return ZQ_OK;
    }

    // Opens the connection where it is closed, as a write needs it.
    int ensure_open() {
        if (link.connected == 1) {
            return ZQ_OK;
        }
        return link_connect(&link, link.server_address) == 0 ? ZQ_OK : failed();
    }

    int write(const void* data, std::size_t length) {
        if ((data == nullptr && length > 0) || length > 0x7fffffff) {
            return fail(ZQ_BAD_ARGUMENT, "no data, or more than 2 GiB of it");
        }
        // The rest of a reply read in part goes first, and replies no
        // command asked for (a stray one, or one that came after its wait
        // was given up), so that none of it is taken for the reply to this
        // message. Where such a reply does not come whole, or the
        // instrument closed the connection, it is closed, and opened again
        // below; a cancel ends here.
        int dropped = 0;
        if (link.connected == 1 && link_drop_unasked(&link, &dropped) != 0 &&
            link.failure == link_failure::cancelled) {
            return failed();
        }
        if (std::exchange(owed, false) && dropped == 0 && link.connected == 1) {
            // A reply a read gave up on has not come: it would come after
            // this message and be taken for its reply.
            link_disconnect(&link);
        }
        if (const int opened = ensure_open(); opened != ZQ_OK) {
            return opened;
        }
        const char* bytes = data != nullptr ? static_cast<const char*>(data) : "";
        if (link_send(&link, bytes, static_cast<int>(length), 1) != 0) {
            // Part of the message may be out: the connection is out of step.
            const int result = failed();
            if (link.connected == 1) {
                link_disconnect(&link);
            }
            return result;
        }
        return succeeded();
    }

    // The reply's next bytes into the caller's buffer.
    int read_into(void* buffer, std::size_t capacity, std::size_t* length) {
        const bool under_way = link.reply_under_way != 0;
        const int status = link_read_some(&link, static_cast<char*>(buffer), capacity, length);
        if (status < 0) {
            const std::size_t came = *length;
            *length = 0;
            return failed(came, under_way);
        }
        owed = false;
        succeeded();
        return status == 1 ? ZQ_MORE : ZQ_OK;
    }

    // Sends a command, with the line feed that ends it added where it has
    // none.
    int send_command(const char* command) {
        std::string message(command);
        if (message.empty() || message.back() != '\n') {
            message += '\n';
        }
        return write(message.data(), message.size());
    }

    int read(void** reply, size_t* length, size_t max_bytes) {
        reply_buffer read(max_bytes);
        const bool under_way = link.reply_under_way != 0;
        std::size_t received = 0;  // of a reply that failed part way
        // A header that announces more than the limit fails as it comes,
        // not after a wait for data that would be refused.
        link.most_reply_bytes = static_cast<long long>(max_bytes);
        // Straight from the connection into the reply's own buffer, which
        // grows as the block that starts the reply announces it.
        int status = 1;
        while (status == 1) {
            std::size_t room = 0;
            char* const place = read.room(&room);
            if (place == nullptr) {
                break;
            }
            std::size_t got = 0;
            status = link_read_some(&link, place, room, &got);
            if (status < 0) {
                received = read.size() + got;
            } else if (!read.filled(got)) {
                break;
            }
        }
        link.most_reply_bytes = 0;
        if (status == 1) {
            // A cap stopped the reply part way: the rest is not read, so
            // the connection is out of step.
            link_disconnect(&link);
            return read.stopped() == reply_buffer::limit::bytes
                       ? fail(ZQ_TOO_LONG, "the reply is longer than the limit")
                       : fail(ZQ_NO_MEMORY, "no memory for the reply");
        }
        if (status != 0) {
            return failed(received, under_way);
        }
        char* const given = read.release(length);
        if (given == nullptr) {
            return fail(ZQ_NO_MEMORY, "no memory for the reply");
        }
        *reply = given;
        owed = false;
        return succeeded();
    }
};

namespace {

// Holds a connection for the length of one call. A call made from inside a
// sink of a read on the same connection finds it held by its own thread:
// it holds nothing and is told so (reentered), as locking twice would hang.
class connection_hold {
public:
    explicit connection_hold(const zq_connection* c) : c_(const_cast<zq_connection*>(c)) {
        if (c_->holder.load() == std::this_thread::get_id()) {
            reentered_ = true;
            return;
        }
        c_->busy.lock();
        c_->holder.store(std::this_thread::get_id());
    }
    ~connection_hold() {
        if (reentered_) {
            return;
        }
        c_->holder.store(std::thread::id{});
        const bool close = c_->close_when_free;
        c_->busy.unlock();
        if (close) {
            delete c_;
        }
    }
    connection_hold(const connection_hold&) = delete;
    connection_hold& operator=(const connection_hold&) = delete;

    bool reentered() const { return reentered_; }

private:
    zq_connection* c_;
    bool reentered_ = false;
};

// The answer to a call that a sink made on the connection it is reading.
int called_from_sink(zq_connection* c) {
    return c->fail(ZQ_BAD_ARGUMENT, "called from inside a sink of a read on the same connection");
}

}  // namespace

struct zq_scan_session {
    explicit zq_scan_session(scan::settings chosen) : running(std::move(chosen)) {}

    scan::scanner running;
    std::deque<scan::result> ready;  // taken from the scanner, in address order
    bool finished = false;
    std::atomic<int> cancelled{0};
    // The latest result's strings, which the caller's zq_scan_result points at.
    std::string address;
    scan::result latest;
    // Held by zq_scan_next, so that zq_scan_end from another thread waits
    // for it to return.
    std::mutex busy;

    int next(zq_scan_result* shown) {
        for (;;) {
            if (cancelled.load() != 0) {
                running.stop();
                return ZQ_CANCELLED;
            }
            if (!ready.empty()) {
                latest = std::move(ready.front());
                ready.pop_front();
                address = scan::address_text(latest.address);
                *shown = {address.c_str(), latest.identified ? latest.identity.c_str() : nullptr,
                          latest.error.c_str(), latest.milliseconds};
                return ZQ_OK;
            }
            if (finished) {
                return running.failure().empty() ? ZQ_DONE : ZQ_SYSTEM;
            }
            finished = running.wait(SCAN_LOOK_MILLISECONDS);
            for (scan::result& each : running.take_in_order()) {
                ready.push_back(std::move(each));
            }
        }
    }
};

extern "C" {

const char* zq_version(void) { return ZELQUIP_VERSION; }

int zq_version_number(void) {
    return ZELQUIP_PROJECT_MAJOR * 10000 + ZELQUIP_PROJECT_MINOR * 100 + ZELQUIP_PROJECT_PATCH;
}

const char* zq_result_text(int result) { return link_result_words(result); }

zq_connection* zq_new(const char* target, double timeout_seconds, int* result) {
    int ignored = 0;
    int& told = result != nullptr ? *result : ignored;
    if (target == nullptr || !good_timeout(timeout_seconds)) {
        told = ZQ_BAD_ARGUMENT;
        return nullptr;
    }
    auto* made = new (std::nothrow) zq_connection;
    if (made == nullptr) {
        told = ZQ_NO_MEMORY;
        return nullptr;
    }
    made->link.timeout_seconds = timeout_seconds;
    made->link.silence_keeps_connection = 1;
    made->link.canceller = &made->canceller;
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
    const connection_hold hold(c);
    if (hold.reentered()) {
        return called_from_sink(c);
    }
    const int opened = c->ensure_open();
    return opened == ZQ_OK ? c->succeeded() : opened;
}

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
    if (c->holder.load() == std::this_thread::get_id()) {
        // From inside a sink: the read stops, and the connection goes once
        // it returns.
        c->close_when_free = true;
        return;
    }
    // A call under way on another thread: its wait ends, and it returns
    // before the connection goes.
    if (!c->busy.try_lock()) {
        link_cancel_request(&c->canceller);
        c->busy.lock();
    }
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
            return to->sink(to->context, data, static_cast<std::size_t>(length)) == 0 &&
                           !to->c->close_when_free
                       ? 0
                       : -1;
        }
    } to{c, sink, context};
    return link_read_stream(&c->link, c->chunk, CHUNK_BYTES, forward::take, &to) == 0
               ? c->succeeded()
               : c->failed();
}

int zq_block_data(const void* reply, size_t length, const void** data, size_t* data_length) {
    if (reply == nullptr || data == nullptr || data_length == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const char* found = nullptr;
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
    return c->error.c_str();
}

void zq_free(void* p) { std::free(p); }

zq_scan_session* zq_scan_start(const char* range, double timeout_seconds, int parallel,
                               int* result) {
    int ignored = 0;
    int& told = result != nullptr ? *result : ignored;
    if (range == nullptr || !good_timeout(timeout_seconds)) {
        told = ZQ_BAD_ARGUMENT;
        return nullptr;
    }
    std::string why;
    const auto addresses = scan::parse_range(range, &why);
    if (!addresses) {
        told = ZQ_BAD_ADDRESS;
        return nullptr;
    }
    scan::settings chosen;
    chosen.addresses = *addresses;
    chosen.parallel = parallel > 0 ? parallel : 256;
    chosen.timeout_seconds = timeout_seconds;
    chosen.run_threads = [](int count, const std::function<void(int)>& work) {
        threads::run(count, scan::WORKER_STACK_BYTES, work);
    };
    auto* session = new (std::nothrow) zq_scan_session(std::move(chosen));
    if (session == nullptr) {
        told = ZQ_NO_MEMORY;
        return nullptr;
    }
    try {
        session->running.start();
    } catch (const std::system_error&) {
        // No thread to run the scan: nothing runs, and nothing is left.
        delete session;
        told = ZQ_SYSTEM;
        return nullptr;
    }
    told = ZQ_OK;
    return session;
}

int zq_scan_next(zq_scan_session* s, zq_scan_result* result) {
    if (s == nullptr || result == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const std::lock_guard<std::mutex> hold(s->busy);
    return s->next(result);
}

int zq_scan_cancel(zq_scan_session* s) {
    if (s == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    s->cancelled.store(1);
    return ZQ_OK;
}

void zq_scan_end(zq_scan_session* s) {
    if (s == nullptr) {
        return;
    }
    // A zq_scan_next under way on another thread: it ends, and returns
    // before the session goes.
    if (!s->busy.try_lock()) {
        s->cancelled.store(1);
        s->busy.lock();
    }
    s->busy.unlock();
    s->running.abandon();
    delete s;
}

int zq_scan(const char* range, double timeout_seconds, int parallel, zq_scan_found found,
            void* context) {
    if (found == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    int result = ZQ_OK;
    zq_scan_session* const session = zq_scan_start(range, timeout_seconds, parallel, &result);
    if (session == nullptr) {
        return result;
    }
    zq_scan_result shown{};
    while ((result = zq_scan_next(session, &shown)) == ZQ_OK) {
        if (found(context, &shown) != 0) {
            result = ZQ_CANCELLED;
            break;
        }
    }
    zq_scan_end(session);
    return result == ZQ_DONE ? ZQ_OK : result;
}

}  // extern "C"
