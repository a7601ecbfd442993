#pragma once
// Records the calls by which the process makes its file changes last a crash, in the order it
// makes them: "mkdir <path>", "sync <path>" (fsync of a file or a folder), "syncfs <path>" (of
// the whole file system that holds path) and "rename <from> -> <to>" (renameat2; " noreplace"
// appended when it may not replace). Paths are where the descriptors lie now.
//
// Include this header in ONE source file of a test executable: its definitions of fsync, syncfs,
// renameat2 and mkdirat stand in front of the C library's for the whole executable (the server
// it runs in-process included) and pass every call on, except the syncs a test makes fail
// (FailSyncs: a device that fails them with err under a prefix of paths). fdatasync (the
// database's) is passed on unrecorded, or failed the same.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace orv::test {

class DiskCalls {
 public:
  static DiskCalls& Instance() {
    static DiskCalls calls;
    return calls;
  }
  // Records from now on, what was recorded before dropped.
  void Start() {
    std::lock_guard lock(mu_);
    events_.clear();
    on_ = true;
  }
  // Adds an event of the test's own (the moment an answer arrived).
  void Mark(const std::string& event) { Add(event); }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Stop() { on_ = false; }

  enum class Synced { kFolders, kFiles };
  // From now on, every sync of a folder (or of a file) below prefix fails with err (0: none).
  void FailSyncs(Synced what, const std::string& prefix, int err) {
    std::lock_guard lock(mu_);
    failing_what_ = what;
    failing_prefix_ = prefix;
    failing_err_ = err;
  }
  // The error a sync of fd fails with, or 0 when it is passed on.
  int FailureFor(int fd) {
    if (failing_err_ == 0) return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    const std::string path = PathOf(fd);
    std::lock_guard lock(mu_);
    if (S_ISDIR(st.st_mode) != (failing_what_ == Synced::kFolders)) return 0;
    const int err = failing_err_.load();
    return path.starts_with(failing_prefix_) ? err : 0;
  }

  void Add(const std::string& event) {
    if (!on_) return;
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  static std::string PathOf(int fd) {
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "fd:" + std::to_string(fd);
  }
  static std::string PathAt(int dir, const char* name) {
    if (name != nullptr && name[0] == '/') return name;
    return (dir == AT_FDCWD ? std::string(".") : PathOf(dir)) + "/" + (name ? name : "");
  }

 private:
  std::atomic<bool> on_{false};
  std::atomic<int> failing_err_{0};
  Synced failing_what_ = Synced::kFolders;
  std::string failing_prefix_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

template <class Fn>
Fn NextDefinition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace orv::test

extern "C" int fsync(int fd) {
  static const auto next = orv::test::NextDefinition<int (*)(int)>("fsync");
  if (const int err = orv::test::DiskCalls::Instance().FailureFor(fd); err != 0) {
    errno = err;
    return -1;
  }
  const int result = next(fd);
  if (result == 0) orv::test::DiskCalls::Instance().Add("sync " + orv::test::DiskCalls::PathOf(fd));
  return result;
}

extern "C" int fdatasync(int fd) {
  static const auto next = orv::test::NextDefinition<int (*)(int)>("fdatasync");
  if (const int err = orv::test::DiskCalls::Instance().FailureFor(fd); err != 0) {
    errno = err;
    return -1;
  }
  return next(fd);
}

extern "C" int syncfs(int fd) noexcept {
  static const auto next = orv::test::NextDefinition<int (*)(int)>("syncfs");
  const int result = next(fd);
  if (result == 0) orv::test::DiskCalls::Instance().Add("syncfs " + orv::test::DiskCalls::PathOf(fd));
  return result;
}

extern "C" int renameat2(int olddir, const char* oldpath, int newdir, const char* newpath, unsigned int flags) noexcept {
  static const auto next = orv::test::NextDefinition<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  using orv::test::DiskCalls;
  // Both names before the move: the source's is gone after it.
  const std::string event = "rename " + DiskCalls::PathAt(olddir, oldpath) + " -> " + DiskCalls::PathAt(newdir, newpath) +
                            ((flags & RENAME_NOREPLACE) != 0 ? " noreplace" : "");
  const int result = next(olddir, oldpath, newdir, newpath, flags);
  if (result == 0) DiskCalls::Instance().Add(event);
  return result;
}

extern "C" int mkdirat(int dir, const char* path, mode_t mode) noexcept {
  static const auto next = orv::test::NextDefinition<int (*)(int, const char*, mode_t)>("mkdirat");
  const int result = next(dir, path, mode);
  if (result == 0) orv::test::DiskCalls::Instance().Add("mkdir " + orv::test::DiskCalls::PathAt(dir, path));
  return result;
}
