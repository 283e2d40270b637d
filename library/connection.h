// One connection of the C interface: a link record of its own, with its
// failures as results and words, never notices, and the hold that every
// call takes on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "link/link.h"
#include "zelquip.h"

namespace zq_internal {

// The longest wait a connection keeps (a day), and the pieces a stream
// read hands its sink.
constexpr double MOST_SECONDS = 86400;
constexpr int CHUNK_BYTES = 256 * 1024;

// A failure of the link as the interface's result.
int result_of(link_failure failure);

// Whether `seconds` is a wait a connection takes.
bool good_timeout(double seconds);

}  // namespace zq_internal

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
    // A query went out (or a read of its reply timed out before the reply
    // began) and no read has taken any of its reply: it may still come.
    bool owed = false;

    ~zq_connection() {
        link_disconnect(&link);
        std::free(chunk);
    }

    int fail(int result, const char* why);

    // The link's last failure as a result, and its words: for a read, with
    // how much of the reply had come (`received` bytes).
    int failed(std::size_t received = 0, bool under_way = false);

    int succeeded();

    // Opens the connection where it is closed, as a write needs it.
    int ensure_open();

    int write(const void* data, std::size_t length);

    // The reply's next bytes into the caller's buffer.
    int read_into(void* buffer, std::size_t capacity, std::size_t* length);

    // Sends a command, with the line feed that ends it added where it has
    // none.
    int send_command(const char* command);

    int read(void** reply, size_t* length, size_t max_bytes);
};

namespace zq_internal {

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
int called_from_sink(zq_connection* c);

}  // namespace zq_internal
