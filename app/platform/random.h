// Random bytes from the system's own source, for secrets such as the web
// view's key.
#pragma once

#include <cstddef>

namespace app_platform {

/// Fills `place` with `count` random bytes fit for a secret. False when the
/// system's source cannot give them (nothing then is fit to use).
bool random_bytes(void* place, std::size_t count);

}  // namespace app_platform
