/*
 * Clears old leftovers out of a folder and reports how many entries and bytes went. The age limit
 * is a time given by the caller, and Stamp can supply one from the file system that holds the
 * folder. One sweep takes only transient names, if asked in subfolders too; the other takes
 * entries of any name, but only directly in this folder. Both skip an entry they cannot stat or
 * remove, and both return what they have done so far when told to stop.
 */
#include "platform/core/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/core/confined_internal.h"

namespace orv::confined {

namespace {

bool Before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The last change of an entry: of its content (mtime) or of the entry itself (ctime: a move).
bool ChangedBefore(const struct stat& st, const struct timespec& before) {
  // Both times must be older: a file written last week but moved here a minute ago has an old
  // mtime and a fresh ctime, so it stays.
  return Before(st.st_mtim, before) && Before(st.st_ctim, before);
}

// The bytes of the files below the folder name in dir, as deep as kRemoveDepth.
uint64_t TreeBytes(int dir, const std::string& name, size_t depth = 0) {
  Fd folder(OpenElement(dir, name, kFolderFlags, 0));
  // A folder that cannot be opened or lies too deep counts as 0, so the sum can fall short of what
  // is there.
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

// Takes the time from a file created in this folder, so it comes from the same source as the entry
// times it is compared with.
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
  // The errno is kept now because the unlinkat below may overwrite it.
  const int got = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (!named.empty()) ::unlinkat(fd_.get(), named.c_str(), 0);
  if (got != 0) return Fail(Failure("stat", NameOf(""), got));
  return st.st_mtim;
}

Result<Folder::Swept> Folder::SweepTransients(const struct timespec& before, bool deep,
                                              const std::function<bool()>& stop,
                                              const std::vector<std::string>& shallow) const {
  Swept swept;
  // Folders still to look in, by their path below this one: one descriptor held at a time.
  std::vector<std::string> pending{""};
  // The stop function may be empty; it is asked once per folder, so a folder already begun is
  // finished.
  while (!pending.empty() && !(stop && stop())) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    auto elements = Elements(rel);
    Fd folder(OpenBeneath(fd_.get(), *elements, kFolderFlags, 0, resolver_));
    // Gone, or a link now, since it was listed.
    if (!folder.valid()) {
      // An invalid Fd carries the negative errno, which Release hands back. Only the starting
      // folder's failure ends the sweep.
      if (rel.empty()) return Fail(Failure("open", NameOf(""), -folder.Release()));
      continue;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    if (const int err = ReadEntries(folder.get(), entries); err < 0 && rel.empty()) return Fail(Failure("list", NameOf(""), -err));
    // A folder listed in shallow is still searched for transient names, but its subfolders are not
    // queued. The whole path below this folder must match.
    const bool below = deep && std::find(shallow.begin(), shallow.end(), rel) == shallow.end();
    for (const auto& [name, type] : entries) {
      const bool transient = IsTransient(name);
      // Some file systems report no type in a listing, so DT_UNKNOWN goes on to the stat below.
      if (!transient && !(below && (type == DT_DIR || type == DT_UNKNOWN))) continue;
      struct stat st {};
      if (StatEntry(folder.get(), name.c_str(), st) < 0) continue;
      if (!transient) {
        if (S_ISDIR(st.st_mode)) pending.push_back(rel.empty() ? name : rel + "/" + name);
        continue;
      }
      // A recent transient entry may belong to a write still under way.
      if (!ChangedBefore(st, before)) continue;
      // Measured before the removal, but added to the total only once the removal succeeds.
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
    // A folder is judged by its own times, which a write to a file inside it does not change.
    if (StatEntry(fd_.get(), entry.first.c_str(), st) < 0 || !ChangedBefore(st, before)) continue;
    const uint64_t bytes = S_ISDIR(st.st_mode) ? TreeBytes(fd_.get(), entry.first) : static_cast<uint64_t>(st.st_size);
    if (RemoveEntry(fd_.get(), entry.first, -1, 0) < 0) continue;
    ++swept.entries;
    swept.bytes += bytes;
  }
  return swept;
}

}  // namespace orv::confined
