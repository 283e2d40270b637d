// Random bytes on Windows: the system's generator (RtlGenRandom, exported
// by advapi32 as SystemFunction036), which needs no DLL beyond the system's.
#include <windows.h>

#include <cstdint>

#include "random.h"

extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);

namespace app_platform {

bool random_bytes(void* place, std::size_t count) {
    auto* at = static_cast<std::uint8_t*>(place);
    while (count > 0) {
        const ULONG piece = count > 0x10000 ? 0x10000 : static_cast<ULONG>(count);
        if (!SystemFunction036(at, piece)) {
            return false;
        }
        at += piece;
        count -= piece;
    }
    return true;
}

}  // namespace app_platform
