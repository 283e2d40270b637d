#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame.h"

namespace sim {

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

// Waits for `events` on fd, or for the stop pipe. 1 ready, 0 timed out,
// -1 stopping or failed.
int wait_for(int fd, short events, int stop_fd, int timeout_milliseconds) {
    for (;;) {
        pollfd entries[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int ready = poll(entries, 2, timeout_milliseconds);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (entries[1].revents & POLLIN) != 0) {
            return -1;
        }
        return ready == 0 ? 0 : 1;
    }
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

bool wire::write(const void* data, std::size_t length) {
    const char* at = static_cast<const char*>(data);
    while (fd_ >= 0 && length > 0) {
        const ssize_t sent = ::send(fd_, at, length, MSG_NOSIGNAL);
        if (sent > 0) {
            at += sent;
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_for(fd_, POLLOUT, stop_fd_, -1) == 1) {
                continue;
            }
        }
        return false;
    }
    return fd_ >= 0;
}

bool wire::pause(std::chrono::milliseconds duration) {
    if (fd_ < 0) {
        return false;
    }
    pollfd entry{stop_fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return true;
        }
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

void wire::hold() {
    char scratch[4096];
    while (fd_ >= 0 && wait_for(fd_, POLLIN, stop_fd_, -1) == 1) {
        const ssize_t got = ::recv(fd_, scratch, sizeof scratch, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            return;
        }
    }
}

void wire::reset() {
    if (fd_ >= 0) {
        // A zero linger time makes close send a reset.
        const linger abort_now{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
        ::close(fd_);
        fd_ = -1;
    }
}

void wire::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::unique_ptr<server> server::start(server_options options, std::string* error) {
    const std::string where = options.address + ":" + std::to_string(options.port);
    in_addr address{};
    if (inet_pton(AF_INET, options.address.c_str(), &address) != 1) {
        *error = "cannot listen on " + where + ": not an IPv4 address";
        return nullptr;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = "cannot listen on " + where + ": " + errno_text();
        return nullptr;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.port);
    local.sin_addr = address;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        *error = "cannot listen on " + where + ": " + errno_text();
        ::close(fd);
        return nullptr;
    }
    int stop_pipe[2];
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        *error = "cannot start the server: " + errno_text();
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<server> made(new server(std::move(options), fd, stop_pipe[0], stop_pipe[1]));
    made->acceptor_ = std::thread([raw = made.get()] { raw->accept_loop(); });
    return made;
}

server::server(server_options options, int listen_fd, int stop_read_fd, int stop_write_fd)
    : options_(std::move(options)),
      listen_fd_(listen_fd),
      stop_read_fd_(stop_read_fd),
      stop_write_fd_(stop_write_fd) {}

server::~server() {
    stop();
    ::close(stop_read_fd_);
    ::close(stop_write_fd_);
}

void server::stop() {
    if (stopped_.exchange(true)) {
        return;
    }
    // The pipe is never read, so once written it wakes every wait at once.
    const char wake = 1;
    while (::write(stop_write_fd_, &wake, 1) < 0 && errno == EINTR) {
    }
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<worker> workers;
    {
        std::lock_guard<std::mutex> lock(workers_mutex_);
        workers.swap(workers_);
    }
    for (worker& each : workers) {
        each.thread.join();
    }
}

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

void server::accept_loop() {
    for (;;) {
        if (wait_for(listen_fd_, POLLIN, stop_read_fd_, -1) < 0) {
            return;
        }
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                log("cannot accept a connection: " + errno_text());
                // Give open connections time to close rather than spin.
                pollfd entry{stop_read_fd_, POLLIN, 0};
                poll(&entry, 1, 100);
            }
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ++accepted_;
        ++open_;
        join_finished_workers();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> lock(workers_mutex_);
        workers_.push_back({std::thread([this, fd, done] {
                                serve(fd);
                                done->store(true);
                            }),
                            done});
    }
}

void server::serve(int fd) {
    std::string peer = "client";
    sockaddr_in remote{};
    socklen_t remote_size = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text);
        peer = std::string(text) + ":" + std::to_string(ntohs(remote.sin_port));
    }
    std::unique_ptr<session> handler = options_.make_session();
    wire out(fd, stop_read_fd_);
    frame_parser parser;
    std::vector<std::string> messages;
    std::string buffer(READ_CHUNK_BYTES, '\0');
    while (out.open() && wait_for(fd, POLLIN, stop_read_fd_, -1) == 1) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            if (parser.mid_message()) {
                log(peer + ": left in the middle of a message");
            }
            break;
        }
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
        handler->on_bytes(bytes);
        messages.clear();
        const frame_parser::status status = parser.feed(bytes.data(), bytes.size(), messages);
        for (const std::string& message : messages) {
            if (!out.open()) {
                break;
            }
            handler->on_message(message, out);
        }
        if (status != frame_parser::status::ok) {
            log(peer + ": closed the connection: " + std::string(describe(status)));
            break;
        }
    }
    out.close();
    --open_;
}

}  // namespace sim
