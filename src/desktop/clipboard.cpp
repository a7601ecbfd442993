/*
 * Checks a picture meant for the clipboard, turns copied-file lists into local paths and looks for
 * a running process by name. Both list formats run through PathsOfLines and LocalPathOf, which
 * drop what is not a local file instead of failing. Nothing here keeps state or needs the toolkit.
 */
#include "desktop/clipboard.h"

#include <filesystem>
#include <limits>

#include "desktop/png.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"

namespace orv::desktop {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a file URI ("file:///a%20b" or "file://localhost/a"); empty for anything else.
std::string LocalPathOf(std::string_view uri) {
  uri = str::TrimView(uri);
  if (!str::StartsWith(str::ToLower(uri.substr(0, 7)), "file://")) return "";
  std::string_view rest = uri.substr(7);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !str::EqualFold(host, "localhost")) return "";
  std::string_view encoded = rest.substr(slash);
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    // "%20" becomes 2 * 16 + 0 = 32, a space. A cut or malformed escape such as "%2" at the end or
    // "%zz" stays as written.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      int hi = HexValue(encoded[i + 1]), lo = HexValue(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        path.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    path.push_back(encoded[i]);
  }
  // A decoded "%00" would cut the path short in any C call that takes it.
  if (path.find('\0') != std::string::npos) return "";
  return path;
}

std::vector<std::string> PathsOfLines(const std::vector<std::string>& lines, size_t first) {
  std::vector<std::string> out;
  for (size_t i = first; i < lines.size(); ++i) {
    std::string_view line = str::TrimView(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    if (std::string path = LocalPathOf(line); !path.empty()) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace

Result<std::string> ClipboardPNGFrom(std::string_view base64) {
  auto bytes = crypto::DecodeBase64Std(base64);
  if (!bytes) return Fail("图片数据无效: illegal base64 data", ErrorCode::kInvalid);
  if (bytes->empty()) return Fail("图片数据为空", ErrorCode::kInvalid);
  // The cheap checks on size and signature come before the picture is parsed.
  if (bytes->size() > kMaxClipboardImageBytes) return Fail("图片超过剪贴板大小限制", ErrorCode::kInvalid);
  if (!str::StartsWith(*bytes, kPngSignature)) return Fail("剪贴板图片必须是 PNG 格式", ErrorCode::kInvalid);
  auto header = ReadPngHeader(*bytes);
  if (!header) return Fail("解析 PNG 图片失败: " + header.error().message, ErrorCode::kInvalid);
  if (header->width < 1 || header->height < 1) return Fail("图片尺寸无效", ErrorCode::kInvalid);
  // Dividing the limit avoids the overflow that width * height * 4 could cause; the product is
  // computed only once it is known to fit.
  if (header->width > std::numeric_limits<int64_t>::max() / 4 / header->height ||
      static_cast<uint64_t>(header->width * header->height * 4) > kMaxDecodedBytes)
    return Fail("图片尺寸过大", ErrorCode::kInvalid);
  // Decoded just to prove that the picture is readable; the original bytes are what is returned.
  if (auto image = DecodePng(*bytes); !image) return Fail("解析 PNG 图片失败: " + image.error().message, ErrorCode::kInvalid);
  return std::move(*bytes);
}

std::vector<std::string> PathsFromCopiedFiles(std::string_view text) {
  auto lines = str::Split(text, "\n");
  if (lines.empty()) return {};
  std::string first = str::Trim(lines.front());
  // A list without its action line still names files.
  return PathsOfLines(lines, first == "copy" || first == "cut" ? 1 : 0);
}

std::vector<std::string> PathsFromURIList(std::string_view text) { return PathsOfLines(str::Split(text, "\n"), 0); }

bool WeChatRunning(const std::string& proc_dir) {
  // With an error code, a folder that cannot be opened gives an empty loop and so false.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have all-digit names.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto comm = files::ReadFile(entry.path().string() + "/comm", 256);
    // A process may end between the listing and this read.
    if (!comm) continue;
    std::string lowered = str::ToLower(str::Trim(*comm));
    if (lowered == "wechat" || lowered == "weixin") return true;
  }
  return false;
}

}  // namespace orv::desktop
