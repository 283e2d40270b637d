// A TCP server that plays the instrument's end of the wire: it listens on an
// IPv4 address, takes each client's stream apart into messages and lets a
// session answer them. Each connection has its own thread and session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/net.h"

namespace sim {

/// Longest message a client may send; a longer one closes its connection.
constexpr std::size_t MOST_MESSAGE_BYTES = 1 << 20;

/// One connection's way back to its client. Every call returns false once
/// the connection is gone or the server is stopping; the session should then
/// return at once.
class channel {
public:
    channel(net::handle socket, net::handle stop, const std::atomic<bool>* stopping)
        : socket_(socket), stop_(stop), stopping_(stopping) {}

    /// Writes all bytes, in as many writes as the client's pace needs; the
    /// server stopping ends it between any two writes.
    bool write(const void* data, std::size_t length);
    bool write(std::string_view data) { return write(data.data(), data.size()); }

    /// Waits, cut short only by the server stopping.
    bool pause(std::chrono::milliseconds duration);

    /// Keeps the connection open and silent until the client closes it or the
    /// server stops; what the client sends meanwhile is dropped.
    void hold();

    /// Ends the connection with a reset instead of an orderly close.
    void reset();

    /// Ends the connection with an orderly close.
    void close();

    /// Stops sending (the client reads an end) but keeps the connection open
    /// until the client closes it or the server stops.
    void half_close();

    bool open() const { return socket_ != net::NONE; }

private:
    net::handle socket_;
    net::handle stop_;
    const std::atomic<bool>* stopping_;
};

/// What a connection does with its messages. One per connection.
class session {
public:
    virtual ~session() = default;

    /// Every chunk of bytes as it arrives, before it is taken apart.
    virtual void on_bytes(std::string_view bytes) { (void)bytes; }

    /// A whole message (the data of its blocks, joined). Answer through `out`.
    virtual void on_message(std::string_view message, channel& out) = 0;
};

struct server_options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 1861;
    std::function<std::unique_ptr<session>()> make_session;
    /// Lines for the operator (framing faults, closed clients); may be empty.
    std::function<void(std::string_view)> log;
    /// Clients served at once; the next one is closed at once.
    int max_clients = 256;
    /// A client that sends nothing, or leaves a message incomplete, for this
    /// long is closed.
    double idle_seconds = 60;
};

class server {
public:
    /// Binds and starts serving in the background. nullptr on failure, with
    /// the reason in `error` ("cannot listen on 127.0.0.1:1861: ...").
    static std::unique_ptr<server> start(server_options options, std::string* error);

    server(const server&) = delete;
    server& operator=(const server&) = delete;
    ~server();

    /// Closes every connection and the listener, and waits for their threads.
    void stop();

    /// Connections accepted since the start.
    int accepted() const { return accepted_.load(); }

    /// Connections open right now.
    int open_connections() const { return open_.load(); }

    /// True once the server can no longer take connections (its wait or its
    /// listener failed); it has logged why, and failure() tells it again.
    bool failed() const { return failed_.load(); }
    std::string failure() const;

private:
    server(server_options options, net::handle listener);
    void accept_loop();
    void serve(net::handle socket, const std::string& peer);
    void join_finished_workers();
    void log(std::string_view line) const;
    void fail(const std::string& reason);

    server_options options_;
    net::handle listener_;
    net::waker stop_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    std::atomic<bool> failed_{false};
    mutable std::mutex failure_mutex_;
    std::string failure_;
    std::thread acceptor_;
    struct worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workers_mutex_;
    std::vector<worker> workers_;
};

}  // namespace sim
