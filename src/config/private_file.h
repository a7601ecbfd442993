#pragma once
// Files only the owner may read (mode 0600) that the program makes itself on first use: keys
// and the first administrator password.
#include <functional>
#include <string>

#include "platform/core/result.h"

namespace orv::paths {

// The content of the file at path. When the file does not exist it is created, with any
// missing folders, holding fresh(); of two processes creating it at once, both end up with
// the content of the first.
Result<std::string> ReadOrCreatePrivateFile(const std::string& path,
                                            const std::function<Result<std::string>()>& fresh);

// ReadOrCreatePrivateFile with size random bytes; a file of any other size is an error and is
// left as it is.
Result<std::string> ReadOrCreateKeyFile(const std::string& path, size_t size);

}  // namespace orv::paths
