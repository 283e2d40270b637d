#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "sim/frame.h"

namespace testkit {

raw_client::raw_client(const std::string& address) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(1861);
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
        throw std::runtime_error("not an address: " + address);
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{3, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        close(fd_);
        throw std::runtime_error("cannot connect to " + address);
    }
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

raw_client::~raw_client() { close(fd_); }

bool raw_client::send_raw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t now = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (now <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(now);
    }
    return true;
}

bool raw_client::send_message(const std::string& text) {
    std::string framed;
    sim::append_header(framed, sim::FLAG_DATA | sim::FLAG_END,
                       static_cast<std::uint32_t>(text.size()));
    return send_raw(framed + text);
}

bool raw_client::read_exact(char* place, std::size_t length, double limit_seconds) {
    std::size_t have = 0;
    while (have < length) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(limit_seconds * 1000)) != 1) {
            return false;
        }
        const ssize_t got = recv(fd_, place + have, length - have, 0);
        if (got <= 0) {
            return false;
        }
        have += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::vector<received_block>> raw_client::read_reply(double limit_seconds) {
    std::vector<received_block> blocks;
    for (;;) {
        unsigned char header[8];
        if (!read_exact(reinterpret_cast<char*>(header), sizeof header, limit_seconds)) {
            return std::nullopt;
        }
        received_block block;
        block.flags = header[0];
        block.mark = header[1];
        block.reserved[0] = header[2];
        block.reserved[1] = header[3];
        const std::uint32_t length = (std::uint32_t{header[4]} << 24) |
                                     (std::uint32_t{header[5]} << 16) |
                                     (std::uint32_t{header[6]} << 8) | header[7];
        block.data.resize(length);
        if (!read_exact(block.data.data(), length, limit_seconds)) {
            return std::nullopt;
        }
        const bool last = (block.flags & sim::FLAG_END) != 0;
        blocks.push_back(std::move(block));
        if (last) {
            return blocks;
        }
    }
}

std::optional<std::string> raw_client::read_reply_data(double limit_seconds) {
    const auto blocks = read_reply(limit_seconds);
    if (!blocks) {
        return std::nullopt;
    }
    std::string joined;
    for (const received_block& block : *blocks) {
        joined += block.data;
    }
    return joined;
}

bool raw_client::closed_by_peer(double limit_seconds) {
    char scratch[4096];
    for (;;) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(limit_seconds * 1000)) != 1) {
            return false;
        }
        const ssize_t got = recv(fd_, scratch, sizeof scratch, 0);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            return true;
        }
    }
}

}  // namespace testkit
