/*
 * Reads whole files into memory, reads link targets and compares paths as text. System errors in
 * ReadFile go through Failure, which builds the message and picks the code that callers tell a
 * missing file by.
 */
#include "platform/core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/strings.h"

namespace orv::files {
namespace {

Error Failure(const char* op, const std::string& path, int err) {
  const ErrorCode code = err == ENOENT || err == ENOTDIR ? ErrorCode::kNotFound : ErrorCode::kIO;
  return Error{0, std::string(op) + " " + path + ": " + str::ErrnoText(err), code};
}

}  // namespace

std::string LinkTarget(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0) return "(unreadable)";
  // readlink adds no terminator and cuts a longer target to the buffer, so the returned count
  // alone gives the length.
  target.resize(static_cast<size_t>(n));
  return target;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Failure("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(fd);
      return Fail(Failure("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each append, so memory passes the limit by at most one 64 KiB buffer; a file
    // of exactly max_bytes passes, and 0 means no limit.
    if (max_bytes > 0 && data.size() > max_bytes) {
      ::close(fd);
      return Fail(path + ": larger than " + std::to_string(max_bytes) + " bytes", ErrorCode::kIO);
    }
  }
  ::close(fd);
  return data;
}

bool IsWithin(std::string_view path, std::string_view folder) {
  // The root needs its own case: for "/a" the character after "/" is 'a', which the separator test
  // below would refuse.
  if (folder == "/") return path.starts_with('/');
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace orv::files
