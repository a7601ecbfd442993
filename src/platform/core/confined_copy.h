#pragma once
// Content copied between open descriptors, for copies whose both ends the kit (or the caller)
// already holds open.
#include <functional>
#include <string_view>

#include "platform/core/result.h"

namespace orv::confined {

// Copies what is left to read from one descriptor into another, a piece at a time (never the
// whole content in memory); each piece is also handed to `seen` (a digest, a count) when given.
Result<> CopyFd(int from, int to, const std::function<void(std::string_view piece)>& seen = {});

}  // namespace orv::confined
