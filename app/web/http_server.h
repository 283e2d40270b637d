// A small HTTP/1.1 server with bounds on everything a client controls: the
// size of a request's line and headers, of its body, the number of
// connections, the time a client may take to send its headers and to take
// each part of a response. Connections that have not been trusted (a
// request that showed the key, or a response that says so) give way to new
// ones when every place is taken; when none can, the newcomer is answered
// 503 with the reason. The HTTP itself is Boost.Beast's; what a
// request gets is the handler's.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace web {

struct http_limits {
    std::size_t header_bytes = 16 * 1024;  // the request line and the headers
    std::size_t body_bytes = 1024 * 1024;  // a command, a form
    int connections = 32;                  // at once; more are closed at once
    int header_seconds = 10;               // to send a request's headers (and body)
    int write_seconds = 10;                // to take each write of a response
};

struct http_request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // "/api/status?x=1"
    std::string host;    // the Host header
    std::string origin;  // the Origin header, "" when there is none
    std::string key;     // the X-Zelquip-Key header
    std::string body;
    /// Set once the client has closed its side before the response: a
    /// handler that answers later may drop the work instead.
    std::shared_ptr<const std::atomic<bool>> gone;
};

/// Gives the next piece of a body sent as it is made (into `piece`, which
/// comes empty); false once this piece is the last. Called on the serving
/// thread, one piece at a time as the client takes them.
using http_body_pieces = std::function<bool(std::string* piece)>;

struct http_response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beside the usual ones
    /// Where set, the body is made piece by piece (sent chunked) and `body`
    /// is not used: a large download costs a piece of memory, not its size.
    http_body_pieces pieces;
    /// The request showed it may use the server: its connection keeps its
    /// place when every place is taken.
    bool trusted = false;
};

/// Gives the response to a request; called once, from any thread.
using http_respond = std::function<void(http_response)>;
/// Answers a request, at once or later through `respond`.
using http_handler = std::function<void(http_request request, http_respond respond)>;
/// Whether a request shows it may use the server (the key): its connection
/// keeps its place from then on, while it waits for the answer too.
using http_trust = std::function<bool(const http_request& request)>;

class http_server {
public:
    /// Listens on `address` (an IPv4 or IPv6 address) and `port` (0: a free
    /// one). Throws std::runtime_error with the reason when it cannot.
    http_server(const std::string& address, int port, http_limits limits, http_handler handler,
                http_trust trusts = {});
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    /// The port it listens on.
    int port() const;

    /// Serves until stop(); `tick` runs every `tick_milliseconds` on the
    /// serving thread (to notice an interrupt, say).
    void run(const std::function<void()>& tick, int tick_milliseconds);

    /// Ends run(): from the serving thread, or any other.
    void stop();

    /// Connections open now.
    int connections() const;

    struct state;  // the server's own (http_server.cpp)

private:
    std::unique_ptr<state> state_;
};

}  // namespace web
