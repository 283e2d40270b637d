// What the reply buffer asks of the system's memory, one file per
// platform (memory_posix.cpp, memory_win.cpp), chosen by the build.
#pragma once

#include <cstddef>

namespace memory {

/// Asks that the pages of a large buffer be taken in large pages where the
/// system offers them, so that filling it costs a few faults, not one per
/// small page. Only advice: the buffer works the same without it.
void prefer_large_pages(void* start, std::size_t length);

}  // namespace memory
