#include "platform/core/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/core/fault.h"
#include "platform/core/strings.h"

namespace orv::confined {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY;
constexpr int kWriteFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;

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

// Beyond every errno: a step that a fence refuses.
constexpr int kFenced = 1 << 16;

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

bool IsLink(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// openat of one element that is never a link: a link there answers ELOOP, whatever the flags
// (O_DIRECTORY turns it into ENOTDIR otherwise).
int OpenElement(int dir_fd, const std::string& name, int flags, mode_t mode) {
  const int fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
  const int err = errno;
  return -((err == ENOTDIR || err == ELOOP) && IsLink(dir_fd, name) ? ELOOP : err);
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
  if (::fsync(fd) == 0 || errno == EINVAL) return 0;
  return -errno;
}

// The folder `name` in dir_fd, made with mode when missing (dir_fd synced then). created tells
// which.
int OpenOrMakeFolder(int dir_fd, const std::string& name, mode_t mode, bool& created,
                     Resolver resolver = Resolver::kAuto) {
  created = false;
  const std::vector<std::string> element{name};
  int fd = OpenBeneath(dir_fd, element, kFolderFlags, 0, resolver);
  if (fd != -ENOENT) return fd;
  if (::mkdirat(dir_fd, name.c_str(), mode) == 0) {
    created = true;
    if (const int synced = SyncFolder(dir_fd); synced < 0) return synced;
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

std::string RandomSuffix() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Never short for 8 bytes once the pool is ready; the name only has to be unlikely taken.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}


// A name of one element, as CreateUnique and ReplaceFile take it.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool IsHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// 8-4-4-4-12 hex digits.
bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s.substr(i, 1))) return false;
  }
  return true;
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::string_view kRemovingPrefix = ".removing-";
constexpr std::string_view kStagingPrefix = ".install-";
constexpr size_t kSuffixDigits = 16;
// The last hex digits of a transient name's suffix check the ones before them: a name is the
// kit's only with the check that the kit computed, so a user's ".draft.tmp-0123456789abcdef" (an
// editor's, a checkout's, a shell's) is a file like any other, listed, served and never swept.
constexpr size_t kCheckDigits = 8;

// The check of a transient name's random digits: 32 bits of FNV-1a over them.
std::string CheckDigits(std::string_view random) {
  uint32_t hash = 2166136261u;
  for (const char c : std::string_view("orvane-kit-transient:")) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  for (const char c : random) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kCheckDigits, '0');
  for (size_t i = 0; i < kCheckDigits; ++i) out[kCheckDigits - 1 - i] = kHex[(hash >> (4 * i)) & 15];
  return out;
}

// Lower-case hex digits whose last kCheckDigits check the ones before them.
bool IsChecked(std::string_view digits) {
  if (digits.size() <= kCheckDigits || digits.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return false;
  const size_t random = digits.size() - kCheckDigits;
  return digits.substr(random) == CheckDigits(digits.substr(0, random));
}

// The suffix of a transient name: random digits and their check.
std::string CheckedSuffix(size_t digits = kSuffixDigits) {
  std::string random;
  while (random.size() < digits - kCheckDigits) random += RandomSuffix();
  random.resize(digits - kCheckDigits);
  return random + CheckDigits(random);
}

bool HasTransient(const std::vector<std::string>& elements) {
  for (const std::string& element : elements)
    if (IsTransient(element)) return true;
  return false;
}

Result<int> OpenOrMakeRoot(const std::string& root, mode_t mode) {
  const int fd = ::open(root.c_str(), kFolderFlags | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno != ENOENT) return Fail(Failure("open", root, errno));
  std::string_view trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  const std::string parent = slash == std::string_view::npos ? "." : std::string(trimmed.substr(0, slash == 0 ? 1 : slash));
  const std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return Fail(Failure("mkdir", root, ENOENT));
  auto parent_fd = OpenOrMakeRoot(parent, mode);
  if (!parent_fd) return parent_fd;
  Fd held(*parent_fd);
  bool created = false;
  // Made by another caller meanwhile, the root is still what this caller named.
  const int made = OpenOrMakeFolder(held.get(), name, mode, created);
  if (made == -ELOOP) {
    const int followed = ::openat(held.get(), name.c_str(), kFolderFlags | O_CLOEXEC);
    if (followed >= 0) return followed;
  }
  if (made < 0) return Fail(Failure("mkdir", root, -made));
  return made;
}

}  // namespace

// "name", then "stem (1).ext", "stem (2).ext", ... The extension runs from the last dot, so
// ".env" is all extension and its first repeat " (1).env".
std::string Numbered(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

bool IsTransient(std::string_view name) {
  if (!name.starts_with('.')) return false;
  const size_t temp_size = kTemporaryMark.size() + kSuffixDigits;
  if (name.size() >= temp_size && name.substr(name.size() - temp_size, kTemporaryMark.size()) == kTemporaryMark &&
      IsChecked(name.substr(name.size() - kSuffixDigits)))
    return true;
  if (name.starts_with(kRemovingPrefix))
    return name.size() == kRemovingPrefix.size() + kSuffixDigits && IsChecked(name.substr(kRemovingPrefix.size()));
  if (!name.starts_with(kStagingPrefix) || !IsUuid(name.substr(kStagingPrefix.size()))) return false;
  std::string digits(name.substr(kStagingPrefix.size()));
  std::erase(digits, '-');
  return IsChecked(digits);
}

std::string StagingFolderName() {
  const std::string hex = CheckedSuffix(32);
  return std::string(kStagingPrefix) + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string TemporaryNameFor(std::string_view name) {
  const std::string suffix = std::string(kTemporaryMark) + CheckedSuffix();
  return name.size() + suffix.size() < 250 ? "." + std::string(name) + suffix : suffix;
}

std::string RemovingName() { return std::string(kRemovingPrefix) + CheckedSuffix(); }

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<> Fd::Close() {
  const int fd = Release();
  if (fd < 0) return Ok();
  // After EINTR the descriptor is gone all the same on Linux.
  if (::close(fd) != 0 && errno != EINTR) return Fail("close: " + str::ErrnoText(errno), ErrorCode::kIO);
  return Ok();
}

Result<> File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Failure("write", path_, n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<> File::Sync() {
  if (::fsync(fd_.get()) != 0) return Fail(Failure("sync", path_, errno));
  return Ok();
}

Identity IdentityOf(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

Result<std::string> RealPath(const std::string& abs_path) {
  if (HoldsNul(abs_path)) return Fail(Invalid("realpath", "(a path holding a NUL byte)"));
  const auto exists = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  };
  // Find the deepest element that exists, resolve that, and put the rest back on. A path that
  // exists has every path above it existing too, so the deepest is found by halving: a long
  // path costs a few looks, not one per element.
  std::vector<size_t> ends;  // where each element ends
  for (size_t i = 1; i <= abs_path.size(); ++i)
    if (i == abs_path.size() || abs_path[i] == '/') ends.push_back(i);
  size_t found = 0;  // elements that exist ("/" always does)
  size_t low = 1, high = abs_path == "/" ? 0 : ends.size();
  while (low <= high) {
    const size_t mid = low + (high - low) / 2;
    if (exists(abs_path.substr(0, ends[mid - 1]))) {
      found = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  // An element found may be gone by the time it is resolved (a file deleted or renamed away
  // meanwhile, perhaps made again): its path is then taken from the element above it, as for a
  // name that does not exist yet. Only a link that leads nowhere fails.
  char buf[PATH_MAX];
  for (;; --found) {
    const std::string existing = found == 0 ? "/" : abs_path.substr(0, ends[found - 1]);
    if (::realpath(existing.c_str(), buf)) break;
    const int err = errno;
    struct stat st {};
    const bool link = ::lstat(existing.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (found == 0 || (err != ENOENT && err != ENOTDIR) || link)
      return Fail("realpath " + existing + ": " + str::ErrnoText(err),
                  IsResourceFault(err) ? ErrorCode::kUnavailable : ErrorCode::kUnknown);
  }
  const std::string rest = found == 0 ? (abs_path == "/" ? "" : abs_path) : abs_path.substr(ends[found - 1]);
  std::string real(buf);
  if (real == "/" && !rest.empty()) return rest;
  return real + rest;
}

namespace {

// Calls visit with the folder held at fd and each folder above it, up to "/", through "..":
// the folders that hold it now, whatever path it was opened by. visit(fd, st) answers whether
// to go on.
template <class Visit>
void Upward(int fd, Visit visit) {
  Fd held;
  int at = fd;
  Identity previous{};
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(at, &st) != 0) return;
    if (depth > 0 && IdentityOf(st) == previous) return;  // "/" is its own parent
    if (!visit(at, st)) return;
    previous = IdentityOf(st);
    const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return;
    held = Fd(up);
    at = up;
  }
}

int ReadNames(int fd, std::vector<std::string>& names);

// How many folders deep the files of a kept folder are looked for.
constexpr int kKeptDepth = 8;

// Calls visit with each regular file below the folder held at dir (links not followed) until
// it answers false; false then.
template <class Visit>
bool FilesBelow(int dir, int depth, Visit& visit) {
  std::vector<std::string> names;
  if (ReadNames(dir, names) < 0) return true;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && !visit(st)) return false;
    if (!S_ISDIR(st.st_mode) || depth >= kKeptDepth) continue;
    Fd below(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.valid() && !FilesBelow(below.get(), depth + 1, visit)) return false;
  }
  return true;
}

// Calls visit with each regular file that a path of kept names: the file itself, or every file
// below the folder. Stops at the first false.
template <class Visit>
void KeptFiles(const std::vector<std::string>& kept, Visit visit) {
  for (const std::string& path : kept) {
    if (HoldsNul(path)) continue;
    Fd place(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!place.valid() || ::fstat(place.get(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && !visit(st)) return;
    if (S_ISDIR(st.st_mode) && !FilesBelow(place.get(), 0, visit)) return;
  }
}

}  // namespace

namespace {

// The folder of a path and its last element, by the text alone.
std::pair<std::string, std::string> SplitLast(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(trimmed)};
  return {std::string(trimmed.substr(0, slash == 0 ? 1 : slash)), std::string(trimmed.substr(slash + 1))};
}

// The element of path right below folder, when path lies below folder by its text.
std::optional<std::string> ElementBelow(const std::string& path, const std::string& folder) {
  const size_t from = folder == "/" ? 1 : folder.size() + 1;
  if (folder.empty() || path.size() <= from || !path.starts_with(folder)) return std::nullopt;
  if (folder != "/" && path[folder.size()] != '/') return std::nullopt;
  const size_t end = path.find('/', from);
  std::string name = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

std::shared_ptr<const Fence> Fence::Build(const std::vector<std::string>& sealed, const std::vector<Place>& opened,
                                          const std::vector<std::string>& kept, std::vector<Shelf> shelves) {
  auto fence = std::make_shared<Fence>();
  auto hold_above = [&](int fd) {
    Upward(fd, [&](int, const struct stat& st) {
      fence->pillars_.insert(IdentityOf(st));
      return true;
    });
  };
  // The folders above fd lead to a place below them; those met before lead to other places too.
  auto lead_to = [&](int fd, const Identity& place) {
    Upward(fd, [&](int, const struct stat& above) {
      if (IdentityOf(above) == place) return true;
      return fence->ways_.insert(IdentityOf(above)).second;
    });
  };
  if (struct stat proc {}; ::stat("/proc/self", &proc) == 0) fence->proc_dev_ = proc.st_dev;
  // Where this process's output goes, when that is a file: its name in /proc/self/fd leads
  // there through any resolver that follows links.
  for (const int output : {STDOUT_FILENO, STDERR_FILENO}) {
    if (struct stat st {}; ::fstat(output, &st) == 0 && S_ISREG(st.st_mode)) fence->sealed_.insert(IdentityOf(st));
  }
  fence->kept_ = kept;
  KeptFiles(kept, [&](const struct stat& st) {
    fence->sealed_.insert(IdentityOf(st));
    return true;
  });
  for (const auto& path : sealed) {
    if (HoldsNul(path)) continue;
    Fd place(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!place.valid() || ::fstat(place.get(), &st) != 0) continue;
    fence->sealed_.insert(IdentityOf(st));
    if (S_ISDIR(st.st_mode)) {
      hold_above(place.get());
      continue;
    }
    // A file's folder is found through its path: ".." of a file is no folder.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string folder_path = slash == 0 ? "/" : path.substr(0, slash);
    Fd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) hold_above(folder.get());
  }
  // A shelf is sealed, and a way toward the entries it opens.
  for (auto& shelf : shelves) {
    if (HoldsNul(shelf.path) || !shelf.reach_of) continue;
    std::string real = RealPath(shelf.path).value_or(shelf.path);
    fence->shelves_.push_back({std::move(shelf), std::move(real)});
    Fd folder(::open(fence->shelves_.back().shelf.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0) continue;
    fence->shelf_ids_[IdentityOf(st)] = fence->shelves_.size() - 1;
    fence->sealed_.insert(IdentityOf(st));
    hold_above(folder.get());
    lead_to(folder.get(), Identity{});
  }
  for (const auto& place : opened) {
    if (HoldsNul(place.path)) continue;
    Reach reach = place.reach;
    if (auto entry = fence->ShelfEntryNamed(place.path)) {
      auto given = entry->first->shelf.reach_of(entry->second);
      if (!given) continue;
      reach = *given;
    }
    fence->named_[place.path] = reach;
    fence->named_[RealPath(place.path).value_or(place.path)] = reach;
    Fd folder(::open(place.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0) continue;
    fence->opened_[IdentityOf(st)] = reach;
    lead_to(folder.get(), IdentityOf(st));
  }
  return fence;
}

const Fence::HeldShelf* Fence::ShelfAt(const Identity& id) const {
  auto it = shelf_ids_.find(id);
  return it == shelf_ids_.end() ? nullptr : &shelves_[it->second];
}

std::optional<std::pair<const Fence::HeldShelf*, std::string>> Fence::ShelfEntryNamed(const std::string& path) const {
  if (shelves_.empty()) return std::nullopt;
  auto [folder, name] = SplitLast(path);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (const auto& held : shelves_) {
    if (folder == held.shelf.path || folder == held.real) return std::make_pair(&held, std::move(name));
  }
  return std::nullopt;
}

std::optional<Reach> Fence::Named(const std::string& path) const {
  if (auto it = named_.find(path); it != named_.end()) return it->second;
  if (auto entry = ShelfEntryNamed(path)) return entry->first->shelf.reach_of(entry->second);
  return std::nullopt;
}

std::optional<Reach> Fence::ShelfEntryOf(const HeldShelf& held, int shelf_fd, const std::string& path,
                                         const Identity& entry) const {
  auto name = ElementBelow(path, held.shelf.path);
  if (!name) name = ElementBelow(path, held.real);
  if (!name) {
    if (auto real = RealPath(path)) name = ElementBelow(*real, held.real);
  }
  struct stat st {};
  if (!name || ::fstatat(shelf_fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || IdentityOf(st) != entry)
    return std::nullopt;
  return held.shelf.reach_of(*name);
}

Reach Fence::ReachOf(const std::string& path, int fd) const {
  if (auto named = Named(path)) return *named;
  Reach reach = Reach::kFree;
  std::optional<Identity> below;  // the folder met just before, inside the one at hand
  Upward(fd, [&](int at, const struct stat& st) {
    const Identity id = IdentityOf(st);
    if (auto it = opened_.find(id); it != opened_.end()) {
      reach = it->second;
      return false;
    }
    if (const HeldShelf* shelf = ShelfAt(id); shelf != nullptr && below) {
      reach = ShelfEntryOf(*shelf, at, path, *below).value_or(Reach::kSealed);
      return false;
    }
    if (Sealed(at, st)) {
      reach = Reach::kSealed;
      return false;
    }
    below = id;
    return true;
  });
  return reach;
}

std::optional<Reach> Fence::Step(Reach from, int parent, const std::string& name, int fd,
                                 const struct stat& st) const {
  const Identity id = IdentityOf(st);
  if (auto it = opened_.find(id); it != opened_.end()) return it->second;
  if (from == Reach::kSealed) {
    // Every shelf is sealed: only a step out of a sealed folder can be one into a shelf's entry.
    if (struct stat at {}; !shelf_ids_.empty() && ::fstat(parent, &at) == 0) {
      if (const HeldShelf* shelf = ShelfAt(IdentityOf(at))) {
        if (auto given = shelf->shelf.reach_of(name)) return given;
      }
    }
    return ways_.contains(id) ? std::optional<Reach>(Reach::kSealed) : std::nullopt;
  }
  if (Sealed(fd, st)) return Reach::kSealed;
  return from;
}

bool Fence::Seals(const struct stat& st) const {
  if (sealed_.contains(IdentityOf(st))) return true;
  // A second name may have been given to a kept file made or written anew since the fence was
  // built: the kept places are looked at again.
  return S_ISREG(st.st_mode) && st.st_nlink > 1 && KeptNow(IdentityOf(st));
}

bool Fence::Sealed(int fd, const struct stat& st) const { return sealed_.contains(IdentityOf(st)) || AccountProcess(fd, st); }

bool Fence::AccountProcess(int fd, const struct stat& st) const {
  // The kernel gives a process's folder (and each of its threads' and what lies in them) the
  // owner of the process, so its owner decides, whatever pid names it and whenever it started.
  // The top of the file system is no process's, whoever owns it.
  constexpr ino_t kProcRoot = 1;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || st.st_ino == kProcRoot) return false;
  if (proc_dev_ && st.st_dev == *proc_dev_) return true;
  // Another mount of the process file system has a device of its own, always an anonymous one.
  if (major(st.st_dev) != 0) return false;
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool Fence::KeptNow(const Identity& id) const {
  bool found = false;
  KeptFiles(kept_, [&](const struct stat& st) {
    found = IdentityOf(st) == id;
    return !found;
  });
  return found;
}

namespace {

Result<Fd> OpenRootFd(const std::string& root, RootMode how, mode_t mode) {
  if (HoldsNul(root)) return Fail(Invalid("open", root));
  if (how == kCreateRoot) {
    auto made = OpenOrMakeRoot(root, mode);
    if (!made) return Fail(made.error());
    return Fd(*made);
  }
  const int fd = ::open(root.c_str(), kFolderFlags | O_CLOEXEC);
  if (fd < 0) return Fail(Failure("open", root, errno));
  return Fd(fd);
}

}  // namespace

Result<Folder> Folder::OpenRoot(const std::string& root, std::shared_ptr<const Fence> fence, RootMode how,
                                mode_t mode, Resolver resolver) {
  if (!fence) return Fail(Error{0, "open " + root + ": no fence for a user's folder", ErrorCode::kInvalid});
  // Only a place the caller may change is made by opening it.
  const auto named = fence->Named(root);
  if (!named || *named != Reach::kFree) how = kExistingRoot;
  auto fd = OpenRootFd(root, how, mode);
  if (!fd) return Fail(fd.error());
  const Reach reach = fence->ReachOf(root, fd->get());
  return Folder(std::move(*fd), root, resolver, std::move(fence), reach);
}

Result<Folder> Folder::OpenServerFolder(const std::string& root, RootMode how, mode_t mode, Resolver resolver) {
  auto fd = OpenRootFd(root, how, mode);
  if (!fd) return Fail(fd.error());
  return Folder(std::move(*fd), root, resolver);
}

Folder Folder::Below(Fd fd, std::string_view rel, Reach reach) const {
  return Folder(std::move(fd), PathOf(rel), resolver_, fence_, reach, BelowRoot(rel));
}

int Folder::Resolve(const std::vector<std::string>& elements, int flags, Reach& reach) const {
  reach = reach_;
  if (!fence_) return OpenBeneath(fd_.get(), elements, flags, 0, resolver_);
  // One element at a time, each folder checked as it is entered.
  if (elements.empty()) return OpenElement(fd_.get(), ".", flags, 0);
  Fd current;
  int at = fd_.get();
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    const int next = OpenElement(at, elements[i], O_PATH | O_DIRECTORY, 0);
    if (next < 0) return next;
    Fd opened(next);
    struct stat st {};
    if (::fstat(next, &st) != 0) return -errno;
    const auto stepped = fence_->Step(reach, at, elements[i], next, st);
    if (!stepped) return -kFenced;
    reach = *stepped;
    current = std::move(opened);
    at = next;
  }
  const int fd = OpenElement(at, elements.back(), flags, 0);
  if (fd < 0) return fd;
  Fd opened(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) {
    const auto stepped = fence_->Step(reach, at, elements.back(), fd, st);
    if (!stepped) return -kFenced;
    reach = *stepped;
  } else if (reach == Reach::kSealed || fence_->Seals(st)) {
    return -kFenced;
  }
  return opened.Release();
}

Result<> Folder::Check(std::string_view rel) const {
  if (!fence_) return Ok();
  auto elements = Elements(rel);
  if (!elements) return Fail(Invalid("open", NameOf(rel)));
  if (elements->empty()) return reach_ == Reach::kSealed ? Fail(Failure("open", NameOf(""), kFenced)) : Ok();
  // The deepest part of rel that exists, entered one element at a time from the folder before
  // it (never again from the top: a deep path costs its length once); what is missing below it
  // would be made in that folder.
  const auto path_to = [&](size_t count) {
    return NameOf(Joined(std::vector<std::string>(elements->begin(), elements->begin() + static_cast<long>(count))));
  };
  Reach reach = reach_;
  Fd current;
  int at = fd_.get();
  for (size_t i = 0; i < elements->size(); ++i) {
    const int fd = OpenElement(at, (*elements)[i], O_PATH, 0);
    // Nothing exists below here (a name missing, a name too long): the operation itself
    // answers that.
    if (fd == -ENOENT || fd == -ENOTDIR || fd == -ENAMETOOLONG) break;
    if (fd < 0) return Fail(Failure("open", path_to(i + 1), -fd));
    Fd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(Failure("open", path_to(i + 1), errno));
    if (!S_ISDIR(st.st_mode)) {
      if (reach == Reach::kSealed || fence_->Seals(st)) return Fail(Failure("open", path_to(i + 1), kFenced));
      // A file on the way ends the walk; a link on the way is refused, as entering it would be.
      if (S_ISLNK(st.st_mode) && i + 1 < elements->size()) return Fail(Failure("open", path_to(i + 2), ELOOP));
      break;
    }
    const auto stepped = fence_->Step(reach, at, (*elements)[i], fd, st);
    if (!stepped) return Fail(Failure("open", path_to(i + 1), kFenced));
    reach = *stepped;
    current = std::move(opened);
    at = current.get();
  }
  if (reach == Reach::kSealed) return Fail(Failure("open", NameOf(rel), kFenced));
  return Ok();
}

Result<> Folder::Allows(std::string_view rel, bool read) const {
  if (reach_ == Reach::kFree || (read && reach_ == Reach::kReadOnly)) return Ok();
  return Fail(Failure(read ? "open" : "change", NameOf(rel), kFenced));
}

Result<> Folder::Movable(const std::string& name, std::string_view rel) const {
  if (!fence_) return Ok();
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Ok();
  if (fence_->Holds(st) || fence_->Seals(st)) return Fail(Failure("change", NameOf(rel), kFenced));
  return Ok();
}

std::string Folder::PathOf(std::string_view rel) const {
  auto elements = Elements(rel);
  const std::string below = elements ? Joined(*elements) : std::string(rel);
  if (below.empty()) return path_;
  return path_.ends_with('/') ? path_ + below : path_ + "/" + below;
}

std::string Folder::BelowRoot(std::string_view rel) const {
  auto elements = Elements(rel);
  const std::string below = elements ? Joined(*elements) : std::string(rel);
  if (below.empty()) return below_root_;
  return below_root_.empty() ? below : below_root_ + "/" + below;
}

std::string Folder::NameOf(std::string_view rel) const {
  std::string name = BelowRoot(rel);
  return name.empty() ? "." : name;
}

Result<Folder> Folder::OpenFolder(std::string_view rel) const {
  auto elements = Elements(rel);
  if (!elements) return Fail(Invalid("open", NameOf(rel)));
  if (HasTransient(*elements)) return Fail(Failure("open", NameOf(rel), ENOENT));
  Reach reach = reach_;
  const int fd = Resolve(*elements, kFolderFlags, reach);
  if (fd < 0) return Fail(Failure("open", NameOf(rel), -fd));
  return Below(Fd(fd), rel, reach);
}

Result<Folder> Folder::MakeFolders(std::string_view rel, mode_t mode) const {
  auto elements = Elements(rel);
  if (!elements) return Fail(Invalid("mkdir", NameOf(rel)));
  if (HasTransient(*elements)) return Fail(KeptName(NameOf(rel)));
  return MakeFoldersNamed(rel, mode);
}

Result<Folder> Folder::MakeTransientFolder(std::string_view name, mode_t mode) const {
  if (!IsPlainName(name) || !IsTransient(name)) return Fail(Invalid("mkdir", NameOf(name)));
  return MakeFoldersNamed(name, mode);
}

Result<Folder> Folder::MakeFoldersNamed(std::string_view rel, mode_t mode) const {
  auto elements = Elements(rel);
  if (!elements) return Fail(Invalid("mkdir", NameOf(rel)));
  // Most folders exist already: one resolution answers them.
  Reach reach = reach_;
  const int existing = Resolve(*elements, kFolderFlags, reach);
  if (existing >= 0) return Below(Fd(existing), rel, reach);
  if (existing != -ENOENT) return Fail(Failure("open", NameOf(rel), -existing));
  Fd current(::openat(fd_.get(), ".", kFolderFlags | O_CLOEXEC));
  if (!current.valid()) return Fail(Failure("open", NameOf(""), errno));
  reach = reach_;
  std::vector<std::string> done;
  for (const std::string& name : *elements) {
    done.push_back(name);
    bool created = false;
    int next = 0;
    if (!fence_) {
      next = OpenOrMakeFolder(current.get(), name, mode, created, resolver_);
    } else {
      // Nothing is made where the fence lets the caller only read or pass.
      next = OpenElement(current.get(), name, kFolderFlags, 0);
      if (next == -ENOENT && reach != Reach::kFree) next = -kFenced;
      if (next == -ENOENT) next = OpenOrMakeFolder(current.get(), name, mode, created, Resolver::kWalk);
      struct stat st {};
      if (next >= 0 && ::fstat(next, &st) == 0) {
        const auto stepped = fence_->Step(reach, current.get(), name, next, st);
        if (!stepped) {
          ::close(next);
          next = -kFenced;
        } else {
          reach = *stepped;
        }
      }
    }
    if (next < 0) return Fail(Failure("mkdir", NameOf(Joined(done)), -next));
    current = Fd(next);
  }
  return Below(std::move(current), rel, reach);
}

Result<Folder> Folder::CreateFolder(std::string_view rel, mode_t mode) const {
  auto parent = ParentOf(rel);
  if (!parent) return Fail(parent.error());
  const std::string& name = parent->second;
  if (IsTransient(name)) return Fail(KeptName(NameOf(rel)));
  if (auto allowed = parent->first.Allows(rel, false); !allowed) return Fail(allowed.error());
  if (::mkdirat(parent->first.fd(), name.c_str(), mode) != 0) return Fail(Failure("mkdir", NameOf(rel), errno));
  if (const int synced = SyncFolder(parent->first.fd()); synced < 0)
    return Fail(Failure("sync", parent->first.NameOf(""), -synced));
  const int fd = OpenElement(parent->first.fd(), name, kFolderFlags, 0);
  if (fd < 0) return Fail(Failure("open", NameOf(rel), -fd));
  // A folder just made holds no place of the fence's: it has its parent's reach.
  Folder made = parent->first.Below(Fd(fd), name, parent->first.reach());
  if (auto set = made.SetMode(mode); !set) return Fail(set.error());
  return made;
}

Result<std::pair<Folder, std::string>> Folder::ParentOf(std::string_view rel) const {
  auto elements = Elements(rel);
  if (!elements || elements->empty()) return Fail(Invalid("open", NameOf(rel)));
  std::string name = std::move(elements->back());
  elements->pop_back();
  auto parent = OpenFolder(Joined(*elements));
  if (!parent) return Fail(parent.error());
  return std::pair{std::move(*parent), std::move(name)};
}

namespace {

// Opens the existing file name beneath dir for writing, emptied with truncate set; a negative
// errno on failure. O_NONBLOCK: a FIFO put in the file's place is not waited on (a regular file
// ignores it), and anything but a regular file is refused. A file the fence seals is refused
// before anything in it changes.
int OpenExistingForWriting(int dir, const std::string& name, bool truncate, const Fence* fence) {
  Fd fd(OpenElement(dir, name, O_WRONLY | O_NONBLOCK, 0));
  if (!fd.valid()) return fd.Release();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -ENXIO;
  if (fence != nullptr && fence->Seals(st)) return -kFenced;
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return -errno;
  return fd.Release();
}

}  // namespace

Result<File> Folder::OpenFile(std::string_view rel, Open how, mode_t mode) const {
  auto elements = Elements(rel);
  if (elements && HasTransient(*elements)) {
    if (how == Open::kExisting) return Fail(Failure("open", NameOf(rel), ENOENT));
    return Fail(KeptName(NameOf(rel)));
  }
  return OpenFileNamed(rel, how, mode);
}

Result<File> Folder::OpenFileNamed(std::string_view rel, Open how, mode_t mode) const {
  auto parent = ParentOf(rel);
  if (!parent) return Fail(parent.error());
  if (auto allowed = parent->first.Allows(rel, false); !allowed) return Fail(allowed.error());
  const int dir = parent->first.fd();
  const std::string& name = parent->second;
  if (how == Open::kExisting) {
    const int fd = OpenExistingForWriting(dir, name, false, fence_.get());
    if (fd < 0) return Fail(Failure("open", NameOf(rel), -fd));
    return File(Fd(fd), NameOf(rel), false);
  }
  // A new file first, so that the mode is set only on a file this call made; an existing one
  // removed between the two opens is made on the next round.
  for (int round = 0; round < 8; ++round) {
    int fd = OpenElement(dir, name, O_WRONLY | O_CREAT | O_EXCL, mode);
    const bool created = fd >= 0;
    if (fd == -EEXIST && how != Open::kNew) {
      fd = OpenExistingForWriting(dir, name, how == Open::kReplace, fence_.get());
      if (fd == -ENOENT) continue;
    }
    if (fd < 0) return Fail(Failure("open", NameOf(rel), -fd));
    Fd held(fd);
    if (created && ::fchmod(fd, mode) != 0) return Fail(Failure("chmod", NameOf(rel), errno));
    return File(std::move(held), NameOf(rel), created);
  }
  return Fail(Failure("open", NameOf(rel), EAGAIN));
}

Result<> Folder::WriteFile(std::string_view rel, std::string_view bytes, Open how, mode_t mode) const {
  if (how == Open::kNew || how == Open::kKeep) {
    auto created = CreateFile(rel, bytes, mode);
    if (how == Open::kNew || created || !created.error().Is(ErrorCode::kConflict)) return created;
    how = Open::kExisting;
  }
  auto file = OpenFile(rel, how, mode);
  if (!file) return Fail(file.error());
  auto written = file->Write(bytes);
  if (written && how == Open::kExisting) written = file->Sync();
  auto closed = file->Close();
  if (written && closed) return Ok();
  // A file this call made is not left half written.
  if (file->created()) (void)Remove(rel);
  return written ? closed : written;
}

namespace {

Result<> WriteStaged(Result<StagedFile> staged, std::string_view bytes) {
  if (!staged) return Fail(staged.error());
  if (auto written = staged->Write(bytes); !written) return written;
  return staged->Commit();
}

}  // namespace

Result<StagedFile> Folder::StageFile(std::string_view rel, Replace replace, mode_t mode, Permissions existing) const {
  auto parent = ParentOf(rel);
  if (!parent) return Fail(parent.error());
  Folder& folder = parent->first;
  const std::string& name = parent->second;
  if (IsTransient(name)) return Fail(KeptName(NameOf(rel)));
  if (auto movable = folder.Movable(name, rel); !movable) return Fail(movable.error());
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (replace == Replace::kNo) return Fail(Failure("create", NameOf(rel), EEXIST));
    if (S_ISDIR(st.st_mode)) return Fail(Failure("write", NameOf(rel), EISDIR));
    // A link is replaced as itself, nothing written where it leads.
    // The old file's permissions; set-id bits go, as a write into the file would clear them.
    if (S_ISREG(st.st_mode) && existing == Permissions::kKept) mode = st.st_mode & 0777;
    else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return Fail(NameOf(rel) + ": not a regular file", ErrorCode::kInvalid);
  } else if (errno != ENOENT) {
    return Fail(Failure("stat", NameOf(rel), errno));
  }
  const std::string temp = TemporaryNameFor(name);
  auto file = folder.OpenFileNamed(temp, Open::kNew, mode);
  if (!file) return Fail(file.error());
  const auto placing = replace == Replace::kYes ? StagedFile::Placing::kReplace : StagedFile::Placing::kNew;
  return StagedFile(std::move(folder), name, temp, std::move(*file), placing);
}

Result<StagedFile> Folder::StageUnique(std::string_view name, mode_t mode) const {
  if (!IsPlainName(name)) return Fail(Invalid("open", NameOf(name)));
  if (IsTransient(name)) return Fail(KeptName(NameOf(name)));
  auto folder = OpenFolder("");
  if (!folder) return Fail(folder.error());
  const std::string temp = TemporaryNameFor(std::string(name));
  auto file = folder->OpenFileNamed(temp, Open::kNew, mode);
  if (!file) return Fail(file.error());
  return StagedFile(std::move(*folder), std::string(name), temp, std::move(*file), StagedFile::Placing::kFirstFree);
}

Result<> Folder::ReplaceFile(std::string_view rel, std::string_view bytes, mode_t mode, Permissions existing) const {
  return WriteStaged(StageFile(rel, Replace::kYes, mode, existing), bytes);
}

Result<> Folder::CreateFile(std::string_view rel, std::string_view bytes, mode_t mode) const {
  return WriteStaged(StageFile(rel, Replace::kNo, mode), bytes);
}

StagedFile::StagedFile(Folder folder, std::string name, std::string temp, File file, Placing placing)
    : folder_(std::move(folder)), name_(std::move(name)), temp_(std::move(temp)), file_(std::move(file)),
      placing_(placing) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::move(other.folder_)), name_(std::move(other.name_)), temp_(std::move(other.temp_)),
      file_(std::move(other.file_)), placing_(other.placing_), done_(other.done_) {
  other.done_ = true;
}

StagedFile::~StagedFile() {
  if (done_) return;
  (void)file_.Close();
  ::unlinkat(folder_.fd(), temp_.c_str(), 0);
}

Result<> StagedFile::Commit() {
  if (done_) return Fail(folder_.NameOf(name_) + ": written already", ErrorCode::kInvalid);
  done_ = true;
  Result<> result = file_.Sync();
  if (auto closed = file_.Close(); result && !closed) result = closed;
  if (result) result = PutInPlace();
  if (!result) {
    ::unlinkat(folder_.fd(), temp_.c_str(), 0);
    return result;
  }
  // The new name lasts a crash once the folder that holds it is synced.
  if (const int synced = SyncFolder(folder_.fd()); synced < 0) return Fail(Failure("sync", folder_.NameOf(""), -synced));
  return Ok();
}

Result<> StagedFile::PutInPlace() {
  const int dir = folder_.fd();
  if (placing_ == Placing::kReplace) {
    if (::renameat2(dir, temp_.c_str(), dir, name_.c_str(), 0) == 0) return Ok();
    return Fail(Failure("write", folder_.NameOf(name_), errno));
  }
  const int tries = placing_ == Placing::kFirstFree ? 10000 : 1;
  for (int n = 0; n < tries; ++n) {
    const std::string candidate = Numbered(name_, n);
    if (::renameat2(dir, temp_.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      name_ = candidate;
      return Ok();
    }
    if (errno != EEXIST) return Fail(Failure("create", folder_.NameOf(candidate), errno));
  }
  if (placing_ == Placing::kNew) return Fail(Failure("create", folder_.NameOf(name_), EEXIST));
  return Fail("no free file name for " + folder_.NameOf(name_), ErrorCode::kConflict);
}

Result<std::string> Folder::WriteUnique(std::string_view name, std::string_view bytes, mode_t mode) const {
  auto staged = StageUnique(name, mode);
  if (!staged) return Fail(staged.error());
  if (auto written = staged->Write(bytes); !written) return Fail(written.error());
  if (auto committed = staged->Commit(); !committed) return Fail(committed.error());
  return staged->name();
}

Result<Fd> Folder::OpenForReading(std::string_view rel) const {
  auto elements = Elements(rel);
  if (!elements) return Fail(Invalid("open", NameOf(rel)));
  if (HasTransient(*elements)) return Fail(Failure("open", NameOf(rel), ENOENT));
  // O_NONBLOCK: a FIFO put in the file's place is not waited on (a regular file ignores it).
  Reach reach = reach_;
  const int fd = Resolve(*elements, O_RDONLY | O_NONBLOCK, reach);
  if (fd < 0) return Fail(Failure("open", NameOf(rel), -fd));
  Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Failure("stat", NameOf(rel), errno));
  if (!S_ISREG(st.st_mode)) return Fail(NameOf(rel) + ": not a regular file", ErrorCode::kInvalid);
  return held;
}

Result<std::string> Folder::ReadFile(std::string_view rel, size_t max_bytes) const {
  auto file = OpenForReading(rel);
  if (!file) return Fail(file.error());
  return ReadAll(*file, NameOf(rel), max_bytes);
}

Result<std::string> ReadAll(const Fd& file, const std::string& path, size_t max_bytes) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Failure("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (max_bytes > 0 && data.size() > max_bytes)
      return Fail(path + ": larger than " + std::to_string(max_bytes) + " bytes", ErrorCode::kIO);
  }
  return data;
}

std::string CauseOf(const Error& e) {
  const size_t colon = e.message.rfind(": ");
  return colon == std::string::npos ? e.message : e.message.substr(colon + 2);
}

Result<> Folder::Rename(std::string_view from, std::string_view to, Replace replace) const {
  return confined::Rename(*this, from, *this, to, replace);
}

Result<> Folder::MoveAside(std::string_view rel, std::string_view aside) const {
  if (!IsPlainName(aside) || !IsTransient(aside)) return Fail(Invalid("rename", NameOf(aside)));
  return Move(*this, rel, *this, aside, Replace::kNo);
}

Result<> Rename(const Folder& from_folder, std::string_view from, const Folder& to_folder, std::string_view to,
                Replace replace) {
  auto elements = Elements(to);
  if (elements && HasTransient(*elements)) return Fail(KeptName(to_folder.NameOf(to)));
  return Folder::Move(from_folder, from, to_folder, to, replace);
}

Result<> Folder::SwapWithStaged(std::string_view rel, std::string_view staged) const {
  if (!IsPlainName(staged) || !IsTransient(staged)) return Fail(Invalid("rename", NameOf(staged)));
  auto elements = Elements(rel);
  if (elements && HasTransient(*elements)) return Fail(KeptName(NameOf(rel)));
  return RenameWith(*this, staged, *this, rel, RENAME_EXCHANGE);
}

Result<> Folder::Move(const Folder& from_folder, std::string_view from, const Folder& to_folder, std::string_view to,
                      Replace replace) {
  return RenameWith(from_folder, from, to_folder, to, replace == Replace::kNo ? RENAME_NOREPLACE : 0);
}

Result<> Folder::RenameWith(const Folder& from_folder, std::string_view from, const Folder& to_folder,
                            std::string_view to, unsigned flags) {
  auto source = from_folder.ParentOf(from);
  if (!source) return Fail(source.error());
  auto target = to_folder.ParentOf(to);
  if (!target) return Fail(target.error());
  if (auto allowed = source->first.Allows(from, false); !allowed) return allowed;
  if (auto allowed = target->first.Allows(to, false); !allowed) return allowed;
  if (auto movable = source->first.Movable(source->second, from); !movable) return movable;
  if (auto movable = target->first.Movable(target->second, to); !movable) return movable;
  if (::renameat2(source->first.fd(), source->second.c_str(), target->first.fd(), target->second.c_str(), flags) != 0)
    return Fail(Failure("rename", from_folder.NameOf(from), errno));
  // The move lasts a crash once both folders are synced.
  struct stat from_st {}, to_st {};
  const bool one_folder = ::fstat(source->first.fd(), &from_st) == 0 && ::fstat(target->first.fd(), &to_st) == 0 &&
                          IdentityOf(from_st) == IdentityOf(to_st);
  for (const Folder* changed : {&target->first, one_folder ? nullptr : &source->first}) {
    if (changed == nullptr) continue;
    if (const int synced = SyncFolder(changed->fd()); synced < 0) return Fail(Failure("sync", changed->NameOf(""), -synced));
  }
  return Ok();
}

Result<> Folder::Remove(std::string_view rel, bool folder) const {
  auto parent = ParentOf(rel);
  if (!parent) return parent.error().Is(ErrorCode::kNotFound) ? Ok() : Fail(parent.error());
  if (auto allowed = parent->first.Allows(rel, false); !allowed) return allowed;
  if (auto movable = parent->first.Movable(parent->second, rel); !movable) return movable;
  if (::unlinkat(parent->first.fd(), parent->second.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return Fail(Failure("remove", NameOf(rel), errno));
  return Ok();
}

namespace {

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

// How many folders below the one removed are held open at once. A folder met deeper is moved up
// into the removed folder under a fresh name and removed from there on a later round, so a tree
// of any depth goes with this many descriptors (and as many frames of the recursion).
constexpr size_t kRemoveDepth = 32;

// Removes name in dir and, for a folder, everything below it. Every step is relative to a
// folder held open and never follows a link: a link is removed as itself, and a folder swapped
// for a link meanwhile fails to open as a folder (and is then removed as the link it is).
// top is the folder being removed (-1 for the call that removes it): a folder kRemoveDepth
// below it is moved up into it, and top is emptied in rounds until nothing is left.
int RemoveEntry(int dir, const std::string& name, int top, size_t depth) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -errno;
  if (top >= 0 && depth >= kRemoveDepth) {
    const std::string moved = RemovingName();
    if (::renameat2(dir, name.c_str(), top, moved.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) return 0;
    return -errno;
  }
  Fd folder(OpenElement(dir, name, kFolderFlags, 0));
  if (!folder.valid()) {
    const int err = -folder.Release();
    if (err == ENOENT) return 0;
    if (err == ELOOP) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -errno;
    return -err;
  }
  const bool is_top = top < 0;
  if (is_top) top = folder.get();
  // An entry made in the folder while it is emptied (a write racing the removal) is removed
  // too: the folder is emptied again, a few times at most.
  constexpr int kEmptyings = 5;
  for (int emptying = 1;; ++emptying) {
    for (;;) {
      std::vector<std::string> names;
      if (const int listed = ReadNames(folder.get(), names); listed < 0) return listed;
      if (names.empty()) break;
      for (const std::string& child : names) {
        if (const int removed = RemoveEntry(folder.get(), child, top, depth + 1); removed < 0) return removed;
      }
      if (!is_top) break;
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (errno != ENOTEMPTY || emptying == kEmptyings) return -errno;
  }
}

}  // namespace

Result<> Folder::RemoveTree(std::string_view rel) const {
  auto parent = ParentOf(rel);
  if (!parent) return parent.error().Is(ErrorCode::kNotFound) ? Ok() : Fail(parent.error());
  // Every folder that holds a sealed place is one the fence holds, so the top decides.
  if (auto allowed = parent->first.Allows(rel, false); !allowed) return allowed;
  if (auto movable = parent->first.Movable(parent->second, rel); !movable) return movable;
  if (const int removed = RemoveEntry(parent->first.fd(), parent->second, -1, 0); removed < 0)
    return Fail(Failure("remove", NameOf(rel), -removed));
  return Ok();
}

Result<struct stat> Folder::Stat(std::string_view rel) const {
  auto elements = Elements(rel);
  if (!elements) return Fail(Invalid("stat", NameOf(rel)));
  if (HasTransient(*elements)) return Fail(Failure("stat", NameOf(rel), ENOENT));
  struct stat st {};
  if (elements->empty()) {
    if (::fstat(fd_.get(), &st) != 0) return Fail(Failure("stat", NameOf(""), errno));
    return st;
  }
  auto parent = ParentOf(rel);
  if (!parent) return Fail(parent.error());
  if (auto allowed = parent->first.Allows(rel, true); !allowed) return Fail(allowed.error());
  if (const int err = StatEntry(parent->first.fd(), parent->second.c_str(), st); err < 0)
    return Fail(Failure("stat", NameOf(rel), -err));
  return st;
}

Result<std::vector<Entry>> Folder::List() const {
  if (auto allowed = Allows("", true); !allowed) return Fail(allowed.error());
  std::vector<std::string> names;
  if (const int err = ReadNames(fd_.get(), names); err < 0) return Fail(Failure("list", NameOf(""), -err));
  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    if (IsTransient(name)) continue;
    Entry entry;
    // An entry removed since the listing is left out.
    if (StatEntry(fd_.get(), name.c_str(), entry.st) < 0) continue;
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<> Folder::SetMode(mode_t mode) const {
  if (auto allowed = Allows("", false); !allowed) return allowed;
  if (::fchmod(fd_.get(), mode) != 0) return Fail(Failure("chmod", NameOf(""), errno));
  return Ok();
}

Result<struct timespec> Folder::Stamp() const {
  // A file without a name where the file system allows one, else a named one removed at once.
  int fd = ::openat(fd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  std::string named;
  if (fd < 0) {
    named = TemporaryNameFor("stamp");
    fd = ::openat(fd_.get(), named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return Fail(Failure("stamp", NameOf(""), errno));
  Fd held(fd);
  struct stat st {};
  const int got = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (!named.empty()) ::unlinkat(fd_.get(), named.c_str(), 0);
  if (got != 0) return Fail(Failure("stat", NameOf(""), got));
  return st.st_mtim;
}

namespace {

bool Before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The last change of an entry: of its content (mtime) or of the entry itself (ctime: a move).
bool ChangedBefore(const struct stat& st, const struct timespec& before) {
  return Before(st.st_mtim, before) && Before(st.st_ctim, before);
}

// The bytes of the files below the folder name in dir, as deep as kRemoveDepth.
uint64_t TreeBytes(int dir, const std::string& name, size_t depth = 0) {
  Fd folder(OpenElement(dir, name, kFolderFlags, 0));
  if (!folder.valid() || depth >= kRemoveDepth) return 0;
  std::vector<std::string> names;
  if (ReadNames(folder.get(), names) < 0) return 0;
  uint64_t bytes = 0;
  for (const std::string& child : names) {
    struct stat st {};
    if (StatEntry(folder.get(), child.c_str(), st) < 0) continue;
    bytes += S_ISDIR(st.st_mode) ? TreeBytes(folder.get(), child, depth + 1) : static_cast<uint64_t>(st.st_size);
  }
  return bytes;
}

}  // namespace

Result<Folder::Swept> Folder::SweepTransients(const struct timespec& before, bool deep,
                                              const std::function<bool()>& stop) const {
  Swept swept;
  // Folders still to look in, by their path below this one: one descriptor held at a time.
  std::vector<std::string> pending{""};
  while (!pending.empty() && !(stop && stop())) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    auto elements = Elements(rel);
    Fd folder(OpenBeneath(fd_.get(), *elements, kFolderFlags, 0, resolver_));
    // Gone, or a link now, since it was listed.
    if (!folder.valid()) {
      if (rel.empty()) return Fail(Failure("open", NameOf(""), -folder.Release()));
      continue;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    if (const int err = ReadEntries(folder.get(), entries); err < 0 && rel.empty()) return Fail(Failure("list", NameOf(""), -err));
    for (const auto& [name, type] : entries) {
      const bool transient = IsTransient(name);
      if (!transient && !(deep && (type == DT_DIR || type == DT_UNKNOWN))) continue;
      struct stat st {};
      if (StatEntry(folder.get(), name.c_str(), st) < 0) continue;
      if (!transient) {
        if (S_ISDIR(st.st_mode)) pending.push_back(rel.empty() ? name : rel + "/" + name);
        continue;
      }
      if (!ChangedBefore(st, before)) continue;
      const uint64_t bytes = S_ISDIR(st.st_mode) ? TreeBytes(folder.get(), name) : static_cast<uint64_t>(st.st_size);
      if (RemoveEntry(folder.get(), name, -1, 0) < 0) continue;
      ++swept.entries;
      swept.bytes += bytes;
    }
  }
  return swept;
}

Result<Folder::Swept> Folder::SweepEntries(const struct timespec& before, const std::function<bool()>& stop) const {
  std::vector<std::pair<std::string, unsigned char>> entries;
  if (const int err = ReadEntries(fd_.get(), entries); err < 0) return Fail(Failure("list", NameOf(""), -err));
  Swept swept;
  for (const auto& entry : entries) {
    if (stop && stop()) break;
    struct stat st {};
    if (StatEntry(fd_.get(), entry.first.c_str(), st) < 0 || !ChangedBefore(st, before)) continue;
    const uint64_t bytes = S_ISDIR(st.st_mode) ? TreeBytes(fd_.get(), entry.first) : static_cast<uint64_t>(st.st_size);
    if (RemoveEntry(fd_.get(), entry.first, -1, 0) < 0) continue;
    ++swept.entries;
    swept.bytes += bytes;
  }
  return swept;
}

Result<Folder> MakeServerFolders(const std::string& root, std::string_view rel, mode_t mode) {
  auto top = Folder::OpenServerFolder(root, kCreateRoot, mode);
  if (!top) return top;
  return top->MakeFolders(rel, mode);
}

namespace {

// The folder that holds rel below root, made where missing, and rel's last element.
Result<std::pair<Folder, std::string>> MadeParent(const std::string& root, std::string_view rel, mode_t mode) {
  auto elements = Elements(rel);
  if (!elements || elements->empty()) return Fail(Invalid("open", std::string(rel)));
  std::string name = std::move(elements->back());
  elements->pop_back();
  auto folder = MakeServerFolders(root, Joined(*elements), mode);
  if (!folder) return Fail(folder.error());
  return std::pair{std::move(*folder), std::move(name)};
}

}  // namespace

Result<> WriteServerFile(const std::string& root, std::string_view rel, std::string_view bytes, Open how,
                       mode_t mode) {
  auto parent = MadeParent(root, rel, 0755);
  if (!parent) return Fail(parent.error());
  return parent->first.WriteFile(parent->second, bytes, how, mode);
}

Result<> ReplaceServerFile(const std::string& root, std::string_view rel, std::string_view bytes, mode_t mode,
                           mode_t folder_mode) {
  auto parent = MadeParent(root, rel, folder_mode);
  if (!parent) return Fail(parent.error());
  return parent->first.ReplaceFile(parent->second, bytes, mode);
}

Result<std::string> ReadServerFile(const std::string& root, std::string_view rel, size_t max_bytes) {
  auto top = Folder::OpenServerFolder(root);
  if (!top) return Fail(top.error());
  return top->ReadFile(rel, max_bytes);
}

}  // namespace orv::confined
