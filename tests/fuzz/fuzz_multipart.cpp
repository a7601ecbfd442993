// Multipart forms: the first line is the request's Content-Type, the rest its body. Parts
// beyond a small in-memory limit spill to temporary files, so both paths are taken.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  orv::http::Request request;
  request.method = "POST";
  request.headers.Set("Content-Type", input.substr(0, line_end));
  request.body = std::string(input.substr(line_end + 1));
  auto form = orv::http::ParseMultipart(request, 256);
  if (!form) return 0;
  for (const auto& [field, parts] : (*form)->files) {
    for (const auto& part : parts) (void)part.ReadAll();
  }
  return 0;
}
