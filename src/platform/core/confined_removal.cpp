#include "platform/core/confined.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/confined_internal.h"

namespace orv::confined {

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

Result<> Folder::Remove(std::string_view rel, bool folder) const {
  auto parent = ParentOf(rel);
  if (!parent) return parent.error().Is(ErrorCode::kNotFound) ? Ok() : Fail(parent.error());
  if (auto allowed = parent->first.Allows(rel, false); !allowed) return allowed;
  if (auto movable = parent->first.Movable(parent->second, rel); !movable) return movable;
  if (::unlinkat(parent->first.fd(), parent->second.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return Fail(Failure("remove", NameOf(rel), errno));
  return Ok();
}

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

}  // namespace orv::confined
