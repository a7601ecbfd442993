#include "desktop/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/core/strings.h"

namespace orv::desktop {

namespace {

Result<> MakeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return Ok();
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return Ok();
  if (auto made = MakeFolders(folder.parent_path()); !made) return made;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail("mkdir " + folder.string() + ": " + str::ErrnoText(errno), ErrorCode::kIO);
  return Ok();
}

}  // namespace

Result<> WriteOwnFile(const std::string& path, std::string_view bytes, unsigned mode) {
  if (auto made = MakeFolders(std::filesystem::path(path).parent_path()); !made) return made;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open " + path + ": " + str::ErrnoText(errno), ErrorCode::kIO);
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail("write " + path + ": " + str::ErrnoText(err), ErrorCode::kIO);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail("close " + path + ": " + str::ErrnoText(errno), ErrorCode::kIO);
  return Ok();
}

}  // namespace orv::desktop
