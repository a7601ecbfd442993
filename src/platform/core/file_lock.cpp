/*
 * Takes and releases a non-blocking exclusive flock on a regular file, whose text names the
 * holder. Take opens the path, checks what it opened and tries the lock; on success the descriptor
 * moves into the FileLock, and from then on fd_ >= 0 means the lock is held. A refused taker reads
 * the holder's text through its own descriptor and returns it as the error message.
 */
#include "platform/core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/core/strings.h"

namespace orv {

namespace {

// Reads by offset with pread, so the descriptor's own position stays put. A read error ends the
// text just as the end of the file does.
std::string ReadAll(int fd) {
  std::string out;
  char buf[512];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
    if (out.size() > 4096) break;
  }
  return out;
}

// What the holder wrote. A holder that took the lock a moment ago writes right after: its words
// are waited for a little, so that two starts at one moment tell who won.
std::string HolderText(int fd) {
  std::string text = ReadAll(fd);
  // At most 50 waits of 10 ms, about half a second; a holder that writes nothing leaves the text
  // empty.
  for (int tries = 0; text.empty() && tries < 50; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = ReadAll(fd);
  }
  return text;
}

}  // namespace

std::string FileLock::Content(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string text = ReadAll(fd);
  ::close(fd);
  return text;
}

Result<FileLock> FileLock::Take(const std::string& path) {
  // No O_TRUNC here: until the lock is won, the text belongs to another holder. O_NOFOLLOW refuses
  // a link as the last element.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Fail("open " + path + ": " + str::ErrnoText(errno), ErrorCode::kIO);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file", ErrorCode::kIO);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd, path);
  // Kept now, since the reads and the close below may overwrite errno.
  const int err = errno;
  std::string holder = err == EWOULDBLOCK ? HolderText(fd) : "";
  ::close(fd);
  // Only a file system that keeps no locks is told apart: the caller may go on without one.
  if (err == ENOLCK || err == EOPNOTSUPP)
    return Fail("lock " + path + ": " + str::ErrnoText(err), ErrorCode::kUnavailable);
  if (err != EWOULDBLOCK) return Fail("lock " + path + ": " + str::ErrnoText(err), ErrorCode::kIO);
  return Fail(std::move(holder), ErrorCode::kConflict);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far goes first; overwriting fd_ would leak its descriptor and keep that
    // file locked.
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<> FileLock::Write(std::string_view content) {
  if (fd_ < 0) return Fail("write " + path_ + ": the lock is not held", ErrorCode::kIO);
  // Emptied first, so that a shorter text leaves no tail of a longer one. A reader that comes in
  // between sees an empty file, which HolderText waits out.
  if (::ftruncate(fd_, 0) != 0) return Fail("write " + path_ + ": " + str::ErrnoText(errno), ErrorCode::kIO);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("write " + path_ + ": " + str::ErrnoText(errno), ErrorCode::kIO);
    done += static_cast<size_t>(n);
  }
  return Ok();
}

void FileLock::Release() {
  // Makes a second Release, or the destructor of a moved-from object, do nothing.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace orv
