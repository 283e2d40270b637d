// The C interface over the link: each zq_connection is a link record of its
// own, with failures as results, never notices.
#include "zelquip.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "link/link.h"
#include "link/platform.h"
#include "link/scan.h"

static_assert(ZELQUIP_VERSION_MAJOR == ZELQUIP_PROJECT_MAJOR &&
                  ZELQUIP_VERSION_MINOR == ZELQUIP_PROJECT_MINOR &&
                  ZELQUIP_VERSION_PATCH == ZELQUIP_PROJECT_PATCH,
              "zelquip.h names the project's version");

namespace {

constexpr double MOST_SECONDS = 86400;
constexpr int CHUNK_BYTES = 256 * 1024;
// From this size a reply's buffer asks for large pages: a 256 MiB reply
// filled page by small page spends most of its time in page faults.
constexpr std::size_t LARGE_REPLY_BYTES = std::size_t{4} << 20;

// A reply being read whole, grown in one piece that becomes the caller's.
struct growing_reply {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::size_t most = 0;  // 0: no limit
    int result = ZQ_OK;    // why the sink stopped the read, where it did

    // Room for `more` bytes and a NUL after them.
    bool reserve(std::size_t more) {
        const std::size_t wanted = size + more + 1;
        if (wanted <= capacity) {
            return true;
        }
        // Grow by half again (at least to what is wanted): large replies are
        // moved seldom, and the system's allocator remaps rather than copies.
        std::size_t grown = capacity + capacity / 2;
        grown = grown < wanted ? wanted : grown;
        void* moved = std::realloc(bytes, grown);
        if (moved == nullptr) {
            return false;
        }
        bytes = static_cast<char*>(moved);
        capacity = grown;
        if (grown >= LARGE_REPLY_BYTES) {
            platform_prefer_large_pages(bytes, grown);
        }
        return true;
    }

    // The whole size an IEEE 488.2 block announces in its header, where the
    // reply starts with one ("#" n digits), so the buffer is made once.
    void reserve_announced(const char* data, std::size_t length) {
        if (size != 0 || length < 2 || data[0] != '#' || data[1] < '1' || data[1] > '9') {
            return;
        }
        const std::size_t digits = static_cast<std::size_t>(data[1] - '0');
        if (length < 2 + digits) {
            return;
        }
        std::size_t announced = 0;
        for (std::size_t i = 2; i < 2 + digits; ++i) {
            if (data[i] < '0' || data[i] > '9') {
                return;
            }
            announced = announced * 10 + static_cast<std::size_t>(data[i] - '0');
        }
        const std::size_t whole = 2 + digits + announced + 1;
        if (most == 0 || whole <= most) {
            reserve(whole);
        }
    }

    static int take(void* context, const char* data, int length) {
        auto* reply = static_cast<growing_reply*>(context);
        const auto count = static_cast<std::size_t>(length);
        if (reply->most != 0 && reply->size + count > reply->most) {
            reply->result = ZQ_TOO_LONG;
            return -1;
        }
        reply->reserve_announced(data, count);
        if (!reply->reserve(count)) {
            reply->result = ZQ_NO_MEMORY;
            return -1;
        }
        std::memcpy(reply->bytes + reply->size, data, count);
        reply->size += count;
        return 0;
    }
};

int result_of(link_failure failure) {
    switch (failure) {
        case link_failure::none:
        case link_failure::buffer_too_small:
            return ZQ_OK;
        case link_failure::bad_argument:
            return ZQ_BAD_ARGUMENT;
        case link_failure::bad_address:
            return ZQ_BAD_ADDRESS;
        case link_failure::unknown_host:
            return ZQ_UNKNOWN_HOST;
        case link_failure::no_connection:
            return ZQ_NO_CONNECTION;
        case link_failure::read_timeout:
            return ZQ_TIMEOUT;
        case link_failure::not_open:
        case link_failure::closed:
        case link_failure::send_header:
        case link_failure::send_data:
        case link_failure::receive_header:
        case link_failure::receive_data:
            return ZQ_CLOSED;
        case link_failure::bad_header:
            return ZQ_PROTOCOL;
        case link_failure::stopped:
        case link_failure::cancelled:
            return ZQ_CANCELLED;
        default:
            return ZQ_SYSTEM;
    }
}

// The scan's threads: as many as can be made, at least the calling one.
void run_threads(int count, const std::function<void(int)>& work) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        try {
            threads.emplace_back(work, i);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (threads.empty() && count > 0) {
        work(0);
    }
    for (std::thread& each : threads) {
        each.join();
    }
}

bool good_timeout(double seconds) {
    return std::isfinite(seconds) && seconds > 0 && seconds <= MOST_SECONDS;
}

}  // namespace

struct zq_connection {
    link_canceller canceller;
    link_record link;
    std::string error;  // the last failure in words
    char* chunk = nullptr;

    ~zq_connection() {
        link_close(&link);
        std::free(chunk);
    }

    int fail(int result, const char* why) {
        error = why;
        return result;
    }

    // The link's last failure as a result, and its text.
    int failed() { return fail(result_of(link.failure), link_failure_text(&link)); }

    int succeeded() {
        error.clear();
        return ZQ_OK;
    }

    // Opens the connection where it is closed, as a write needs it.
    int ensure_open() {
        if (link.connected == 1) {
            return ZQ_OK;
        }
        return link_open(&link, link.server_address) == 0 ? ZQ_OK : failed();
    }
};

extern "C" {

const char* zq_version(void) { return ZELQUIP_VERSION; }

const char* zq_result_text(int result) {
    switch (result) {
        case ZQ_OK:
            return "ok";
        case ZQ_BAD_ARGUMENT:
            return "bad argument";
        case ZQ_BAD_ADDRESS:
            return "bad address";
        case ZQ_UNKNOWN_HOST:
            return "unknown host";
        case ZQ_NO_CONNECTION:
            return "no connection";
        case ZQ_TIMEOUT:
            return "timeout";
        case ZQ_CLOSED:
            return "closed";
        case ZQ_PROTOCOL:
            return "protocol error";
        case ZQ_TOO_LONG:
            return "reply too long";
        case ZQ_CANCELLED:
            return "cancelled";
        case ZQ_NO_MEMORY:
            return "out of memory";
        case ZQ_SYSTEM:
            return "system error";
        default:
            return "unknown result";
    }
}

zq_connection* zq_open(const char* target, double timeout_seconds, int* result) {
    int ignored = 0;
    int& told = result != nullptr ? *result : ignored;
    if (target == nullptr || !good_timeout(timeout_seconds)) {
        told = ZQ_BAD_ARGUMENT;
        return nullptr;
    }
    auto* made = new (std::nothrow) zq_connection;
    char* chunk = static_cast<char*>(std::malloc(CHUNK_BYTES));
    if (made == nullptr || chunk == nullptr) {
        delete made;
        std::free(chunk);
        told = ZQ_NO_MEMORY;
        return nullptr;
    }
    made->chunk = chunk;
    made->link.timeout_seconds = timeout_seconds;
    made->link.canceller = &made->canceller;
    if (link_open(&made->link, target) != 0) {
        told = result_of(made->link.failure);
        delete made;
        return nullptr;
    }
    told = ZQ_OK;
    return made;
}

void zq_close(zq_connection* c) { delete c; }

int zq_set_timeout(zq_connection* c, double seconds) {
    if (c == nullptr || !good_timeout(seconds)) {
        return c == nullptr ? ZQ_BAD_ARGUMENT : c->fail(ZQ_BAD_ARGUMENT, "bad timeout");
    }
    c->link.timeout_seconds = seconds;
    return c->succeeded();
}

double zq_timeout(const zq_connection* c) { return c != nullptr ? c->link.timeout_seconds : 0; }

int zq_reopen(zq_connection* c) {
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    link_close(&c->link);
    return link_open(&c->link, c->link.server_address) == 0 ? c->succeeded() : c->failed();
}

int zq_is_open(const zq_connection* c) { return c != nullptr && c->link.connected == 1 ? 1 : 0; }

const char* zq_target(const zq_connection* c) { return c != nullptr ? c->link.server_address : ""; }

int zq_write(zq_connection* c, const void* data, size_t length) {
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    if ((data == nullptr && length > 0) || length > 0x7fffffff) {
        return c->fail(ZQ_BAD_ARGUMENT, "no data, or more than 2 GiB of it");
    }
    if (const int opened = c->ensure_open(); opened != ZQ_OK) {
        return opened;
    }
    const char* bytes = data != nullptr ? static_cast<const char*>(data) : "";
    if (link_write(&c->link, bytes, static_cast<int>(length), 1) != 0) {
        // Part of the message may be out: the connection is out of step.
        const int result = c->failed();
        link_close(&c->link);
        return result;
    }
    return c->succeeded();
}

int zq_read(zq_connection* c, void** reply, size_t* length, size_t max_bytes) {
    if (reply != nullptr) {
        *reply = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (c == nullptr || reply == nullptr || length == nullptr) {
        return c == nullptr ? ZQ_BAD_ARGUMENT : c->fail(ZQ_BAD_ARGUMENT, "no place for the reply");
    }
    growing_reply read;
    read.most = max_bytes;
    if (link_read_stream(&c->link, c->chunk, CHUNK_BYTES, growing_reply::take, &read) != 0) {
        std::free(read.bytes);
        if (read.result == ZQ_TOO_LONG) {
            return c->fail(ZQ_TOO_LONG, "the reply is longer than the limit");
        }
        if (read.result == ZQ_NO_MEMORY) {
            return c->fail(ZQ_NO_MEMORY, "no memory for the reply");
        }
        return c->failed();
    }
    if (!read.reserve(0)) {
        std::free(read.bytes);
        return c->fail(ZQ_NO_MEMORY, "no memory for the reply");
    }
    read.bytes[read.size] = '\0';
    *reply = read.bytes;
    *length = read.size;
    return c->succeeded();
}

int zq_query(zq_connection* c, const char* command, void** reply, size_t* length,
             size_t max_bytes) {
    if (reply != nullptr) {
        *reply = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (c == nullptr || command == nullptr) {
        return c == nullptr ? ZQ_BAD_ARGUMENT : c->fail(ZQ_BAD_ARGUMENT, "no command");
    }
    std::string message(command);
    if (message.empty() || message.back() != '\n') {
        message += '\n';
    }
    if (const int sent = zq_write(c, message.data(), message.size()); sent != ZQ_OK) {
        return sent;
    }
    return zq_read(c, reply, length, max_bytes);
}

int zq_read_stream(zq_connection* c, zq_sink sink, void* context) {
    if (c == nullptr || sink == nullptr) {
        return c == nullptr ? ZQ_BAD_ARGUMENT : c->fail(ZQ_BAD_ARGUMENT, "no sink");
    }
    struct forward {
        zq_sink sink;
        void* context;
        static int take(void* self, const char* data, int length) {
            const auto* to = static_cast<forward*>(self);
            return to->sink(to->context, data, static_cast<std::size_t>(length)) == 0 ? 0 : -1;
        }
    } to{sink, context};
    return link_read_stream(&c->link, c->chunk, CHUNK_BYTES, forward::take, &to) == 0
               ? c->succeeded()
               : c->failed();
}

int zq_block_data(const void* reply, size_t length, const void** data, size_t* data_length) {
    if (reply == nullptr || data == nullptr || data_length == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    const auto* bytes = static_cast<const unsigned char*>(reply);
    if (length < 2 || bytes[0] != '#' || bytes[1] < '0' || bytes[1] > '9') {
        return ZQ_PROTOCOL;
    }
    const std::size_t digits = bytes[1] - '0';
    if (digits == 0) {
        *data = bytes + 2;
        *data_length = length - 2 - (bytes[length - 1] == '\n' && length > 2 ? 1 : 0);
        return ZQ_OK;
    }
    if (length < 2 + digits) {
        return ZQ_PROTOCOL;
    }
    std::size_t announced = 0;
    for (std::size_t i = 2; i < 2 + digits; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') {
            return ZQ_PROTOCOL;
        }
        announced = announced * 10 + (bytes[i] - '0');
    }
    const std::size_t rest = length - 2 - digits;
    // The data, then at most a line feed.
    if (announced > rest || rest - announced > 1 ||
        (rest - announced == 1 && bytes[length - 1] != '\n')) {
        return ZQ_PROTOCOL;
    }
    *data = bytes + 2 + digits;
    *data_length = announced;
    return ZQ_OK;
}

int zq_cancel(zq_connection* c) {
    if (c == nullptr) {
        return ZQ_BAD_ARGUMENT;
    }
    link_cancel_request(&c->canceller);
    return ZQ_OK;
}

const char* zq_error_text(const zq_connection* c) { return c != nullptr ? c->error.c_str() : ""; }

void zq_free(void* p) { std::free(p); }

int zq_scan(const char* range, double timeout_seconds, int parallel, zq_scan_found found,
            void* context) {
    if (range == nullptr || found == nullptr || !good_timeout(timeout_seconds)) {
        return ZQ_BAD_ARGUMENT;
    }
    std::string why;
    const auto addresses = scan::parse_range(range, &why);
    if (!addresses) {
        return ZQ_BAD_ADDRESS;
    }
    scan::settings chosen;
    chosen.addresses = *addresses;
    chosen.parallel = parallel > 0 ? parallel : 256;
    chosen.timeout_seconds = timeout_seconds;
    chosen.run_threads = run_threads;
    scan::scanner running(std::move(chosen));
    running.start();
    for (bool finished = false; !finished;) {
        finished = running.wait(100);
        for (const scan::result& each : running.take_in_order()) {
            const std::string address = scan::address_text(each.address);
            const zq_scan_result shown{address.c_str(),
                                       each.identified ? each.identity.c_str() : nullptr,
                                       each.error.c_str(), each.milliseconds};
            if (found(context, &shown) != 0) {
                running.stop();
                return ZQ_CANCELLED;
            }
        }
    }
    return running.failure().empty() ? ZQ_OK : ZQ_SYSTEM;
}

}  // extern "C"
