#pragma once
// The shell's small files: its settings under the data folder and the toast logo.
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::desktop {

// Writes bytes to path whole (a new file renamed over the old one, never through a link) with
// the given mode; missing folders are made with 0755.
Result<> WriteOwnFile(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace orv::desktop
