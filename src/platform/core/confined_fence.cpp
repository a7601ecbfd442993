#include "platform/core/confined_fence.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "platform/core/confined.h"
#include "platform/core/confined_internal.h"

namespace orv::confined {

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

// The folder at an absolute path of no links, opened without following any: invalid when a
// link stands anywhere on the way.
Fd OpenWithoutLinks(const std::string& real) {
  const auto elements = Elements(std::string_view(real).substr(1));
  Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!elements || !top.valid()) return Fd();
  const int fd = OpenBeneath(top.get(), *elements, O_PATH | O_DIRECTORY, 0, Resolver::kAuto);
  return Fd(fd < 0 ? -1 : fd);
}

// Whether the folder at an absolute path of no links is the one described by st.
bool SameFolder(const std::string& real, const struct stat& st) {
  Fd again = OpenWithoutLinks(real);
  struct stat now {};
  return again.valid() && ::fstat(again.get(), &now) == 0 && IdentityOf(now) == IdentityOf(st);
}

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

Identity IdentityOf(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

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
      if (auto real = RealPath(path)) fence->sealed_folders_.emplace_back(path, std::move(*real));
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
    fence->sealed_folders_.emplace_back(fence->shelves_.back().shelf.path, fence->shelves_.back().real);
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
    std::optional<std::string> real;
    if (auto found = RealPath(place.path)) real = std::move(*found);
    Fd folder(::open(place.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    const bool exists = folder.valid() && ::fstat(folder.get(), &st) == 0;
    if (exists && !fence->MayOpen(place.path, folder.get(), st, real)) continue;
    fence->named_[place.path] = reach;
    // Its real path names it too, unless a link swapped meanwhile made that another folder's.
    if (real && *real != place.path && (!exists || SameFolder(*real, st))) fence->named_[*real] = reach;
    if (!exists) continue;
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

bool Fence::MayOpen(const std::string& path, int fd, const struct stat& st,
                    std::optional<std::string> real) const {
  auto sealed_here = [&](int at, const struct stat& here) {
    return Sealed(at, here) || shelf_ids_.contains(IdentityOf(here));
  };
  if (sealed_here(fd, st)) return false;
  bool inside = false;
  Upward(fd, [&](int at, const struct stat& above) {
    inside = sealed_here(at, above);
    return !inside;
  });
  if (!inside) return true;
  if (!real) real = RealPath(path).value_or("");
  if (real->empty()) return false;
  // Named below a sealed folder by its own names: the path, by the folder's path or its real
  // one, is where it really lies.
  const bool named_below = std::any_of(sealed_folders_.begin(), sealed_folders_.end(), [&](const auto& folder) {
    const auto& [given, given_real] = folder;
    if (ElementBelow(path, given) && *real == given_real + path.substr(given.size())) return true;
    return ElementBelow(path, given_real) && *real == path;
  });
  if (!named_below) return false;
  // And it is the folder held at fd: a link swapped in or out since fd was opened shows here.
  return SameFolder(*real, st);
}

Reach Fence::ReachOf(const std::string& path, int fd) const {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return Reach::kSealed;
  // A place opened when the fence was built is known by its identity, already checked: no name
  // is looked up (a shelf's entry would ask its record) and no link is checked again.
  if (auto it = opened_.find(IdentityOf(held)); it != opened_.end()) return it->second;
  if (auto named = Named(path); named && MayOpen(path, fd, held)) return *named;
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

}  // namespace orv::confined
