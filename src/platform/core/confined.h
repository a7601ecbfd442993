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
// Errors name the path below the root as the caller gave it ("." for the root itself), never
// where the root lies on the machine: a root that cannot be opened is named as given.
//
//   auto root = confined::Folder::OpenServerFolder(cache, confined::kCreateRoot);
//   if (!root) return Fail(root.error());
//   auto folder = root->MakeFolders("wecom/downloads");
//   auto name = folder->WriteUnique("report.pdf", bytes);   // "report (1).pdf" when taken
#include <sys/stat.h>
#include <sys/types.h>

#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/confined_fence.h"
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
  const std::string& path() const { return path_; }  // for messages: below the root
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

// The path with every symbolic link followed, "." and ".." taken where the system would take
// them: the one answer to where a path lies on the machine. Elements that do not exist yet are
// kept as they are, so a file about to be written has a real path too; a ".." among them takes
// the element before it. A relative path is taken from the current folder. Fails on a link that
// leads nowhere or in a circle, on a path that holds a NUL byte (kInvalid), and with
// kUnavailable when the system could not look (descriptors, memory, the device): never is a
// failure to look answered as a name that does not exist.
Result<std::string> RealPath(const std::string& path);

// How a path below a descriptor is resolved. kAuto: the kernel's resolver where it has one,
// else the walk; kWalk: always the walk (the tests drive both).
enum class Resolver { kAuto, kWalk };

// When what is made below a folder lasts a crash: kEach, as each file and folder is made (a
// file synced before it takes its name, the folder that gains a name synced after); kOnce, in
// one go when the tree is synced (Folder::SyncTree), for a tree filled out of sight and moved
// into its place whole, where the order of its names within it does not matter.
enum class Syncs { kEach, kOnce };

class DeferredSyncs;

// A folder held open; everything below it is reached from its descriptor, so a folder moved
// or replaced after it was opened takes nothing written through it elsewhere.
class Folder {
 public:
  // A root that holds users' content, following links in its own path, every step below it
  // checked against the fence of the server's places: the root's own reach is that of the place
  // its path names, else the fence's ReachOf. kCreateRoot makes it and its missing parents with
  // `mode`, only where the fence names it a free place. Folders reached from it resolve paths
  // with `resolver` (below). No fence is refused (kInvalid): a root without one is opened by
  // OpenServerFolder.
  static Result<Folder> OpenRoot(const std::string& root, std::shared_ptr<const Fence> fence,
                                 RootMode how = kExistingRoot, mode_t mode = 0755,
                                 Resolver resolver = Resolver::kAuto);
  // One of the server's own folders (its settings, caches, stores, work folders) at a path the
  // server itself made, with no fence: never a path a client, a model or a peer named, nor one
  // the path rule answered (that comes held, ResolvedPath::folder). Otherwise as OpenRoot.
  static Result<Folder> OpenServerFolder(const std::string& root, RootMode how = kExistingRoot, mode_t mode = 0755,
                                         Resolver resolver = Resolver::kAuto);

  int fd() const { return fd_.get(); }
  // Root and the path below it: where the folder lies on the machine, for the server's own use.
  const std::string& path() const { return path_; }
  Reach reach() const { return reach_; }

  // Whether rel may be reached through the fence: every folder on the way may be entered, and
  // rel (or the folder where it would be made) lies in no sealed place. No fence: always.
  Result<> Check(std::string_view rel) const;

  // The folder rel below this one, which must exist.
  Result<Folder> OpenFolder(std::string_view rel) const;
  // The folder rel below this one, made with `mode` where missing (an existing one keeps its).
  // Each folder that gains one is synced, so the new names last a crash (in a tree of
  // Syncs::kOnce, by SyncTree).
  // Nothing is put at one of the kit's transient names (IsTransient) but by the two calls made
  // for it below: elsewhere such a name fails with ErrorCode::kInvalid, as a user's entry there
  // would be hidden and swept.
  Result<Folder> MakeFolders(std::string_view rel, mode_t mode = 0755) const;
  // The folder `name` in this one, where name is a transient one (StagingFolderName): filled
  // there and moved into its place whole. With Syncs::kOnce what is made in it skips its own
  // syncs, and SyncTree makes all of it last a crash in one go before it is moved.
  Result<Folder> MakeTransientFolder(std::string_view name, mode_t mode = 0755, Syncs syncs = Syncs::kEach) const;
  // Everything made below a folder from MakeTransientFolder(..., Syncs::kOnce) since it was
  // made, synced: a small tree file by file and folder by folder, a larger one with a single
  // sync of its file system, so that the count of syncs does not grow with the tree. What is
  // made below it afterwards is synced once more by the next call. Elsewhere nothing waits, as
  // everything was synced when it was made.
  Result<> SyncTree() const;
  // Moves rel to the transient name `aside` in this folder (a name taken fails with kConflict):
  // out of sight until it is removed, or swept at the next start.
  Result<> MoveAside(std::string_view rel, std::string_view aside) const;
  // Swaps rel and the transient name `staged` in this folder in one step, both there (one
  // missing fails with kNotFound and nothing moves): what was staged takes rel's place and the
  // entry it replaces goes out of sight under the transient name, to be removed, or swept at
  // the next start. At no moment is rel missing, whatever stops the server between the steps
  // of a replace.
  Result<> SwapWithStaged(std::string_view rel, std::string_view staged) const;
  // The folder rel made anew (the folders above it must exist), its parent synced: a name taken
  // fails with ErrorCode::kConflict.
  Result<Folder> CreateFolder(std::string_view rel, mode_t mode = 0755) const;

  // The file rel (its folders must exist); a new file gets `mode`.
  Result<File> OpenFile(std::string_view rel, Open how, mode_t mode = 0644) const;
  // The whole file in one call. A file it makes (Open::kNew, kKeep) is made as CreateFile makes
  // it; an existing one (kKeep, kExisting) is written in place and synced.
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
  // A new file named `name` in this folder, else the first free "stem (n).ext" (n from 1),
  // made as CreateFile makes it. Answers the name taken.
  Result<std::string> WriteUnique(std::string_view name, std::string_view bytes, mode_t mode = 0644) const;
  // The same a piece at a time: Commit takes the first free name (StagedFile::name()).
  Result<StagedFile> StageUnique(std::string_view name, mode_t mode = 0644) const;

  // Lookups (OpenForReading, ReadFile, Stat, OpenFolder) take a path through one of the kit's
  // transient names as missing: ErrorCode::kNotFound.
  // A regular file opened for reading (kNotFound when missing); a FIFO is not waited on.
  Result<Fd> OpenForReading(std::string_view rel) const;
  // A regular file's bytes; with max_bytes set, a longer file fails.
  Result<std::string> ReadFile(std::string_view rel, size_t max_bytes = 0) const;
  // Moves from to to, both below this folder; an existing entry at to is replaced with
  // Replace::kYes, and with kNo fails with ErrorCode::kConflict and stays. The folders changed
  // are synced.
  Result<> Rename(std::string_view from, std::string_view to, Replace replace) const;
  // Removes the file rel (or an empty folder with folder set); a missing one is no error.
  Result<> Remove(std::string_view rel, bool folder = false) const;
  // Removes rel whatever it is: a file, a link (itself, never what it leads to) or a folder with
  // everything below it, each step from a folder held open. Any depth, with a bounded number of
  // folders held open at once. A missing one is no error.
  Result<> RemoveTree(std::string_view rel) const;
  // What rel is, a link at its place described rather than followed ("" for this folder).
  Result<struct stat> Stat(std::string_view rel) const;
  // The entries of this folder, in the order the file system gives them; the kit's transient
  // names (IsTransient) left out.
  Result<std::vector<Entry>> List() const;
  // Sets the mode of the folder itself.
  Result<> SetMode(mode_t mode) const;

  // The instant on the file system's own clock (and at its granularity) from which the entries
  // changed from now on are stamped: whatever was last changed before it is older.
  Result<struct timespec> Stamp() const;
  // Removes the kit's transient entries below this folder (at any depth with deep set, else in
  // it only) that were last changed before `before`: what a crash left of staged files,
  // installs and removals. Links are not followed; a transient folder goes with everything in
  // it. stop, asked between folders, ends the walk early. With deep set, the folders named in
  // `shallow` (paths below this one) are swept of their own entries only, not walked: a folder
  // whose entries are only ever moved in and out whole, where a crash leaves nothing deeper.
  struct Swept {
    size_t entries = 0;
    uint64_t bytes = 0;  // of the files among them, and in the folders among them
  };
  Result<Swept> SweepTransients(const struct timespec& before, bool deep, const std::function<bool()>& stop = {},
                                const std::vector<std::string>& shallow = {}) const;
  // Removes every entry of this folder last changed before `before`, whatever its name: a
  // folder of the server's whose entries are all transient (its private temporaries). An
  // entry made since is a new one and stays, with everything in it.
  Result<Swept> SweepEntries(const struct timespec& before, const std::function<bool()>& stop = {}) const;

 private:
  friend class StagedFile;
  friend Result<> Rename(const Folder&, std::string_view, const Folder&, std::string_view, Replace);
  // The bodies of MakeFolders, OpenFile and Rename, which take any name.
  Result<Folder> MakeFoldersNamed(std::string_view rel, mode_t mode) const;
  Result<File> OpenFileNamed(std::string_view rel, Open how, mode_t mode) const;
  static Result<> Move(const Folder& from_folder, std::string_view from, const Folder& to_folder, std::string_view to,
                       Replace replace);
  // The body of Move and SwapWithStaged: renameat2 with the flags, both folders synced.
  static Result<> RenameWith(const Folder& from_folder, std::string_view from, const Folder& to_folder,
                             std::string_view to, unsigned flags);
  Folder(Fd fd, std::string path, Resolver resolver, std::shared_ptr<const Fence> fence = nullptr,
         Reach reach = Reach::kFree, std::string below_root = "")
      : fd_(std::move(fd)), path_(std::move(path)), below_root_(std::move(below_root)), resolver_(resolver),
        fence_(std::move(fence)), reach_(reach) {}
  std::string PathOf(std::string_view rel) const;
  // rel below the root, as the caller named it ("" for the root)...
  std::string BelowRoot(std::string_view rel) const;
  // ...and as errors name it ("." for the root).
  std::string NameOf(std::string_view rel) const;
  // The folder that holds rel, and rel's last element.
  Result<std::pair<Folder, std::string>> ParentOf(std::string_view rel) const;
  // A folder below this one with the reach its fence gives it.
  Folder Below(Fd fd, std::string_view rel, Reach reach) const;
  // Opens elements below this folder (every step checked against the fence); reach receives
  // that of the folder opened, or of the folder holding the file opened.
  int Resolve(const std::vector<std::string>& elements, int flags, Reach& reach) const;
  // A refusal unless this folder's content may be changed (or, with read set, read).
  Result<> Allows(std::string_view rel, bool read) const;
  // A refusal when the entry name in this folder is a sealed place or holds one.
  Result<> Movable(const std::string& name, std::string_view rel) const;

  // Whether what is made here waits for SyncTree (and counts toward it): then the sync is not
  // made now.
  bool Deferred() const;

  Fd fd_;
  std::string path_;
  std::string below_root_;
  Resolver resolver_ = Resolver::kAuto;
  std::shared_ptr<const Fence> fence_;
  Reach reach_ = Reach::kFree;
  // Shared by every folder reached from a tree made with Syncs::kOnce; null elsewhere.
  std::shared_ptr<DeferredSyncs> deferred_;
};

// New content for a file, written to a temporary file beside it and put in its place whole by
// Commit (synced first, the folder synced after; in a tree of Syncs::kOnce, both by SyncTree),
// so that a reader, a crash or a full disk never meets a half-written file. Dropped without Commit (or when Commit fails), the temporary
// goes and what was at the place stays as it was.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  Result<> Write(std::string_view bytes) { return file_.Write(bytes); }
  int fd() const { return file_.fd(); }
  // Puts the content in place: over what is there with Replace::kYes; with kNo a name taken
  // meanwhile fails with ErrorCode::kConflict and stays (from StageUnique: the next free name is
  // taken).
  Result<> Commit();
  // The name in its folder: after Commit, the one taken.
  const std::string& name() const { return name_; }

 private:
  friend class Folder;
  // How Commit puts the file in place.
  enum class Placing { kReplace, kNew, kFirstFree };
  StagedFile(Folder folder, std::string name, std::string temp, File file, Placing placing);
  // The rename of the temporary file to its name (or, for kFirstFree, the first free one).
  Result<> PutInPlace();

  Folder folder_;
  std::string name_;
  std::string temp_;
  File file_;
  Placing placing_;
  bool done_ = false;
};

// The kit's transient names: a staged file's temporary (".name.tmp-<16 hex>", or ".tmp-<16 hex>"
// beside a long name), a folder moved aside while a tree is removed (".removing-<16 hex>") and a
// folder staged whole (".install-<uuid>", StagingFolderName). The hex digits are random ones
// followed by their check, a keyed hash that only the holder of the key computes: a name of
// that shape without it (a user's ".draft.tmp-0123456789abcdef", or one copied from a name the
// kit made) is an ordinary name. They hold nothing acknowledged: never listed, looked up or
// taken as content, and swept at start (Folder::SweepTransients).
bool IsTransient(std::string_view name);
// The key of the checks (its first 16 bytes), derived from a secret of the install that
// outlives the process, so that a start knows what the one before it staged; until it is set,
// a key of this process's own.
void SetTransientKey(std::string_view key);
// A fresh name for a folder filled beside its place and moved into it whole.
std::string StagingFolderName();
// A fresh name for the staged temporary of the file `name` beside it.
std::string TemporaryNameFor(std::string_view name);
// A fresh name for a folder moved aside while it is removed.
std::string RemovingName();

// Shortcuts from the path of one of the server's own folders (OpenServerFolder).
Result<Folder> MakeServerFolders(const std::string& root, std::string_view rel, mode_t mode = 0755);
// The folders of rel made (root included) and the file written whole.
Result<> WriteServerFile(const std::string& root, std::string_view rel, std::string_view bytes, Open how,
                         mode_t mode = 0644);
// The same through ReplaceFile: key and token files (mode 0600 in folders of 0700).
Result<> ReplaceServerFile(const std::string& root, std::string_view rel, std::string_view bytes, mode_t mode = 0644,
                           mode_t folder_mode = 0755);
Result<std::string> ReadServerFile(const std::string& root, std::string_view rel, size_t max_bytes = 0);

// The rest of the file open at `file`, read whole; with max_bytes set, a longer file fails once
// more than that has been read. path names the file in messages.
Result<std::string> ReadAll(const Fd& file, const std::string& path, size_t max_bytes = 0);

// How many syncs the kit has asked of the file systems since the process started (of a file, of a
// folder or of a whole file system): for tests and benches, which count what an operation costs.
uint64_t SyncsSoFar();

// What a failure of the kit says without the path it names: "open /a/b: cause" gives "cause".
std::string CauseOf(const Error& e);

// The n-th repeat of a name, as CreateUnique numbers them: "name" for 0, then "stem (1).ext",
// "stem (2).ext", ...
std::string Numbered(std::string_view name, int n);
// Moves from (below from_folder) to to (below to_folder); both on one file system.
Result<> Rename(const Folder& from_folder, std::string_view from, const Folder& to_folder, std::string_view to,
                Replace replace);

}  // namespace orv::confined
