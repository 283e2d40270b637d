// Loopback addresses and listeners for tests. Port 1861 is fixed, so every
// test gets its own address in 127.0.0.0/8 and tests can run side by side.
#pragma once

#include <cstdint>
#include <string>

namespace testkit {

/// An address in 127.0.0.0/8 that belongs to the running test alone, made
/// from its name; `salt` gives a test further addresses of its own. Never
/// 127.0.0.1, which people use by hand.
std::string test_address(int salt = 0);

/// The first three parts of a /24 in 127.250.0.0 to 127.254.255.255 that
/// belongs to the running test alone ("127.251.17."), for scans: no
/// test_address() falls in it.
std::string test_subnet(int salt = 0);

/// A listener on address:1861 whose accept queue is full: further connection
/// attempts get no answer at all, as from an address where nothing answers.
class silent_listener {
public:
    explicit silent_listener(const std::string& address);
    ~silent_listener();
    silent_listener(const silent_listener&) = delete;
    silent_listener& operator=(const silent_listener&) = delete;

private:
    std::intptr_t listener_ = -1;
    std::intptr_t fillers_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

/// A listener on address:1861 that never accepts: a connection to it is
/// made (the system completes it in the accept queue), but nothing it is
/// sent is ever read, as with an instrument that takes no commands.
class deaf_listener {
public:
    explicit deaf_listener(const std::string& address);
    ~deaf_listener();
    deaf_listener(const deaf_listener&) = delete;
    deaf_listener& operator=(const deaf_listener&) = delete;

private:
    std::intptr_t listener_ = -1;
};

}  // namespace testkit
