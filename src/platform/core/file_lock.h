#pragma once
// An exclusive lock on a file, held while the object lives (or until Release): a second taker,
// in another process or through another opening in this one, is refused at once. The lock goes
// with the process that holds it, so a crash leaves none behind. The file's content is free for
// the holder to say who it is.
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv {

class FileLock {
 public:
  // Opens (making it where missing, mode 0600) and locks path. A lock held elsewhere fails with
  // kConflict and the file's content as the message: what its holder wrote, once it wrote it.
  static Result<FileLock> Take(const std::string& path);

  // The file's content as it is now (at most 4 KiB), whoever holds the lock; empty when it cannot
  // be read.
  static std::string Content(const std::string& path);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  // Replaces the file's content while the lock is held.
  Result<> Write(std::string_view content);
  // Unlocks and closes the file; the file stays.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace orv
