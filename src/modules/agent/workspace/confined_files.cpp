/*
 * Carries out operations at a path that was already checked, starting from the folder held open at
 * that check; the path's text serves only error messages and the paths answered back. Reads,
 * renames and removals borrow the folder from HeldFolder and hand the kit a path below it. File
 * writes run inside InMadeParent's retry loop, which has MadeParent make the folders and passes on
 * the last element. Choosing at.rel follows links the check let through, while at.entry names the
 * entry itself, and an empty one stands for the held folder.
 */
#include "modules/agent/workspace/confined_files.h"

#include <cerrno>
#include <type_traits>

#include "modules/agent/workspace/pathrule.h"
#include "platform/core/strings.h"

namespace orv::agent::workspace {

namespace {

// "/a/b.txt" gives "/a", "/b.txt" gives "/" and a bare "b.txt" gives ".".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The pointer is borrowed from at.folder, so it must not outlive it. A null folder becomes
// kNotFound worded like a failed open, which lets callers treat a missing root as any other
// missing path.
Result<const confined::Folder*> HeldFolder(const ResolvedPath& at) {
  if (!at.folder) return Fail(Error{0, "open " + at.abs + ": " + str::ErrnoText(ENOENT), ErrorCode::kNotFound});
  return at.folder.get();
}

// rel's folder part and its last element.
std::pair<std::string, std::string> SplitLast(const std::string& rel) {
  // "a/b/c.txt" splits into "a/b" and "c.txt"; "c.txt" has an empty folder part, which stands for
  // the held folder itself.
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// kInvalid, not kForbidden: FileOperationFailed answers it with status 400.
Error RootItself() { return Error{0, std::string(kOutsideWorkspace), ErrorCode::kInvalid}; }

// The folder that holds below (at.rel, links followed, or at.entry, the entry itself), made
// where missing, and below's last element.
Result<std::pair<confined::Folder, std::string>> MadeParent(const ResolvedPath& at, const std::string& below) {
  // The held folder is tested before the empty path, so a missing root reads as kNotFound even
  // when the path names the root itself.
  auto folder = HeldFolder(at);
  if (!folder) return Fail(folder.error());
  if (below.empty()) return Fail(RootItself());
  auto [folder_rel, name] = SplitLast(below);
  auto parent = (*folder)->MakeFolders(folder_rel);
  if (!parent) return Fail(parent.error());
  return std::pair{std::move(*parent), std::move(name)};
}

// write(folder, name) in the folder that holds below, made where missing. A folder removed
// between its making and the write (a delete of it racing this request) is made again, a few
// times at most: a write makes its folders, so it never answers that one is missing.
template <class Write>
auto InMadeParent(const ResolvedPath& at, const std::string& below, Write&& write)
    -> std::invoke_result_t<Write&, confined::Folder&, const std::string&> {
  // With five attempts, kNotFound on the first four starts over from MadeParent and the fifth is
  // returned; other errors return at once. A root missing at the check also uses up the five
  // rounds, as at.folder does not change between them. The write callback can therefore run more
  // than once and must not rely on state left by an earlier run.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    auto parent = MadeParent(at, below);
    if (!parent && (attempt == kAttempts || !parent.error().Is(ErrorCode::kNotFound))) return Fail(parent.error());
    if (!parent) continue;
    auto written = write(parent->first, parent->second);
    if (written || attempt == kAttempts || !written.error().Is(ErrorCode::kNotFound)) return written;
  }
}

}  // namespace

Result<confined::PlacedFile> PlacedAt(const ResolvedPath& at) {
  // HeldFolder is called only for its error here; the result is given at.folder itself, not the
  // borrowed raw pointer.
  if (!at.folder) return Fail(HeldFolder(at).error());
  return confined::PlacedFile{at.folder, at.rel};
}

Result<std::pair<confined::Folder, std::string>> ParentFolderAt(const ResolvedPath& at) {
  // Runs once, outside the retry loop, so a folder removed meanwhile reaches the caller as
  // kNotFound.
  return MadeParent(at, at.entry);
}

Result<> WriteFileAt(const ResolvedPath& at, std::string_view bytes, confined::Open how, mode_t mode) {
  // at.rel makes a write through a link change the file it leads to, where CreateFileAt's at.entry
  // meets the link as a name already taken.
  return InMadeParent(at, at.rel, [&](confined::Folder& folder, const std::string& name) -> Result<> {
    // Content is never truncated in place: a replacement is written beside the file and renamed
    // over it, so a failure or a crash leaves the old content whole.
    if (how == confined::Open::kReplace) return folder.ReplaceFile(name, bytes, mode, confined::Permissions::kKept);
    return folder.WriteFile(name, bytes, how, mode);
  });
}

Result<> ReplaceFileAt(const ResolvedPath& at, std::string_view bytes, mode_t mode) {
  return WriteFileAt(at, bytes, confined::Open::kReplace, mode);
}

Result<> CreateFileAt(const ResolvedPath& at, std::string_view bytes, mode_t mode) {
  return InMadeParent(at, at.entry, [&](confined::Folder& folder, const std::string& name) -> Result<> {
    return folder.CreateFile(name, bytes, mode);
  });
}

Result<confined::Folder> CreateFolderAt(const ResolvedPath& at) {
  auto parent = MadeParent(at, at.entry);
  if (!parent) return Fail(parent.error());
  return parent->first.CreateFolder(parent->second);
}

Result<confined::Folder> MakeFoldersAt(const ResolvedPath& at) {
  auto folder = HeldFolder(at);
  if (!folder) return Fail(folder.error());
  // An empty at.rel is passed on and not refused, unlike in MadeParent: asking for the root itself
  // is valid here.
  return (*folder)->MakeFolders(at.rel);
}

Result<std::string> WriteUniqueAt(const ResolvedPath& at, std::string_view bytes, mode_t mode) {
  auto taken = InMadeParent(at, at.entry, [&](confined::Folder& folder, const std::string& name) {
    return folder.WriteUnique(name, bytes, mode);
  });
  if (!taken) return Fail(taken.error());
  // For "/ws/a.txt" stored as "a (1).txt" the answer is "/ws/a (1).txt". A folder of "/" is
  // blanked first, or "/a.txt" would come back as "//a.txt".
  const std::string shown = FolderOf(at.abs);
  return (shown == "/" ? "" : shown) + "/" + *taken;
}

Result<std::string> WriteUniqueAt(const ResolvedPath& at, const std::function<Result<>(int fd)>& fill, mode_t mode) {
  auto taken = InMadeParent(at, at.entry, [&](confined::Folder& folder, const std::string& name) -> Result<std::string> {
    // The order matters: fill writes to the staged descriptor, Commit puts the file in place, and
    // only then is the name read. A failure in fill returns before Commit. After a kNotFound the
    // loop stages a new file and calls fill again from the start.
    auto staged = folder.StageUnique(name, mode);
    if (!staged) return Fail(staged.error());
    if (auto filled = fill(staged->fd()); !filled) return Fail(filled.error());
    if (auto placed = staged->Commit(); !placed) return Fail(placed.error());
    return staged->name();
  });
  if (!taken) return Fail(taken.error());
  const std::string shown = FolderOf(at.abs);
  return (shown == "/" ? "" : shown) + "/" + *taken;
}

Result<confined::Fd> OpenForReadingAt(const ResolvedPath& at, AtLink link) {
  auto folder = HeldFolder(at);
  if (!folder) return Fail(folder.error());
  return (*folder)->OpenForReading(link == AtLink::kFollowed ? at.rel : at.entry);
}

Result<> RenameAt(const ResolvedPath& from, const ResolvedPath& to, confined::Replace replace) {
  // Both held folders are needed, since the two paths may have been checked against different
  // roots. No folders are made for the target on this path.
  auto source = HeldFolder(from);
  if (!source) return Fail(source.error());
  auto target = HeldFolder(to);
  if (!target) return Fail(target.error());
  if (from.entry.empty() || to.entry.empty()) return Fail(RootItself());
  return confined::Rename(**source, from.entry, **target, to.entry, replace);
}

Result<> RemoveTreeAt(const ResolvedPath& at) {
  auto folder = HeldFolder(at);
  // A root that did not exist holds nothing to remove, so this counts as done.
  if (!folder) return folder.error().Is(ErrorCode::kNotFound) ? Ok() : Fail(folder.error());
  if (at.entry.empty()) return Fail(RootItself());
  return (*folder)->RemoveTree(at.entry);
}

Result<struct stat> StatAt(const ResolvedPath& at, AtLink link) {
  auto folder = HeldFolder(at);
  if (!folder) return Fail(folder.error());
  return (*folder)->Stat(link == AtLink::kItself ? at.entry : at.rel);
}

Result<std::string> ReadFileAt(const ResolvedPath& at, size_t max_bytes) {
  auto folder = HeldFolder(at);
  if (!folder) return Fail(folder.error());
  // An empty path is the held folder, which has no content to read.
  if (at.rel.empty()) return Fail(at.abs + ": not a regular file", ErrorCode::kInvalid);
  return (*folder)->ReadFile(at.rel, max_bytes);
}

Result<confined::Folder> OpenFolderAt(const ResolvedPath& at) {
  auto folder = HeldFolder(at);
  if (!folder) return Fail(folder.error());
  return (*folder)->OpenFolder(at.rel);
}

}  // namespace orv::agent::workspace
