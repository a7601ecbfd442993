#include "desktop/png.h"

#include <png.h>

#include <cstring>

namespace orv::desktop {

namespace {

struct ImageReader {
  png_image image;
  ImageReader() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~ImageReader() { png_image_free(&image); }
};

std::unexpected<Error> PngError(const png_image& image) {
  return Fail(image.message[0] ? image.message : "png: unreadable picture", ErrorCode::kInvalid);
}

}  // namespace

Result<PngHeader> ReadPngHeader(std::string_view png) {
  ImageReader reader;
  if (!png_image_begin_read_from_memory(&reader.image, png.data(), png.size())) return PngError(reader.image);
  return PngHeader{reader.image.width, reader.image.height};
}

Result<Image> DecodePng(std::string_view png) {
  ImageReader reader;
  if (!png_image_begin_read_from_memory(&reader.image, png.data(), png.size())) return PngError(reader.image);
  reader.image.format = PNG_FORMAT_RGBA;
  uint64_t bytes = uint64_t{reader.image.width} * reader.image.height * 4;
  if (bytes > kMaxDecodedBytes) return Fail("png: picture too large", ErrorCode::kInvalid);
  Image out;
  out.width = static_cast<int>(reader.image.width);
  out.height = static_cast<int>(reader.image.height);
  out.rgba.resize(bytes);
  if (!png_image_finish_read(&reader.image, nullptr, out.rgba.data(), 0, nullptr)) return PngError(reader.image);
  return out;
}

Result<std::string> EncodePng(const Image& image) {
  ImageReader writer;
  writer.image.width = static_cast<png_uint_32>(image.width);
  writer.image.height = static_cast<png_uint_32>(image.height);
  writer.image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&writer.image, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
    return PngError(writer.image);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&writer.image, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return PngError(writer.image);
  out.resize(size);
  return out;
}

}  // namespace orv::desktop
