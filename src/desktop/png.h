#pragma once
// PNG pictures as 8-bit RGBA pixels (not premultiplied), rows from the top.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::desktop {

struct Image {
  int width = 0;
  int height = 0;
  std::string rgba;  // width * height * 4 bytes

  uint8_t* At(int x, int y) { return reinterpret_cast<uint8_t*>(rgba.data()) + (static_cast<size_t>(y) * width + x) * 4; }
};

// The most pixel bytes a decoded picture may take: a small file can claim a huge size.
inline constexpr uint64_t kMaxDecodedBytes = 512ull << 20;

struct PngHeader {
  int64_t width = 0;
  int64_t height = 0;
};

// The size a PNG declares, without decoding its pixels.
Result<PngHeader> ReadPngHeader(std::string_view png);
Result<Image> DecodePng(std::string_view png);
Result<std::string> EncodePng(const Image& image);

}  // namespace orv::desktop
