#include "platform/core/confined.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/confined_internal.h"
#include "platform/core/strings.h"

namespace orv::confined {

namespace {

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
  if (const int synced = SyncFd(fd_.get()); synced < 0) return Fail(Failure("sync", path_, -synced));
  return Ok();
}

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
  Folder below(std::move(fd), PathOf(rel), resolver_, fence_, reach, BelowRoot(rel));
  below.deferred_ = deferred_;
  return below;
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
  const bool sync = !Deferred();
  std::vector<std::string> done;
  for (const std::string& name : *elements) {
    done.push_back(name);
    bool created = false;
    int next = 0;
    if (!fence_) {
      next = OpenOrMakeFolder(current.get(), name, mode, created, resolver_, false);
    } else {
      // Nothing is made where the fence lets the caller only read or pass.
      next = OpenElement(current.get(), name, kFolderFlags, 0);
      if (next == -ENOENT && reach != Reach::kFree) next = -kFenced;
      if (next == -ENOENT) next = OpenOrMakeFolder(current.get(), name, mode, created, Resolver::kWalk, false);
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
    if (created && sync) SyncChangedFolder(current.get(), path_ + "/" + Joined(done));
    if (created && !sync) deferred_->Made();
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
  if (Deferred()) deferred_->Made();
  else SyncChangedFolder(parent->first.fd(), parent->first.path() + "/" + name);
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
  if (written && how == Open::kExisting && !Deferred()) written = file->Sync();
  auto closed = file->Close();
  if (written && closed) return Ok();
  // A file this call made is not left half written.
  if (file->created()) (void)Remove(rel);
  return written ? closed : written;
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
  SyncChangedFolder(target->first.fd(), target->first.path() + "/" + target->second);
  if (!one_folder) SyncChangedFolder(source->first.fd(), source->first.path() + "/" + source->second);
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

}  // namespace orv::confined
