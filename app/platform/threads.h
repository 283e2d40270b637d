// Many connections at once: threads, and the descriptors they may hold.
#pragma once

#include <cstddef>
#include <functional>

namespace console_platform {

/// Raises the limit on open descriptors as far as it goes, and gives how
/// many sockets may be open at once beside what is open now (at least 1).
int socket_budget();

/// Runs work(0), work(1), ... on up to `count` threads with stacks of
/// `stack_bytes`, and returns when all have returned. The threads take no
/// interrupts. When no more threads can be made it runs fewer (work(0) at
/// least, on the calling thread if need be).
void run_threads(int count, std::size_t stack_bytes, const std::function<void(int)>& work);

}  // namespace console_platform
