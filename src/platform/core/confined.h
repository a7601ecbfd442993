#pragma once
// Folders and files beneath a root that the caller names: the one way the server creates and
// writes users' content (workspaces, memory, downloads, exports, skills, LAN transfers, token
// files). The root's own path is the caller's and is followed as it is; below it no element may
// be a symbolic link. The kernel refuses links while it resolves where it can (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); on kernels without it the path is walked one element
// at a time with O_NOFOLLOW. A link placed, or swapped in, anywhere below the root therefore
// never leads a write elsewhere: the call fails with ErrorCode::kForbidden.
//
// Paths below a folder are relative, "/" between elements; "", "." and empty elements are
// skipped; "..", a leading "/" and a NUL byte anywhere are refused (kInvalid). New folders and files get their mode
// on the descriptor, so the umask does not narrow it; existing ones keep theirs.
//
//   auto root = confined::Folder::OpenRoot(workspace, confined::kCreateRoot);
//   if (!root) return Fail(root.error());
//   auto folder = root->MakeFolders("wecom/downloads");
//   auto name = folder->WriteUnique("report.pdf", bytes);   // "report (1).pdf" when taken
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace orv::confined {

// A file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  // Closes now and says whether the close itself failed (a write that the file system
  // refuses late shows there).
  Result<> Close();

 private:
  int fd_ = -1;
};

// How a file is opened for writing.
enum class Open {
  kNew,      // created; a name that exists fails with ErrorCode::kConflict
  kReplace,  // created, or the existing file emptied: the server's own working files only;
             // content that is kept is replaced through Folder::ReplaceFile
  kKeep,     // created, or the existing file opened with its content (at its start)
  kExisting, // the existing file with its content (at its start); kNotFound when missing
};

// A file opened for writing beneath a folder.
class File {
 public:
  File(Fd fd, std::string path, bool created) : fd_(std::move(fd)), path_(std::move(path)), created_(created) {}
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }  // for messages
  bool created() const { return created_; }          // made by this open
  // Every byte, retried over short writes and interruptions.
  Result<> Write(std::string_view bytes);
  Result<> Sync();
  Result<> Close() { return fd_.Close(); }

 private:
  Fd fd_;
  std::string path_;
  bool created_ = false;
};

// Whether a rename may replace what is at its target.
enum class Replace { kYes, kNo };  // kNo: an existing target fails with ErrorCode::kConflict

// The permissions of a file whose content is replaced: the caller's (key and token files, which
// stay 0600 whatever they were) or, for users' content, those the old file had (an executable
// script stays executable).
enum class Permissions { kSet, kKept };

class StagedFile;

// One entry of a folder, as it is (a link is described, not followed).
struct Entry {
  std::string name;
  struct stat st {};
};

// How a root is opened.
enum RootMode { kExistingRoot, kCreateRoot };

// How a path below a descriptor is resolved. kAuto: the kernel's resolver where it has one,
// else the walk; kWalk: always the walk (the tests drive both).
enum class Resolver { kAuto, kWalk };

// A folder held open; everything below it is reached from its descriptor, so a folder moved
// or replaced after it was opened takes nothing written through it elsewhere.
class Folder {
 public:
  // The root itself, following links in its own path. kCreateRoot makes it and its missing
  // parents with `mode`. Folders reached from it resolve paths with `resolver` (below).
  static Result<Folder> OpenRoot(const std::string& root, RootMode how = kExistingRoot, mode_t mode = 0755,
                                 Resolver resolver = Resolver::kAuto);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }  // root and the path below it, for messages

  // The folder rel below this one, which must exist.
  Result<Folder> OpenFolder(std::string_view rel) const;
  // The folder rel below this one, made with `mode` where missing (an existing one keeps its).
  Result<Folder> MakeFolders(std::string_view rel, mode_t mode = 0755) const;
  // The folder rel made anew (the folders above it must exist): a name taken fails with
  // ErrorCode::kConflict.
  Result<Folder> CreateFolder(std::string_view rel, mode_t mode = 0755) const;

  // The file rel (its folders must exist); a new file gets `mode`.
  Result<File> OpenFile(std::string_view rel, Open how, mode_t mode = 0644) const;
  // The whole file in one call.
  Result<> WriteFile(std::string_view rel, std::string_view bytes, Open how, mode_t mode = 0644) const;
  // Written to a new file beside it and renamed over it (StagedFile), so a reader sees the old
  // file or the new one whole and a failure leaves the old one. The file gets `mode`, or with
  // Permissions::kKept an existing one keeps its own; a link at rel's own place is replaced as
  // itself; a folder or anything else that is not a regular file is refused (ErrorCode::kInvalid).
  Result<> ReplaceFile(std::string_view rel, std::string_view bytes, mode_t mode = 0644,
                       Permissions existing = Permissions::kSet) const;
  // The same for a file that must be new: one exclusive creation, whole or not at all; a name
  // taken, before or meanwhile, fails with ErrorCode::kConflict.
  Result<> CreateFile(std::string_view rel, std::string_view bytes, mode_t mode = 0644) const;
  // The content of rel written through a StagedFile: ReplaceFile and CreateFile a piece at a
  // time (Replace::kYes replaces, kNo creates).
  Result<StagedFile> StageFile(std::string_view rel, Replace replace, mode_t mode = 0644,
                               Permissions existing = Permissions::kSet) const;
  // A new file named `name` in this folder, else the first free "stem (n).ext" (n from 1).
  // Answers the name taken.
  Result<std::string> WriteUnique(std::string_view name, std::string_view bytes, mode_t mode = 0644) const;
  // The same as an open file; `taken` receives the name.
  Result<File> CreateUnique(std::string_view name, std::string& taken, mode_t mode = 0644) const;

  // A regular file opened for reading (kNotFound when missing); a FIFO is not waited on.
  Result<Fd> OpenForReading(std::string_view rel) const;
  // A regular file's bytes; with max_bytes set, a longer file fails.
  Result<std::string> ReadFile(std::string_view rel, size_t max_bytes = 0) const;
  // Moves from to to, both below this folder; an existing file at to is replaced unless
  // replace is kNo.
  Result<> Rename(std::string_view from, std::string_view to, Replace replace = Replace::kYes) const;
  // Removes the file rel (or an empty folder with folder set); a missing one is no error.
  Result<> Remove(std::string_view rel, bool folder = false) const;
  // Removes rel whatever it is: a file, a link (itself, never what it leads to) or a folder with
  // everything below it, each step from a folder held open. Any depth, with a bounded number of
  // folders held open at once. A missing one is no error.
  Result<> RemoveTree(std::string_view rel) const;
  // What rel is, a link at its place described rather than followed ("" for this folder).
  Result<struct stat> Stat(std::string_view rel) const;
  // The entries of this folder, in the order the file system gives them.
  Result<std::vector<Entry>> List() const;
  // Sets the mode of the folder itself.
  Result<> SetMode(mode_t mode) const;

 private:
  friend class StagedFile;
  friend Result<> Rename(const Folder&, std::string_view, const Folder&, std::string_view, Replace);
  Folder(Fd fd, std::string path, Resolver resolver)
      : fd_(std::move(fd)), path_(std::move(path)), resolver_(resolver) {}
  std::string PathOf(std::string_view rel) const;
  // The folder that holds rel, and rel's last element.
  Result<std::pair<Folder, std::string>> ParentOf(std::string_view rel) const;

  Fd fd_;
  std::string path_;
  Resolver resolver_ = Resolver::kAuto;
};

// New content for a file, written to a temporary file beside it and put in its place whole by
// Commit (synced first, the folder synced after), so that a reader, a crash or a full disk
// never meets a half-written file. Dropped without Commit (or when Commit fails), the temporary
// goes and what was at the place stays as it was.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  Result<> Write(std::string_view bytes) { return file_.Write(bytes); }
  int fd() const { return file_.fd(); }
  // Puts the content in place: over what is there with Replace::kYes; with kNo a name taken
  // meanwhile fails with ErrorCode::kConflict and stays.
  Result<> Commit();

 private:
  friend class Folder;
  StagedFile(Folder folder, std::string name, std::string temp, File file, Replace replace);

  Folder folder_;
  std::string name_;
  std::string temp_;
  File file_;
  Replace replace_;
  bool done_ = false;
};

// Shortcuts from a root's path.
Result<Folder> MakeFolders(const std::string& root, std::string_view rel, mode_t mode = 0755);
// The folders of rel made (root included) and the file written whole.
Result<> WriteFile(const std::string& root, std::string_view rel, std::string_view bytes, Open how,
                   mode_t mode = 0644);
// The same through ReplaceFile: key and token files (mode 0600 in folders of 0700).
Result<> ReplaceFile(const std::string& root, std::string_view rel, std::string_view bytes, mode_t mode = 0644,
                     mode_t folder_mode = 0755);
Result<std::string> ReadFile(const std::string& root, std::string_view rel, size_t max_bytes = 0);

// The rest of the file open at `file`, read whole; with max_bytes set, a longer file fails once
// more than that has been read. path names the file in messages.
Result<std::string> ReadAll(const Fd& file, const std::string& path, size_t max_bytes = 0);

// What a failure of the kit says without the path it names: "open /a/b: cause" gives "cause".
std::string CauseOf(const Error& e);

// The n-th repeat of a name, as CreateUnique numbers them: "name" for 0, then "stem (1).ext",
// "stem (2).ext", ...
std::string Numbered(std::string_view name, int n);
// Moves from (below from_folder) to to (below to_folder); both on one file system.
Result<> Rename(const Folder& from_folder, std::string_view from, const Folder& to_folder, std::string_view to,
                Replace replace = Replace::kYes);

}  // namespace orv::confined
