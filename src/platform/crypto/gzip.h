#pragma once
// gzip streams (RFC 1952) through zlib, whole buffers at a time.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::crypto {

// One gzip member holding bytes, at zlib's default compression level.
std::string GzipBytes(std::string_view bytes);

// The content of a gzip stream (concatenated members read one after another). Fails on a
// stream that is not gzip, is damaged or cut short, or whose content grows past max_bytes.
Result<std::string> GunzipBytes(std::string_view gz, size_t max_bytes = 64ull << 20);

}  // namespace orv::crypto
