// Threads with stacks of a given size that take no interrupts: the scan's
// many workers, in the program and in the library alike.
#pragma once

#include <cstddef>
#include <functional>

namespace threads {

/// Runs work(0), work(1), ... on up to `count` threads with stacks of
/// `stack_bytes`, and returns when all have returned. The threads take no
/// interrupts (those go to the threads the caller made). When no more
/// threads can be made it runs fewer (work(0) at least, on the calling
/// thread if need be).
void run(int count, std::size_t stack_bytes, const std::function<void(int)>& work);

}  // namespace threads
