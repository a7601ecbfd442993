/*
 * Writes, replaces and reads a server file named by a path below a root: the root folder is opened
 * first and the rest goes through that handle, with missing folders made for the two writes.
 */
#include "platform/core/confined.h"

#include "platform/core/confined_internal.h"

namespace orv::confined {

namespace {

// The folder that holds rel below root, made where missing, and rel's last element.
Result<std::pair<Folder, std::string>> MadeParent(const std::string& root, std::string_view rel, mode_t mode) {
  auto elements = Elements(rel);
  // The list must hold an element before back() takes the last one: "a/b/c.txt" gives the folders
  // "a/b" and the name "c.txt".
  if (!elements || elements->empty()) return Fail(Invalid("open", std::string(rel)));
  std::string name = std::move(elements->back());
  elements->pop_back();
  auto folder = MakeServerFolders(root, Joined(*elements), mode);
  if (!folder) return Fail(folder.error());
  return std::pair{std::move(*folder), std::move(name)};
}

}  // namespace

Result<Folder> MakeServerFolders(const std::string& root, std::string_view rel, mode_t mode) {
  auto top = Folder::OpenServerFolder(root, kCreateRoot, mode);
  if (!top) return top;
  return top->MakeFolders(rel, mode);
}

Result<> WriteServerFile(const std::string& root, std::string_view rel, std::string_view bytes, Open how,
                       mode_t mode) {
  // Folders made on the way get 0755; the caller's mode goes to the file alone.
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
  // The error is wrapped anew because the result here holds a string, not a Folder.
  if (!top) return Fail(top.error());
  return top->ReadFile(rel, max_bytes);
}

}  // namespace orv::confined
