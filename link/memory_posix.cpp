#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace memory {

void prefer_large_pages(void* start, std::size_t length) {
    // Every page the buffer touches, whole: advice on a part of a mapping
    // splits it in two, and a mapping in pieces can no longer be grown in
    // place (mremap), so a buffer that grows would be copied each time.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t from = first & ~(page - 1);
    const std::uintptr_t to = (first + length + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace memory
