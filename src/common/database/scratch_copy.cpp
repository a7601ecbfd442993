#include "common/database/scratch_copy.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace orv::database {

namespace fs = std::filesystem;

namespace {

std::string FolderOf(const std::string& file) {
  const fs::path parent = fs::path(file).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Copies from to `to` when from exists; the copy is made exclusively and keeps from's mode.
Result<> CopyIfPresent(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) return Ok();
  if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec)
    return Fail(fmt::format("copy {} aside: {}", from, ec ? ec.message() : "not copied"));
  // The trial writes to the copy whatever the mode of the file it came from.
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return Ok();
}

}  // namespace

Result<ScratchCopy> ScratchCopy::Make(const std::string& file) {
  // Beside the database, so the copy lands on its file system (and may share its blocks).
  std::string pattern = FolderOf(file) + "/.sqlite-trial-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return Fail(fmt::format("make a folder beside {} for a trial copy: {}", file, std::strerror(errno)));
  ScratchCopy copy(pattern, pattern + "/" + fs::path(file).filename().string());
  for (const char* suffix : {"", "-wal", "-journal"}) {
    if (auto copied = CopyIfPresent(file + suffix, copy.file_ + suffix); !copied) return Fail(copied.error());
  }
  return copy;
}

ScratchCopy::ScratchCopy(ScratchCopy&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
  other.folder_.clear();
}

ScratchCopy::~ScratchCopy() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

}  // namespace orv::database
