#include "memory.h"

namespace memory {

void prefer_large_pages(void* /*start*/, std::size_t /*length*/) {
    // Large pages on Windows need a privilege users seldom hold.
}

}  // namespace memory
