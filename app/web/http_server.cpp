#include "http_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <list>
#include <optional>
#include <stdexcept>

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A port a server left a moment ago is taken again at once on POSIX
// systems; on Windows the same option would let another program take a
// port in use, so it is left alone there.
#if defined(_WIN32)
constexpr bool REUSE_ADDRESS = false;
#else
constexpr bool REUSE_ADDRESS = true;
#endif

const char* reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 410:
            return "Gone";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

}  // namespace

namespace {
class connection;
}

struct http_server::state {
    state(http_limits chosen, http_handler answer, http_trust trust)
        : limits(chosen),
          handler(std::move(answer)),
          trusts(std::move(trust)),
          acceptor(io),
          ticker(io) {}

    http_limits limits;
    http_handler handler;
    http_trust trusts;
    // Before the context: connections that it destroys count themselves out.
    std::atomic<int> open{0};
    std::function<void()> tick;
    int tick_milliseconds = 100;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::steady_timer ticker;
    // The connections not yet trusted, oldest first (on the serving thread).
    std::list<std::weak_ptr<connection>> untrusted;

    void accept();
    void schedule_tick();
    // Makes a place by closing the oldest connection not yet trusted; false
    // when every place is held by trusted ones.
    bool make_place();
    // Answers 503 on a connection past the bound, and closes it.
    static void refuse_at_once(tcp::socket& socket, int connections);
};

namespace {

// One connection: requests read one after another, each under the time
// and size limits, each answered before the next is read.
class connection : public std::enable_shared_from_this<connection> {
public:
    connection(tcp::socket socket, http_server::state& server)
        : stream_(std::move(socket)), server_(server) {}

    ~connection() { server_.open.fetch_sub(1); }

    void start() { read_request(); }

    void drop() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

private:
    // Notes a client that closes its side while its request waits for an
    // answer: a peek at what is readable then finds the end of the stream.
    // The peek never waits: the next request's read may have taken the
    // bytes that made the socket readable.
    void watch_for_leaving(const std::shared_ptr<std::atomic<bool>>& gone) {
        stream_.socket().async_wait(
            tcp::socket::wait_read, [self = shared_from_this(), gone](beast::error_code error) {
                if (error) {
                    return;
                }
                tcp::socket& socket = self->stream_.socket();
                char byte = 0;
                beast::error_code peeked;
                socket.non_blocking(true, peeked);
                const std::size_t got =
                    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peeked);
                if (got == 0 && peeked == asio::error::eof) {
                    gone->store(true);
                }
                beast::error_code ignored;
                socket.non_blocking(false, ignored);
            });
    }

    // Each write of a response must be taken within the limit: a client
    // that stops reading is dropped.
    void write_deadline() {
        stream_.expires_after(std::chrono::seconds(server_.limits.write_seconds));
    }

    void trust(bool trusted) {
        if (trusted && !trusted_) {
            trusted_ = true;
            server_.untrusted.remove_if([this](const std::weak_ptr<connection>& each) {
                const auto held = each.lock();
                return !held || held.get() == this;
            });
        }
    }

    void read_request() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.header_bytes));
        parser_->body_limit(server_.limits.body_bytes);
        // The whole request, headers and body, within the limit: a client
        // that sends a byte a second is dropped when it passes.
        stream_.expires_after(std::chrono::seconds(server_.limits.header_seconds));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->on_read(error);
                         });
    }

    void on_read(beast::error_code error) {
        if (error == http::error::header_limit) {
            return refuse(431, "The request's headers are too large.\n");
        }
        if (error == http::error::body_limit) {
            return refuse(413, "The request's body is too large.\n");
        }
        if (error) {
            // Closed, timed out, or no HTTP: nothing to answer.
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        stream_.expires_never();
        const auto& request = parser_->get();
        keep_alive_ = request.keep_alive();
        http_request given;
        given.method = std::string(request.method_string());
        given.target = std::string(request.target());
        given.host = std::string(request[http::field::host]);
        given.origin = std::string(request[http::field::origin]);
        given.key = std::string(request["X-Zelquip-Key"]);
        given.body = request.body();
        auto gone = std::make_shared<std::atomic<bool>>(false);
        given.gone = gone;
        watch_for_leaving(gone);
        // Trusted from the request on: one that waits long for its answer
        // keeps its place.
        trust(server_.trusts && server_.trusts(given));
        auto self = shared_from_this();
        auto executor = stream_.get_executor();
        server_.handler(std::move(given), [self, executor](http_response response) {
            asio::post(executor, [self, answer = std::move(response)]() mutable {
                self->write(std::move(answer));
            });
        });
    }

    // What every response says beside its body: nothing is cached, no type
    // is guessed, no address is passed on.
    template <typename Body>
    void set_header(http::response<Body>& response, const http_response& answer) const {
        response.version(11);
        response.result(static_cast<unsigned>(answer.status));
        response.reason(reason_of(answer.status));
        response.set(http::field::content_type, answer.content_type);
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Referrer-Policy", "no-referrer");
        for (const auto& [name, value] : answer.headers) {
            response.set(name, value);
        }
        response.keep_alive(keep_alive_);
    }

    void refuse(int status, const char* why) {
        keep_alive_ = false;
        http_response response;
        response.status = status;
        response.body = why;
        write(std::move(response));
    }

    // A body made as it goes: the header, then each piece as a chunk, as
    // fast as the client takes them.
    void write_pieces(http_response answer) {
        auto header = std::make_shared<http::response<http::empty_body>>();
        set_header(*header, answer);
        header->chunked(true);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
        pieces_ = std::move(answer.pieces);
        write_deadline();
        http::async_write_header(
            stream_, *serializer,
            [self = shared_from_this(), header, serializer](beast::error_code error, std::size_t) {
                if (error) {
                    return self->close();
                }
                self->write_piece();
            });
    }

    void write_piece() {
        auto piece = std::make_shared<std::string>();
        const bool more = pieces_(piece.get());
        const auto after = [self = shared_from_this(), piece, more](beast::error_code error,
                                                                    std::size_t) {
            if (error) {
                return self->close();
            }
            if (more) {
                return self->write_piece();
            }
            self->write_deadline();
            asio::async_write(self->stream_, http::make_chunk_last(),
                              [self](beast::error_code failed, std::size_t) {
                                  self->pieces_ = nullptr;
                                  if (failed || !self->keep_alive_) {
                                      return self->close();
                                  }
                                  self->read_request();
                              });
        };
        if (piece->empty()) {
            return after({}, 0);
        }
        write_deadline();
        asio::async_write(stream_, http::make_chunk(asio::buffer(*piece)), after);
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void write(http_response answer) {
        trust(answer.trusted);
        if (!trusted_) {
            // A client that has not shown it may use the server keeps no
            // connection open.
            keep_alive_ = false;
        }
        if (answer.pieces) {
            return write_pieces(std::move(answer));
        }
        auto response = std::make_shared<http::response<http::string_body>>();
        set_header(*response, answer);
        response->body() = std::move(answer.body);
        response->prepare_payload();
        write_deadline();
        http::async_write(
            stream_, *response,
            [self = shared_from_this(), response](beast::error_code error, std::size_t) {
                if (error || !self->keep_alive_) {
                    beast::error_code ignored;
                    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                self->read_request();
            });
    }

    beast::tcp_stream stream_;
    http_server::state& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keep_alive_ = false;
    bool trusted_ = false;
    http_body_pieces pieces_;  // the body under way, where it is made as it goes
};

}  // namespace

void http_server::state::accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (!error) {
            untrusted.remove_if(
                [](const std::weak_ptr<connection>& each) { return each.expired(); });
            if (open.load() >= limits.connections && !make_place()) {
                // Past the bound: answered and closed at once, so that a
                // flood of connections holds nothing and a client that
                // showed the key learns why.
                refuse_at_once(socket, limits.connections);
            } else {
                open.fetch_add(1);
                auto made = std::make_shared<connection>(std::move(socket), *this);
                untrusted.push_back(made);
                made->start();
            }
        }
        accept();
    });
}

void http_server::state::refuse_at_once(tcp::socket& socket, int connections) {
    const std::string why = "Every one of the " + std::to_string(connections) +
                            " connections is held by a client with the key; try again.\n";
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nContent-Length: " +
        std::to_string(why.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + why;
    beast::error_code ignored;
    socket.non_blocking(true, ignored);
    // What the client has sent already is read first: a socket closed with
    // bytes unread is reset, and the reset may overtake the answer.
    char drained[4096];
    while (socket.available(ignored) > 0 && !ignored) {
        socket.receive(asio::buffer(drained), 0, ignored);
    }
    socket.send(asio::buffer(answer), 0, ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

bool http_server::state::make_place() {
    while (!untrusted.empty()) {
        const auto oldest = untrusted.front().lock();
        untrusted.pop_front();
        if (oldest) {
            // Its place goes to the newcomer now; it is gone once its
            // handlers have run.
            oldest->drop();
            return true;
        }
    }
    return false;
}

void http_server::state::schedule_tick() {
    ticker.expires_after(std::chrono::milliseconds(tick_milliseconds));
    ticker.async_wait([this](beast::error_code error) {
        if (error) {
            return;
        }
        if (tick) {
            tick();
        }
        schedule_tick();
    });
}

http_server::http_server(const std::string& address, int port, http_limits limits,
                         http_handler handler, http_trust trusts)
    : state_(std::make_unique<state>(limits, std::move(handler), std::move(trusts))) {
    beast::error_code error;
    const auto ip = asio::ip::make_address(address, error);
    if (error) {
        throw std::runtime_error("not an IP address: " + address);
    }
    const tcp::endpoint where(ip, static_cast<unsigned short>(port));
    tcp::acceptor& acceptor = state_->acceptor;
    acceptor.open(where.protocol(), error);
    if (!error && REUSE_ADDRESS) {
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(where, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        throw std::runtime_error(error.message());
    }
}

http_server::~http_server() = default;

int http_server::port() const { return state_->acceptor.local_endpoint().port(); }

int http_server::connections() const { return state_->open.load(); }

void http_server::run(const std::function<void()>& tick, int tick_milliseconds) {
    state_->tick = tick;
    state_->tick_milliseconds = tick_milliseconds;
    state_->accept();
    state_->schedule_tick();
    state_->io.run();
}

void http_server::stop() { state_->io.stop(); }

}  // namespace web
