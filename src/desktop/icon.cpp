#include "desktop/icon.h"

#include "desktop/png.h"

namespace orv::desktop {

std::string MakeAppIcon() {
  constexpr int kSize = 512;
  Image image{kSize, kSize, std::string(static_cast<size_t>(kSize) * kSize * 4, '\0')};
  const int c = kSize / 2;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const int d2 = (x - c) * (x - c) + (y - c) * (y - c);
      uint8_t* p = image.At(x, y);
      if (d2 <= 240 * 240) p[0] = 59, p[1] = 130, p[2] = 246, p[3] = 255;
      if (d2 <= 150 * 150 && d2 >= 110 * 110) p[0] = p[1] = p[2] = p[3] = 255;
    }
  }
  auto png = EncodePng(image);
  return png ? *png : "";
}

}  // namespace orv::desktop
