#include "loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace testkit {

std::string test_address(int salt) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        info == nullptr ? "no test" : std::string(info->test_suite_name()) + "." + info->name();
    name += "#" + std::to_string(salt);
    // FNV-1a: stable across runs and processes.
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    const unsigned second = 10 + hash % 240;
    const unsigned third = 1 + (hash >> 8) % 254;
    const unsigned fourth = 1 + (hash >> 16) % 254;
    return "127." + std::to_string(second) + "." + std::to_string(third) + "." +
           std::to_string(fourth);
}

silent_listener::silent_listener(const std::string& address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1861);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        throw std::runtime_error("not an address: " + address);
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(listen_fd_, 0) != 0) {
        throw std::runtime_error("cannot listen on " + address);
    }
    // Fill the accept queue, never accepting, until an attempt gets no answer.
    for (int& filler : filler_fds_) {
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(filler, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        pollfd entry{filler, POLLOUT, 0};
        if (poll(&entry, 1, 200) == 0) {
            return;
        }
    }
    throw std::runtime_error("the accept queue on " + address + " never filled");
}

silent_listener::~silent_listener() {
    for (const int filler : filler_fds_) {
        if (filler >= 0) {
            close(filler);
        }
    }
    close(listen_fd_);
}

}  // namespace testkit
