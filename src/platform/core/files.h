#pragma once
// Reading a whole file: the one reader behind settings, key files, help pages and served files;
// and where a link leads, for messages that name it.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::files {

// The file's bytes. A path that does not exist (the file or a folder on the way) fails with
// ErrorCode::kNotFound, anything else with kIO; messages read "open PATH: cause" or
// "read PATH: cause". With max_bytes set, a longer file fails with "PATH: larger than N bytes".
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 0);

// Where the link at path leads, as it is written; "(unreadable)" when that cannot be read.
std::string LinkTarget(const std::string& path);

// Whether a clean path (no "." or ".." elements, no trailing "/") is the folder itself or lies
// below it. Compared as text: "/a/bc" is not within "/a/b".
bool IsWithin(std::string_view path, std::string_view folder);

}  // namespace orv::files
