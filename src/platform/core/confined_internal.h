#pragma once
// The steps the confined kit's files share: a relative path taken apart, one element opened
// from a held folder without following a link, a folder made or listed, and the errors that
// these steps answer. For the kit alone; its callers use confined.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/confined.h"
#include "platform/core/result.h"

namespace orv::confined {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY;

// Beyond every errno: a step that a fence refuses.
constexpr int kFenced = 1 << 16;

// How many folders below the one removed are held open at once. A folder met deeper is moved up
// into the removed folder under a fresh name and removed from there on a later round, so a tree
// of any depth goes with this many descriptors (and as many frames of the recursion).
constexpr size_t kRemoveDepth = 32;

// Paths and names (confined_resolve.cpp).
std::optional<std::vector<std::string>> Elements(std::string_view rel);
std::string Joined(const std::vector<std::string>& elements);
bool IsPlainName(std::string_view name);
bool HoldsNul(std::string_view path);

// Errors (confined_resolve.cpp).
Error Invalid(std::string_view op, const std::string& path);
Error KeptName(const std::string& path);
Error Failure(std::string_view op, const std::string& path, int err);

// Steps from a held folder; a negative errno on failure (confined_resolve.cpp).
int OpenElement(int dir_fd, const std::string& name, int flags, mode_t mode);
int OpenBeneath(int dir_fd, const std::vector<std::string>& elements, int flags, mode_t mode, Resolver resolver);
int SyncFolder(int fd);
// After a change that is in place (a file renamed in, a folder made, an entry moved): the folder
// at fd synced, a failure logged with where the changed entry lies rather than answered. The
// change stands either way, so an error would tell the caller it failed while its retry meets
// what it made ("already exists") and its records fall out of step with the disk.
void SyncChangedFolder(int fd, const std::string& changed);
// A folder made with `sync` unset leaves dir_fd unsynced: a tree synced as a whole later.
int OpenOrMakeFolder(int dir_fd, const std::string& name, mode_t mode, bool& created,
                     Resolver resolver = Resolver::kAuto, bool sync = true);
int StatEntry(int dir, const char* name, struct stat& st);
int ReadEntries(int fd, std::vector<std::pair<std::string, unsigned char>>& entries);
int ReadNames(int fd, std::vector<std::string>& names);

// Whether an element is one of the kit's transient names (confined_transient.cpp).
bool HasTransient(const std::vector<std::string>& elements);

// Syncs, counted (confined_tree.cpp): a file or folder held at fd (0 or a negative errno), and
// the count of one sync made elsewhere.
int SyncFd(int fd);
void CountSync();

// What a tree filled with Syncs::kOnce has had made in it: SyncTree chooses by it how to sync
// (confined_tree.cpp).
class DeferredSyncs {
 public:
  void Made() { made_.fetch_add(1, std::memory_order_relaxed); }
  size_t made() const { return made_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> made_{0};
};

// Removes name in dir whatever it is (confined_removal.cpp).
int RemoveEntry(int dir, const std::string& name, int top, size_t depth);

}  // namespace orv::confined
