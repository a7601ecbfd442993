#include "modules/agent/workspace/confined_files.h"

#include <cerrno>

#include "modules/agent/workspace/pathrule.h"
#include "platform/core/strings.h"

namespace orv::agent::workspace {

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether a link at the path's own place is followed (a file written where the rule let a link
// lead) or taken as the entry itself (a new name, a move).
enum class LastElement { kFollowed, kItself };

// The folder that holds abs (made where missing when make is set) and the name in it.
Result<std::pair<confined::Folder, std::string>> ParentAt(const std::string& root, const std::string& abs,
                                                          LastElement last, bool make = true) {
  if (abs == root || NameOf(abs).empty()) return Fail(std::string(kOutsideWorkspace), ErrorCode::kForbidden);
  auto placed = last == LastElement::kFollowed ? BeneathRoot(abs, root) : BeneathRoot(FolderOf(abs), root);
  if (!placed) return Fail(placed.error());
  std::string rel = placed->rel;
  if (last == LastElement::kItself) rel = rel.empty() ? NameOf(abs) : rel + "/" + NameOf(abs);
  if (rel.empty()) return Fail(std::string(kOutsideWorkspace), ErrorCode::kForbidden);
  auto top = confined::Folder::OpenServerFolder(placed->root, make ? confined::kCreateRoot : confined::kExistingRoot);
  if (!top) return Fail(top.error());
  const size_t slash = rel.rfind('/');
  const std::string folder_rel = slash == std::string::npos ? "" : rel.substr(0, slash);
  auto folder = make ? top->MakeFolders(folder_rel) : top->OpenFolder(folder_rel);
  if (!folder) return Fail(folder.error());
  return std::pair{std::move(*folder), rel.substr(slash == std::string::npos ? 0 : slash + 1)};
}

}  // namespace

Result<std::pair<confined::Folder, std::string>> ParentFolderAt(const std::string& root, const std::string& abs) {
  return ParentAt(root, abs, LastElement::kItself);
}

Result<confined::Folder> MakeFoldersAt(const std::string& root, const std::string& abs) {
  auto placed = BeneathRoot(abs, root);
  if (!placed) return Fail(placed.error());
  return confined::MakeServerFolders(placed->root, placed->rel);
}

Result<> ReplaceFileAt(const std::string& root, const std::string& abs, std::string_view bytes, mode_t mode) {
  auto parent = ParentAt(root, abs, LastElement::kFollowed);
  if (!parent) return Fail(parent.error());
  return parent->first.ReplaceFile(parent->second, bytes, mode, confined::Permissions::kKept);
}

Result<> CreateFileAt(const std::string& root, const std::string& abs, std::string_view bytes, mode_t mode) {
  auto parent = ParentAt(root, abs, LastElement::kItself);
  if (!parent) return Fail(parent.error());
  return parent->first.CreateFile(parent->second, bytes, mode);
}

Result<confined::Folder> CreateFolderAt(const std::string& root, const std::string& abs) {
  auto parent = ParentAt(root, abs, LastElement::kItself);
  if (!parent) return Fail(parent.error());
  return parent->first.CreateFolder(parent->second);
}

Result<std::string> WriteUniqueAt(const std::string& root, const std::string& wanted, std::string_view bytes,
                                  mode_t mode) {
  auto parent = ParentAt(root, wanted, LastElement::kItself);
  if (!parent) return Fail(parent.error());
  auto taken = parent->first.WriteUnique(parent->second, bytes, mode);
  if (!taken) return Fail(taken.error());
  const std::string folder = FolderOf(wanted);
  return (folder == "/" ? "" : folder) + "/" + *taken;
}

Result<confined::PlacedFile> PlacedAt(const std::string& root, const std::string& abs) {
  auto beneath = BeneathRoot(abs, root);
  if (!beneath) return Fail(beneath.error());
  return confined::PlacedFile{std::move(beneath->root), std::move(beneath->rel)};
}

Result<confined::Fd> OpenForReadingAt(const std::string& root, const std::string& abs, AtLink link) {
  if (link == AtLink::kFollowed) {
    auto placed = PlacedAt(root, abs);
    if (!placed) return Fail(placed.error());
    return placed->Open();
  }
  auto parent = ParentAt(root, abs, LastElement::kItself, false);
  if (!parent) return Fail(parent.error());
  return parent->first.OpenForReading(parent->second);
}

Result<> RenameAt(const std::string& from_root, const std::string& from, const std::string& to_root,
                  const std::string& to, confined::Replace replace) {
  auto source = ParentAt(from_root, from, LastElement::kItself, false);
  if (!source) return Fail(source.error());
  auto target = ParentAt(to_root, to, LastElement::kItself, false);
  if (!target) return Fail(target.error());
  return confined::Rename(source->first, source->second, target->first, target->second, replace);
}

Result<> RemoveTreeAt(const std::string& root, const std::string& abs) {
  auto parent = ParentAt(root, abs, LastElement::kItself, false);
  if (!parent) return parent.error().Is(ErrorCode::kNotFound) ? Ok() : Fail(parent.error());
  return parent->first.RemoveTree(parent->second);
}

Result<confined::Folder> OpenFolderAt(const std::string& root, const std::string& abs) {
  auto placed = PlacedAt(root, abs);
  if (!placed) return Fail(placed.error());
  auto top = confined::Folder::OpenServerFolder(placed->root);
  if (!top) return Fail(top.error());
  return top->OpenFolder(placed->rel);
}

Result<struct stat> StatAt(const std::string& root, const std::string& abs, AtLink link) {
  if (link == AtLink::kItself && abs != root && !NameOf(abs).empty()) {
    auto parent = ParentAt(root, abs, LastElement::kItself, false);
    if (!parent) return Fail(parent.error());
    return parent->first.Stat(parent->second);
  }
  auto placed = PlacedAt(root, abs);
  if (!placed) return Fail(placed.error());
  return placed->Stat();
}

Result<std::string> ReadFileAt(const std::string& root, const std::string& abs, size_t max_bytes) {
  auto placed = PlacedAt(root, abs);
  if (!placed) return Fail(placed.error());
  if (placed->rel.empty()) return Fail(abs + ": not a regular file", ErrorCode::kInvalid);
  auto top = confined::Folder::OpenServerFolder(placed->root);
  if (!top) return Fail(top.error());
  return top->ReadFile(placed->rel, max_bytes);
}

namespace {

Result<const confined::Folder*> HeldFolder(const ResolvedPath& at) {
  if (!at.folder) return Fail(Error{0, "open " + at.abs + ": " + str::ErrnoText(ENOENT), ErrorCode::kNotFound});
  return at.folder.get();
}

// rel's folder part and its last element.
std::pair<std::string, std::string> SplitLast(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

Error RootItself() { return Error{0, std::string(kOutsideWorkspace), ErrorCode::kInvalid}; }

// The folder that holds below (at.rel, links followed, or at.entry, the entry itself), made
// where missing, and below's last element.
Result<std::pair<confined::Folder, std::string>> MadeParent(const ResolvedPath& at, const std::string& below) {
  auto folder = HeldFolder(at);
  if (!folder) return Fail(folder.error());
  if (below.empty()) return Fail(RootItself());
  auto [folder_rel, name] = SplitLast(below);
  auto parent = (*folder)->MakeFolders(folder_rel);
  if (!parent) return Fail(parent.error());
  return std::pair{std::move(*parent), std::move(name)};
}

}  // namespace

Result<> WriteFileAt(const ResolvedPath& at, std::string_view bytes, confined::Open how, mode_t mode) {
  auto parent = MadeParent(at, at.rel);
  if (!parent) return Fail(parent.error());
  auto& [folder, name] = *parent;
  // Content is never truncated in place: a replacement is written beside the file and renamed
  // over it, so a failure or a crash leaves the old content whole.
  if (how == confined::Open::kReplace) return folder.ReplaceFile(name, bytes, mode, confined::Permissions::kKept);
  return folder.WriteFile(name, bytes, how, mode);
}

Result<> ReplaceFileAt(const ResolvedPath& at, std::string_view bytes, mode_t mode) {
  return WriteFileAt(at, bytes, confined::Open::kReplace, mode);
}

Result<> CreateFileAt(const ResolvedPath& at, std::string_view bytes, mode_t mode) {
  auto parent = MadeParent(at, at.entry);
  if (!parent) return Fail(parent.error());
  return parent->first.CreateFile(parent->second, bytes, mode);
}

Result<confined::Folder> CreateFolderAt(const ResolvedPath& at) {
  auto parent = MadeParent(at, at.entry);
  if (!parent) return Fail(parent.error());
  return parent->first.CreateFolder(parent->second);
}

Result<confined::Folder> MakeFoldersAt(const ResolvedPath& at) {
  auto folder = HeldFolder(at);
  if (!folder) return Fail(folder.error());
  return (*folder)->MakeFolders(at.rel);
}

Result<std::string> WriteUniqueAt(const ResolvedPath& at, std::string_view bytes, mode_t mode) {
  auto parent = MadeParent(at, at.entry);
  if (!parent) return Fail(parent.error());
  auto taken = parent->first.WriteUnique(parent->second, bytes, mode);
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
  auto source = HeldFolder(from);
  if (!source) return Fail(source.error());
  auto target = HeldFolder(to);
  if (!target) return Fail(target.error());
  if (from.entry.empty() || to.entry.empty()) return Fail(RootItself());
  return confined::Rename(**source, from.entry, **target, to.entry, replace);
}

Result<> RemoveTreeAt(const ResolvedPath& at) {
  auto folder = HeldFolder(at);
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
  if (at.rel.empty()) return Fail(at.abs + ": not a regular file", ErrorCode::kInvalid);
  return (*folder)->ReadFile(at.rel, max_bytes);
}

Result<confined::Folder> OpenFolderAt(const ResolvedPath& at) {
  auto folder = HeldFolder(at);
  if (!folder) return Fail(folder.error());
  return (*folder)->OpenFolder(at.rel);
}

}  // namespace orv::agent::workspace
