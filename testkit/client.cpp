#include "client.h"

#include <stdexcept>

#include "net/net.h"
#include "wire/wire.h"

namespace testkit {

raw_client::raw_client(const std::string& address) {
    std::string error;
    if (!net::startup(&error)) {
        throw std::runtime_error(error);
    }
    socket_ = net::connect_to(address, 1861, 3000, &error);
    if (socket_ == net::NONE) {
        throw std::runtime_error(error);
    }
}

raw_client::~raw_client() { net::close_socket(socket_); }

bool raw_client::send_raw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        net::watch entry{socket_, net::WRITABLE, 0};
        if (net::wait(&entry, 1, 3000) != 1) {
            return false;
        }
        const long now = net::send_some(socket_, bytes.data() + sent, bytes.size() - sent);
        if (now == net::FAILED) {
            return false;
        }
        sent += now > 0 ? static_cast<std::size_t>(now) : 0;
    }
    return true;
}

bool raw_client::send_message(const std::string& text) { return send_raw(wire::message(text)); }

bool raw_client::read_exact(char* place, std::size_t length, double limit_seconds) {
    std::size_t have = 0;
    while (have < length) {
        net::watch entry{socket_, net::READABLE, 0};
        if (net::wait(&entry, 1, static_cast<int>(limit_seconds * 1000)) != 1) {
            return false;
        }
        const long got = net::receive_some(socket_, place + have, length - have);
        if (got == 0 || got == net::FAILED) {
            return false;
        }
        have += got > 0 ? static_cast<std::size_t>(got) : 0;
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
        const std::uint32_t length = wire::length_of(header);
        block.data.resize(length);
        if (!read_exact(block.data.data(), length, limit_seconds)) {
            return std::nullopt;
        }
        const bool last = (block.flags & wire::FLAG_END) != 0;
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
        net::watch entry{socket_, net::READABLE, 0};
        if (net::wait(&entry, 1, static_cast<int>(limit_seconds * 1000)) != 1) {
            return false;
        }
        const long got = net::receive_some(socket_, scratch, sizeof scratch);
        if (got == 0 || got == net::FAILED) {
            return true;
        }
    }
}

}  // namespace testkit
