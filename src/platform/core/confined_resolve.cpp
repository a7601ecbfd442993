#include "platform/core/confined_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/fault.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"

namespace orv::confined {

namespace {

bool IsLink(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One element at a time: every folder on the way opened without following a link.
int OpenByWalk(int dir_fd, const std::vector<std::string>& elements, int flags, mode_t mode) {
  if (elements.empty()) return OpenElement(dir_fd, ".", flags, mode);
  Fd current;
  int at = dir_fd;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    const int next = OpenElement(at, elements[i], O_PATH | O_DIRECTORY, 0);
    if (next < 0) return next;
    current = Fd(next);
    at = next;
  }
  return OpenElement(at, elements.back(), flags, mode);
}

// The kernel's resolver: no link and no step outside dir_fd anywhere on the path. -ENOSYS where
// the kernel or a filter lacks it.
int OpenByKernel(int dir_fd, const std::vector<std::string>& elements, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string rel = elements.empty() ? "." : Joined(elements);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno == EPERM || errno == E2BIG) return -ENOSYS;  // refused by a filter or an older kernel
    if (errno == EXDEV) return -ELOOP;
    return -errno;
  }
}

}  // namespace

// The elements of a relative path; nullopt when one is "..", the path is absolute or it holds a
// NUL byte (the kernel would read "..\0x" as "..", while every check here sees another name).
std::optional<std::vector<std::string>> Elements(std::string_view rel) {
  if (rel.starts_with('/') || rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view element = rel.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") return std::nullopt;
    out.emplace_back(element);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& elements) { return str::Join(elements, "/"); }

Error Invalid(std::string_view op, const std::string& path) {
  return Error{0, std::string(op) + " " + path + ": not a path below its folder", ErrorCode::kInvalid};
}

// A file is never put at one of the kit's transient names: it would be hidden, and swept.
Error KeptName(const std::string& path) {
  return Error{0, "write " + path + ": a name the server keeps for its own temporary files", ErrorCode::kInvalid};
}

// ELOOP stands for "a link on the way" in what the resolvers answer.
Error Failure(std::string_view op, const std::string& path, int err) {
  std::string message = std::string(op) + " " + path + ": ";
  if (err == ELOOP) return Error{0, message + "the path holds a symbolic link", ErrorCode::kForbidden};
  if (err == kFenced) return Error{0, message + "a place of the server, not reachable from here", ErrorCode::kForbidden};
  ErrorCode code = ErrorCode::kIO;
  if (err == ENOENT) code = ErrorCode::kNotFound;
  // The system refused the step: the caller may answer it as not allowed.
  else if (err == EACCES || err == EPERM) code = ErrorCode::kForbidden;
  // A failure to look (descriptors, memory, the device): never a refusal nor "not found".
  else if (IsResourceFault(err)) code = ErrorCode::kUnavailable;
  else if (err == EEXIST || err == ENOTEMPTY) code = ErrorCode::kConflict;
  // A path that cannot be used as asked: a file on the way, a folder where a file is wanted, a
  // name longer than the file system takes.
  else if (err == ENOTDIR || err == EISDIR || err == ENAMETOOLONG) code = ErrorCode::kInvalid;
  return Error{0, message + str::ErrnoText(err), code};
}

// openat of one element that is never a link: a link there answers ELOOP, whatever the flags
// (O_DIRECTORY turns it into ENOTDIR otherwise).
int OpenElement(int dir_fd, const std::string& name, int flags, mode_t mode) {
  const int fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
  const int err = errno;
  return -((err == ENOTDIR || err == ELOOP) && IsLink(dir_fd, name) ? ELOOP : err);
}

int OpenBeneath(int dir_fd, const std::vector<std::string>& elements, int flags, mode_t mode, Resolver resolver) {
  if (resolver == Resolver::kAuto) {
    const int fd = OpenByKernel(dir_fd, elements, flags, mode);
    // ENOTDIR and EAGAIN (a rename raced the lookup) are left to the walk, which tells a link
    // from a file in the way.
    if (fd >= 0 || (fd != -ENOSYS && fd != -ENOTDIR && fd != -EAGAIN)) return fd;
  }
  return OpenByWalk(dir_fd, elements, flags, mode);
}

// Syncs the folder held at fd, so that the names made, moved or removed in it last a crash. A
// file system that syncs no folders answers EINVAL, and the names are in place all the same.
int SyncFolder(int fd) {
  const int synced = SyncFd(fd);
  return synced == -EINVAL ? 0 : synced;
}

void SyncChangedFolder(int fd, const std::string& changed) {
  if (const int synced = SyncFolder(fd); synced < 0)
    log::Errorf("[Files] {}: changed, but the sync of its folder failed: {}", changed, str::ErrnoText(-synced));
}

// The folder `name` in dir_fd, made with mode when missing (dir_fd synced then, unless sync is
// unset). created tells which.
int OpenOrMakeFolder(int dir_fd, const std::string& name, mode_t mode, bool& created, Resolver resolver, bool sync) {
  created = false;
  const std::vector<std::string> element{name};
  int fd = OpenBeneath(dir_fd, element, kFolderFlags, 0, resolver);
  if (fd != -ENOENT) return fd;
  if (::mkdirat(dir_fd, name.c_str(), mode) == 0) {
    created = true;
    if (const int synced = sync ? SyncFolder(dir_fd) : 0; synced < 0) return synced;
  } else if (errno != EEXIST) {
    return -errno;
  }
  fd = OpenBeneath(dir_fd, element, kFolderFlags, 0, resolver);
  if (fd >= 0 && created && ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// A name of one element, as CreateUnique and ReplaceFile take it.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// What name is in dir, not following a link; a negative errno on failure.
int StatEntry(int dir, const char* name, struct stat& st) {
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

// The names in the folder held by fd ("." and ".." left out), with the type the listing gives
// (DT_UNKNOWN where it gives none). The folder's own descriptor keeps its place: the listing
// reads through a copy.
int ReadEntries(int fd, std::vector<std::pair<std::string, unsigned char>>& entries) {
  const int copy = ::openat(fd, ".", kFolderFlags | O_CLOEXEC);
  if (copy < 0) return -errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return -err;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  return -err;
}

int ReadNames(int fd, std::vector<std::string>& names) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  const int read = ReadEntries(fd, entries);
  for (auto& entry : entries) names.push_back(std::move(entry.first));
  return read;
}

}  // namespace orv::confined
