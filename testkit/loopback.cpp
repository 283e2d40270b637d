#include "loopback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "net/net.h"

namespace testkit {

namespace {

// A hash of the running test's name and `salt`: FNV-1a, stable across runs
// and processes.
std::uint32_t test_hash(int salt) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        info == nullptr ? "no test" : std::string(info->test_suite_name()) + "." + info->name();
    name += "#" + std::to_string(salt);
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return hash;
}

}  // namespace

std::string test_subnet(int salt) {
    const std::uint32_t hash = test_hash(salt);
    return "127." + std::to_string(250 + hash % 5) + "." + std::to_string((hash >> 8) % 256) + ".";
}

std::string test_address(int salt) {
    const std::uint32_t hash = test_hash(salt);
    const unsigned second = 10 + hash % 240;
    const unsigned third = 1 + (hash >> 8) % 254;
    const unsigned fourth = 1 + (hash >> 16) % 254;
    return "127." + std::to_string(second) + "." + std::to_string(third) + "." +
           std::to_string(fourth);
}

silent_listener::silent_listener(const std::string& address) {
    std::string error;
    if (!net::startup(&error)) {
        throw std::runtime_error(error);
    }
    listener_ = net::listen_on(address, 1861, 0, &error);
    if (listener_ == net::NONE) {
        throw std::runtime_error("cannot listen on " + address + ": " + error);
    }
    // Fill the accept queue, never accepting, until an attempt gets no answer.
    for (std::intptr_t& filler : fillers_) {
        filler = net::start_connect(address, 1861);
        net::watch entry{filler, net::WRITABLE, 0};
        if (net::wait(&entry, 1, 200) == 0) {
            return;
        }
    }
    throw std::runtime_error("the accept queue on " + address + " never filled");
}

silent_listener::~silent_listener() {
    for (const std::intptr_t filler : fillers_) {
        if (filler != net::NONE) {
            net::close_socket(filler);
        }
    }
    net::close_socket(listener_);
}

deaf_listener::deaf_listener(const std::string& address) {
    std::string error;
    if (!net::startup(&error)) {
        throw std::runtime_error(error);
    }
    listener_ = net::listen_on(address, 1861, 4, &error);
    if (listener_ == net::NONE) {
        throw std::runtime_error("cannot listen on " + address + ": " + error);
    }
}

deaf_listener::~deaf_listener() { net::close_socket(listener_); }

}  // namespace testkit
