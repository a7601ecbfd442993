/*
 * Replaces one small file by opening its parent folder first, "." if the path names none, and then
 * swapping the file in by its bare name.
 */
#include "desktop/files.h"

#include <filesystem>

#include "platform/core/confined.h"

namespace orv::desktop {

Result<> WriteOwnFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::filesystem::path file(path);
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
  auto parent = confined::Folder::OpenServerFolder(folder, confined::kCreateRoot);
  if (!parent) return Fail(parent.error());
  return parent->ReplaceFile(file.filename().string(), bytes, static_cast<mode_t>(mode));
}

}  // namespace orv::desktop
