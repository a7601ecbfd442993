// A tree filled out of sight and synced in one go before it is moved into its place: the files
// and folders made in it skip their own syncs, so that a tree of many small files costs a few
// syncs in all rather than two for each of them.
#include "platform/core/confined.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/core/confined_internal.h"

namespace orv::confined {

namespace {

// Counted for tests and benches only: nothing in the server reads it.
std::atomic<uint64_t> syncs_asked{0};

// Up to this many entries a tree is synced entry by entry; past it a sync of the whole file
// system costs less. A sync of the file system also writes out whatever other programs left
// unwritten on that disk, which a small tree should not wait for.
constexpr size_t kSyncEachUpTo = 32;

// Syncs every file and folder below the folder held at fd, children before their folder, and
// counts them into seen; -E2BIG once seen passes limit (the tree is larger than it was said to
// be), else 0 or a negative errno.
int SyncEachBelow(int fd, size_t limit, size_t& seen) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  if (const int err = ReadEntries(fd, entries); err < 0) return err;
  for (const auto& [name, type] : entries) {
    if (++seen > limit) return -E2BIG;
    struct stat st {};
    if (StatEntry(fd, name.c_str(), st) < 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // nothing else is made in a tree
    Fd entry(OpenElement(fd, name, (S_ISDIR(st.st_mode) ? kFolderFlags : O_RDONLY) | O_NONBLOCK, 0));
    if (!entry.valid()) return entry.Release();
    if (S_ISDIR(st.st_mode)) {
      if (const int below = SyncEachBelow(entry.get(), limit, seen); below < 0) return below;
      continue;
    }
    if (const int synced = SyncFd(entry.get()); synced < 0) return synced;
  }
  return SyncFolder(fd);
}

}  // namespace

void CountSync() { syncs_asked.fetch_add(1, std::memory_order_relaxed); }

uint64_t SyncsSoFar() { return syncs_asked.load(std::memory_order_relaxed); }

int SyncFd(int fd) {
  CountSync();
  return ::fsync(fd) == 0 ? 0 : -errno;
}

bool Folder::Deferred() const { return deferred_ != nullptr; }

Result<Folder> Folder::MakeTransientFolder(std::string_view name, mode_t mode, Syncs syncs) const {
  if (!IsPlainName(name) || !IsTransient(name)) return Fail(Invalid("mkdir", NameOf(name)));
  // The tree's own name is synced here: SyncTree holds only the tree.
  auto made = MakeFoldersNamed(name, mode);
  if (made && syncs == Syncs::kOnce) made->deferred_ = std::make_shared<DeferredSyncs>();
  return made;
}

Result<> Folder::SyncTree() const {
  if (!deferred_) return Ok();
  if (deferred_->made() <= kSyncEachUpTo) {
    size_t seen = 0;
    const int synced = SyncEachBelow(fd_.get(), kSyncEachUpTo, seen);
    if (synced == 0) return Ok();
    if (synced != -E2BIG) return Fail(Failure("sync", NameOf(""), -synced));
  }
  CountSync();
  if (::syncfs(fd_.get()) != 0) return Fail(Failure("sync", NameOf(""), errno));
  return Ok();
}

}  // namespace orv::confined
