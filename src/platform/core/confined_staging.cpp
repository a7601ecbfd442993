/*
 * Puts whole files in place by writing them under a temporary name and then renaming them. Staging
 * checks the wanted name and opens the temporary file in the same folder; the caller writes
 * through the StagedFile, and Commit syncs, closes and renames. Until the rename, the wanted name
 * keeps what it had. A stage dropped without Commit removes its temporary file in the destructor.
 */
#include "platform/core/confined.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/confined_internal.h"

namespace orv::confined {

namespace {

// A failed stage passes its error on; a failed write returns before Commit, and the destructor of
// staged then removes the temporary file.
Result<> WriteStaged(Result<StagedFile> staged, std::string_view bytes) {
  if (!staged) return Fail(staged.error());
  if (auto written = staged->Write(bytes); !written) return written;
  return staged->Commit();
}

}  // namespace

// "name", then "stem (1).ext", "stem (2).ext", ... The extension runs from the last dot, so
// ".env" is all extension and its first repeat " (1).env".
std::string Numbered(std::string_view name, int n) {
  // Zero stands for the name unchanged, so callers can count from 0: "a.tar.gz" gives "a.tar.gz",
  // then "a.tar (1).gz".
  if (n == 0) return std::string(name);
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

Result<StagedFile> Folder::StageFile(std::string_view rel, Replace replace, mode_t mode, Permissions existing) const {
  auto parent = ParentOf(rel);
  if (!parent) return Fail(parent.error());
  Folder& folder = parent->first;
  const std::string& name = parent->second;
  // SweepTransients removes old entries with such names, so a lasting file may not take one.
  if (IsTransient(name)) return Fail(KeptName(NameOf(rel)));
  if (auto movable = folder.Movable(name, rel); !movable) return Fail(movable.error());
  struct stat st {};
  // Links are not followed, so a link to a folder is seen as a link and gets past the EISDIR
  // check.
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // This refuses early, before anything is written; a file that appears later is caught by the
    // no-replace rename in PutInPlace.
    if (replace == Replace::kNo) return Fail(Failure("create", NameOf(rel), EEXIST));
    if (S_ISDIR(st.st_mode)) return Fail(Failure("write", NameOf(rel), EISDIR));
    // A link is replaced as itself, nothing written where it leads.
    // The old file's permissions; set-id bits go, as a write into the file would clear them.
    if (S_ISREG(st.st_mode) && existing == Permissions::kKept) mode = st.st_mode & 0777;
    else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return Fail(NameOf(rel) + ": not a regular file", ErrorCode::kInvalid);
  } else if (errno != ENOENT) {
    return Fail(Failure("stat", NameOf(rel), errno));
  }
  const std::string temp = TemporaryNameFor(name);
  auto file = folder.OpenFileNamed(temp, Open::kNew, mode);
  if (!file) return Fail(file.error());
  const auto placing = replace == Replace::kYes ? StagedFile::Placing::kReplace : StagedFile::Placing::kNew;
  // The stage takes over the open folder, so Commit renames through that descriptor rather than
  // looking the path up again.
  return StagedFile(std::move(folder), name, temp, std::move(*file), placing);
}

Result<StagedFile> Folder::StageUnique(std::string_view name, mode_t mode) const {
  if (!IsPlainName(name)) return Fail(Invalid("open", NameOf(name)));
  if (IsTransient(name)) return Fail(KeptName(NameOf(name)));
  // The stage owns its folder and this method is const, so it opens a handle of its own to give
  // away.
  auto folder = OpenFolder("");
  if (!folder) return Fail(folder.error());
  const std::string temp = TemporaryNameFor(std::string(name));
  auto file = folder->OpenFileNamed(temp, Open::kNew, mode);
  if (!file) return Fail(file.error());
  return StagedFile(std::move(*folder), std::string(name), temp, std::move(*file), StagedFile::Placing::kFirstFree);
}

Result<> Folder::ReplaceFile(std::string_view rel, std::string_view bytes, mode_t mode, Permissions existing) const {
  return WriteStaged(StageFile(rel, Replace::kYes, mode, existing), bytes);
}

Result<> Folder::CreateFile(std::string_view rel, std::string_view bytes, mode_t mode) const {
  return WriteStaged(StageFile(rel, Replace::kNo, mode), bytes);
}

StagedFile::StagedFile(Folder folder, std::string name, std::string temp, File file, Placing placing)
    : folder_(std::move(folder)), name_(std::move(name)), temp_(std::move(temp)), file_(std::move(file)),
      placing_(placing) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::move(other.folder_)), name_(std::move(other.name_)), temp_(std::move(other.temp_)),
      file_(std::move(other.file_)), placing_(other.placing_), done_(other.done_) {
  // Only one of the two may remove the temporary file; the source's destructor now does nothing.
  other.done_ = true;
}

StagedFile::~StagedFile() {
  if (done_) return;
  (void)file_.Close();
  ::unlinkat(folder_.fd(), temp_.c_str(), 0);
}

Result<> StagedFile::Commit() {
  if (done_) return Fail(folder_.NameOf(name_) + ": written already", ErrorCode::kInvalid);
  // Set before any step can fail, so a failed Commit cannot be repeated. The destructor then skips
  // its cleanup, which is why the failure path below unlinks the temporary file itself.
  done_ = true;
  // In a tree synced as a whole, the file and its name wait for that.
  const bool deferred = folder_.Deferred();
  // The content is synced before the rename; otherwise a crash could leave the wanted name on a
  // file whose data never reached the disk.
  Result<> result = deferred ? Ok() : file_.Sync();
  // Close runs even after a failed sync, but its error counts only when nothing failed earlier.
  if (auto closed = file_.Close(); result && !closed) result = closed;
  if (result) result = PutInPlace();
  if (!result) {
    ::unlinkat(folder_.fd(), temp_.c_str(), 0);
    return result;
  }
  if (deferred) {
    folder_.deferred_->Made();
    return Ok();
  }
  // The new name lasts a crash once the folder that holds it is synced.
  SyncChangedFolder(folder_.fd(), folder_.path() + "/" + name_);
  return Ok();
}

Result<> StagedFile::PutInPlace() {
  const int dir = folder_.fd();
  if (placing_ == Placing::kReplace) {
    if (::renameat2(dir, temp_.c_str(), dir, name_.c_str(), 0) == 0) return Ok();
    return Fail(Failure("write", folder_.NameOf(name_), errno));
  }
  // kFirstFree tries the plain name and then (1) to (9999); kNew tries the plain name alone.
  const int tries = placing_ == Placing::kFirstFree ? 10000 : 1;
  for (int n = 0; n < tries; ++n) {
    const std::string candidate = Numbered(name_, n);
    // RENAME_NOREPLACE checks and renames in one step, so two writers cannot both take a free
    // name.
    if (::renameat2(dir, temp_.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      // Commit's folder sync and WriteUnique read the name afterwards and need the one really
      // taken.
      name_ = candidate;
      return Ok();
    }
    if (errno != EEXIST) return Fail(Failure("create", folder_.NameOf(candidate), errno));
  }
  if (placing_ == Placing::kNew) return Fail(Failure("create", folder_.NameOf(name_), EEXIST));
  return Fail("no free file name for " + folder_.NameOf(name_), ErrorCode::kConflict);
}

Result<std::string> Folder::WriteUnique(std::string_view name, std::string_view bytes, mode_t mode) const {
  auto staged = StageUnique(name, mode);
  if (!staged) return Fail(staged.error());
  if (auto written = staged->Write(bytes); !written) return Fail(written.error());
  if (auto committed = staged->Commit(); !committed) return Fail(committed.error());
  // Read after Commit, since the number, if any, is settled there.
  return staged->name();
}

}  // namespace orv::confined
