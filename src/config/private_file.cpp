#include "config/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "config/paths.h"
#include "platform/core/files.h"
#include "platform/crypto/crypto.h"
#include "platform/core/strings.h"

namespace orv::paths {
namespace {

// Larger files are no file of ours.
constexpr size_t kMaxBytes = 1 << 20;

std::string ErrnoMessage(std::string_view what, const std::string& path, int err) {
  return fmt::format("private file {}: {}: {}", path, what, str::ErrnoText(err));
}

// Ok(nullopt) when the file does not exist.
Result<std::optional<std::string>> ReadIfPresent(const std::string& path) {
  auto data = files::ReadFile(path, kMaxBytes);
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().Is(ErrorCode::kNotFound)) return std::optional<std::string>();
  return Fail(Wrap("private file", data.error()));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes the content under a temporary name, then links it into place: a link never replaces
// an existing file, so when another process got there first its content is the one kept.
Result<> CreateExclusive(const std::string& path, std::string_view content) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = EnsureDir(path.substr(0, slash)); !made) return made;
  }
  auto salt = crypto::RandomBytes(4);
  if (!salt) return Fail(salt.error());
  const auto* s = reinterpret_cast<const unsigned char*>(salt->data());
  const std::string tmp =
      fmt::format("{}.{}.{:02x}{:02x}{:02x}{:02x}.tmp", path, ::getpid(), s[0], s[1], s[2], s[3]);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoMessage("create", tmp, errno));
  // fchmod as well: the umask may have narrowed the mode, never widened it, but be exact.
  bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  std::string failure = written ? "" : ErrnoMessage("write", tmp, errno);
  ::close(fd);
  if (written && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) failure = ErrnoMessage("link", path, errno);
  ::unlink(tmp.c_str());
  if (!failure.empty()) return Fail(failure);
  return Ok();
}

}  // namespace

Result<std::string> ReadOrCreatePrivateFile(const std::string& path,
                                            const std::function<Result<std::string>()>& fresh) {
  auto existing = ReadIfPresent(path);
  if (!existing) return Fail(existing.error());
  if (*existing) return std::move(**existing);
  auto content = fresh();
  if (!content) return Fail(content.error());
  auto created = CreateExclusive(path, *content);
  crypto::Wipe(*content);
  if (!created) return Fail(created.error());
  auto now = ReadIfPresent(path);
  if (!now) return Fail(now.error());
  if (!*now) return Fail(fmt::format("private file {}: missing after creation", path));
  return std::move(**now);
}

Result<std::string> ReadOrCreateKeyFile(const std::string& path, size_t size) {
  auto key = ReadOrCreatePrivateFile(path, [size] { return crypto::RandomBytes(size); });
  if (!key) return key;
  if (key->size() != size) return Fail(fmt::format("key file {}: not a key of {} bytes", path, size));
  return key;
}

}  // namespace orv::paths
