/*
 * Runs the TCP server for the simulated instrument: start listens, then one accepting thread waits
 * on the listener and on a shared stop socket and gives each accepted connection its own worker
 * thread running serve. serve reads bytes in chunks, hands each chunk raw to a session made for
 * that connection, cuts the chunks into messages with a wire decoder, and passes each message to
 * the session with a channel through which it replies, pauses, holds, closes or resets. stop wakes
 * the stop socket so every wait ends, then joins the accepting thread before the workers, so none
 * is added once the list has been taken. The open count, the worker list and the failure reason
 * are shared across threads, the last two under their own mutexes.
 */
#include "server.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "wire/wire.h"

namespace sim {

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

constexpr int WAIT_FAILED = -2;

// %g drops trailing zeros: 30.0 gives "30 s" and 0.25 gives "0.25 s".
std::string format_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// Waits for `events` on the socket, or for the server to stop. 1 ready,
// 0 timed out, -1 stopping, WAIT_FAILED when the wait itself failed.
int wait_for(net::handle socket, short events, net::handle stop, int timeout_milliseconds) {
    net::watch entries[2] = {{socket, events, 0}, {stop, net::READABLE, 0}};
    const int ready = net::wait(entries, 2, timeout_milliseconds);
    if (ready < 0) {
        return WAIT_FAILED;
    }
    // The stop socket is checked before the connection, so when both are ready at once the caller
    // sees stopping (-1) rather than data.
    if ((entries[1].ready & net::READABLE) != 0) {
        return -1;
    }
    return ready == 0 ? 0 : 1;
}

}  // namespace

bool channel::write(const void* data, std::size_t length) {
    const char* at = static_cast<const char*>(data);
    // The loop succeeds only once every byte has gone; a partial send advances the pointer, so
    // with 10 bytes and 4 taken the next pass sends the remaining 6.
    while (socket_ != net::NONE && length > 0) {
        // A reply sent a byte at a time never fills the socket's buffer, so
        // the stop is looked at before every write, not only when one waits.
        if (stopping_->load()) {
            return false;
        }
        const long sent = net::send_some(socket_, at, length);
        if (sent > 0) {
            at += sent;
            length -= static_cast<std::size_t>(sent);
        } else if (sent != net::WOULD_BLOCK || wait_for(socket_, net::WRITABLE, stop_, -1) != 1) {
            return false;
        }
    }
    // False when the channel had no socket to begin with; true for a zero-length write on an open
    // one.
    return socket_ != net::NONE;
}

// Sleeps for the duration unless the server stops first: true only when the full time passed (wait
// returned 0), false when stopping, when the wait failed or when the channel is already closed.
bool channel::pause(std::chrono::milliseconds duration) {
    if (socket_ == net::NONE) {
        return false;
    }
    net::watch entry{stop_, net::READABLE, 0};
    return net::wait(&entry, 1, static_cast<int>(duration.count())) == 0;
}

// Reads and discards whatever the peer sends until it closes, the receive fails or the server
// stops; WOULD_BLOCK just goes back to waiting. The socket stays open afterwards.
void channel::hold() {
    char scratch[4096];
    while (socket_ != net::NONE && wait_for(socket_, net::READABLE, stop_, -1) == 1) {
        const long got = net::receive_some(socket_, scratch, sizeof scratch);
        if (got == 0 || got == net::FAILED) {
            return;
        }
    }
}

// The peer sees a reset rather than an orderly end, and socket_ becomes NONE, so later writes
// return false at once.
void channel::reset() {
    if (socket_ != net::NONE) {
        net::reset_socket(socket_);
        socket_ = net::NONE;
    }
}

// After the half-close the peer reads an end of stream, and hold drains until the peer closes its
// side too. socket_ stays set, so close or reset must still follow.
void channel::half_close() {
    if (socket_ != net::NONE) {
        net::shutdown_send(socket_);
        hold();
    }
}

void channel::close() {
    if (socket_ != net::NONE) {
        net::close_socket(socket_);
        socket_ = net::NONE;
    }
}

std::unique_ptr<server> server::start(server_options options, std::string* error) {
    // An address with a colon is an IPv6 literal and is bracketed for the messages only: "::1" on
    // port 5025 gives "[::1]:5025".
    const std::string host = options.address.find(':') != std::string::npos
                                 ? "[" + options.address + "]"
                                 : options.address;
    const std::string where = host + ":" + std::to_string(options.port);
    std::string reason;
    if (!net::startup(&reason)) {
        *error = "cannot listen on " + where + ": " + reason;
        return nullptr;
    }
    const net::handle listener = net::listen_on(options.address, options.port, 1024, &reason);
    if (listener == net::NONE) {
        *error = "cannot listen on " + where + ": " + reason;
        return nullptr;
    }
    // From here the server owns the listener: returning null destroys the server, and its
    // destructor's stop closes the listener.
    std::unique_ptr<server> made(new server(std::move(options), listener));
    if (!made->stop_.ready()) {
        *error = "cannot listen on " + where + ": " + net::error_text();
        return nullptr;
    }
    // The thread holds a raw pointer; the destructor runs stop, which joins this thread before the
    // server's members are destroyed.
    made->acceptor_ = std::thread([raw = made.get()] { raw->accept_loop(); });
    return made;
}

server::server(server_options options, net::handle listener)
    : options_(std::move(options)), listener_(listener) {}

server::~server() { stop(); }

void server::stop() {
    // exchange lets only the first caller do the work; later calls, including the destructor's,
    // return at once.
    if (stopped_.exchange(true)) {
        return;
    }
    // Once woken the stop socket stays readable, so every wait ends at once.
    stop_.wake();
    // The accepting thread is joined before the worker list is taken, so no worker can be added
    // after the swap below.
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    net::close_socket(listener_);
    std::vector<worker> workers;
    {
        std::lock_guard<std::mutex> lock(workers_mutex_);
        // Swapped out under the lock and joined outside it; each worker ends because its waits see
        // the stop socket and channel writes check stopped_.
        workers.swap(workers_);
    }
    for (worker& each : workers) {
        each.thread.join();
    }
}

// Reaps workers whose serve has returned, so the list does not grow by one thread per connection
// over the server's life; it runs before each new worker is added.
void server::join_finished_workers() {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void server::log(std::string_view line) const {
    if (options_.log) {
        options_.log(line);
    }
}

void server::fail(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        failure_ = reason;
    }
    log(reason);
    // The reason is stored before failed_ is set, so whoever sees failed_ true and then calls
    // failure() finds the reason.
    failed_.store(true);
}

std::string server::failure() const {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    return failure_;
}

void server::accept_loop() {
    for (;;) {
        // With no time limit a 0 cannot come back: only ready, stopping or WAIT_FAILED.
        const int ready = wait_for(listener_, net::READABLE, stop_.socket(), -1);
        if (ready == WAIT_FAILED) {
            // Never go on deaf: the operator hears why, and the server ends.
            fail("cannot wait for connections: " + net::error_text());
            return;
        }
        if (ready < 0) {
            return;
        }
        std::string peer;
        net::accept_failure failure = net::accept_failure::none;
        const net::handle socket = net::accept_from(listener_, &peer, &failure);
        if (socket == net::NONE) {
            if (failure == net::accept_failure::broken) {
                fail("cannot accept connections: " + net::error_text());
                return;
            }
            // Out of descriptors or buffers: waits up to 100 ms, less if the server stops, before
            // trying again. Any other failure, such as no connection waiting after all, loops
            // straight back.
            if (failure == net::accept_failure::resources) {
                log("cannot accept a connection: " + net::error_text());
                // Give open connections time to close rather than spin.
                net::watch entry{stop_.socket(), net::READABLE, 0};
                net::wait(&entry, 1, 100);
            }
            continue;
        }
        ++accepted_;
        join_finished_workers();
        // open_ counts connections whose serve has not yet ended; with max_clients 2 and two open,
        // a third is accepted and closed at once.
        if (open_.load() >= options_.max_clients) {
            log(peer + ": closed at once: " + std::to_string(options_.max_clients) +
                " clients already (--max-clients)");
            net::close_socket(socket);
            continue;
        }
        // Counted before the thread starts so the next accept already sees it; the catch below and
        // the end of serve undo it.
        ++open_;
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> lock(workers_mutex_);
        try {
            workers_.push_back({std::thread([this, socket, peer, done] {
                                    serve(socket, peer);
                                    // done is set only after serve has returned and decremented
                                    // open_, so join_finished_workers joins only threads that are
                                    // about to exit.
                                    done->store(true);
                                }),
                                done});
        } catch (const std::system_error& error) {
            // Out of threads or memory: this client goes unserved, the
            // others and the server go on.
            log(peer + ": closed at once: cannot serve it: " + error.what());
            net::close_socket(socket);
            --open_;
        }
    }
}

void server::serve(net::handle socket, const std::string& peer) {
    using clock = std::chrono::steady_clock;
    std::unique_ptr<session> handler = options_.make_session();
    channel out(socket, stop_.socket(), &stopped_);
    wire::decoder parser(MOST_MESSAGE_BYTES);
    std::vector<std::string> messages;
    std::string buffer(READ_CHUNK_BYTES, '\0');
    // idle_seconds may be fractional: 1.5 becomes 1500 ms.
    const auto idle_limit = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(options_.idle_seconds));
    // The last moment the client had no message under way: from then, it
    // has idle_seconds to finish the next one.
    clock::time_point quiet_since = clock::now();
    while (out.open()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              quiet_since + idle_limit - clock::now())
                              .count();
        // Remaining idle time in milliseconds, capped at 2^30 to fit wait's int: with 30 s allowed
        // and quiet_since 25 s ago, left is 5000. At or past the limit no wait happens and ready
        // is 0.
        const int ready = left > 0 ? wait_for(socket, net::READABLE, stop_.socket(),
                                              static_cast<int>(std::min<long long>(left, 1 << 30)))
                                   : 0;
        if (ready == 0) {
            log(peer +
                (parser.mid_message() ? ": closed: a message left incomplete for "
                                      : ": closed: nothing sent for ") +
                format_seconds(options_.idle_seconds) + " (--idle)");
            break;
        }
        if (ready < 0) {
            break;
        }
        const long got = net::receive_some(socket, buffer.data(), buffer.size());
        // Readiness with nothing to read: wait again.
        if (got == net::WOULD_BLOCK) {
            continue;
        }
        // 0 is the peer's close and FAILED is negative; both end the connection.
        if (got <= 0) {
            if (parser.mid_message()) {
                log(peer + ": left in the middle of a message");
            }
            break;
        }
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
        // The session sees every raw chunk before decoding, whatever its message boundaries.
        handler->on_bytes(bytes);
        messages.clear();
        // messages was cleared so it holds only the messages this chunk completed; a message split
        // across chunks stays inside the decoder until its rest arrives.
        const wire::decoder::status status = parser.feed(bytes.data(), bytes.size(), messages);
        for (const std::string& message : messages) {
            // A reply may close or reset the channel; the chunk's remaining messages are then
            // dropped.
            if (!out.open()) {
                break;
            }
            handler->on_message(message, out);
        }
        // The idle clock restarts only when no message is half-read, so a client trickling one
        // message byte by byte still has to finish it within idle_seconds of the last quiet point.
        if (!parser.mid_message()) {
            quiet_since = clock::now();
        }
        // Messages decoded before the error have already been handled; the error is logged and the
        // connection closed.
        if (status != wire::decoder::status::ok) {
            log(peer + ": closed the connection: " + wire::describe(parser, status));
            break;
        }
    }
    // Does nothing if the channel was reset already; open_ drops only after the socket is closed.
    out.close();
    --open_;
}

}  // namespace sim
