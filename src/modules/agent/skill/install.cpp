// Installing and removing skills: archives unpacked into a temporary folder inside the skills
// folder, then swapped in for the old version in one move.
#include "modules/agent/skill/install.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/response/response.h"
#include "config/paths.h"
#include "modules/agent/skill/skill.h"
#include "platform/core/confined.h"
#include "platform/core/files.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"

namespace orv::agent::skill {

namespace {

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return s;
}

std::string_view FirstElement(std::string_view path) { return path.substr(0, path.find_first_of("/\\")); }

// The file name's last element without its extension (from its last dot).
std::string BaseWithoutExtension(std::string_view file_name) {
  const size_t slash = file_name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

// Transient folders of the library, removed with everything in them when the install or delete
// that named them ends, whichever way.
class TransientFolders {
 public:
  static Result<std::unique_ptr<TransientFolders>> Open(confined::RootMode how) {
    auto library = confined::Folder::OpenServerFolder(RootDir(), how);
    if (!library) return Fail(library.error());
    return std::unique_ptr<TransientFolders>(new TransientFolders(std::move(*library)));
  }
  ~TransientFolders() {
    if (auto cleared = Clear(); !cleared) log::Printf("[Skill] 清理临时目录失败: {}", cleared.error().message);
  }
  TransientFolders(const TransientFolders&) = delete;
  TransientFolders& operator=(const TransientFolders&) = delete;

  const confined::Folder& library() const { return library_; }
  // A fresh name, removed at the end whether anything was put there or not: one of the kit's
  // transient names, so that no skill holds it, no listing shows it and the start sweeps what
  // a crash left of it (an install's staging folder, the version it replaces, a removed skill
  // on its way out).
  std::string Reserve() {
    names_.push_back(confined::StagingFolderName());
    return names_.back();
  }
  // Removes every folder named so far (a missing one is no error); the first failure is
  // answered, the others are tried all the same.
  Result<> Clear() {
    Result<> first = Ok();
    for (const std::string& name : names_)
      if (auto removed = library_.RemoveTree(name); !removed && first) first = removed;
    names_.clear();
    return first;
  }

 private:
  explicit TransientFolders(confined::Folder library) : library_(std::move(library)) {}
  confined::Folder library_;
  std::vector<std::string> names_;
};

// A fresh staging folder inside the skills folder; what is unpacked goes beneath it through the
// confined file kit.
struct StagingFolder {
  std::unique_ptr<TransientFolders> transients;
  std::string name;
  confined::Folder folder;

  static Result<StagingFolder> Make() {
    auto transients = TransientFolders::Open(confined::kCreateRoot);
    if (!transients) return Fail(transients.error());
    std::string name = (*transients)->Reserve();
    // Synced once, whole, right before it is moved into place (Publish): two syncs for each
    // file and folder made an archive of many small files cost seconds.
    auto folder = (*transients)->library().MakeTransientFolder(name, 0755, confined::Syncs::kOnce);
    if (!folder) return Fail(folder.error());
    return StagingFolder{std::move(*transients), std::move(name), std::move(*folder)};
  }
  const std::string& path() const { return folder.path(); }
};

Error FrontmatterTooLong() {
  return response::BadRequest(fmt::format("SKILL.md 的 front matter 超过 {} KB", kMaxFrontmatterBytes / 1024));
}

// A SKILL.md whose front matter does not close within the head that listings read is refused:
// they would show the skill without its name and description.
Result<> CheckFrontmatter(std::string_view head, bool whole) {
  if (FrontmatterOfHead(head.substr(0, kMaxFrontmatterBytes), whole).too_long) return Fail(FrontmatterTooLong());
  return Ok();
}

// Moves the staged folder into place under the folder's lock; the version it replaces goes to
// a transient name and is removed with the staging folder's leftovers. The staged tree is on
// the disk whole before the move, and the move before the answer: a crash after the answer
// finds the new version, one before the move the old.
Result<std::string> Publish(const ::orv::contract::ModuleContext& ctx, StagingFolder& staged, const std::string& folder) {
  if (auto synced = staged.folder.SyncTree(); !synced) return Fail(synced.error());
  auto hold = ctx.Service<FolderLocks>().Lock(folder);
  const std::string aside = staged.transients->Reserve();
  if (auto committed = CommitSkillDirectory(staged.transients->library(), staged.name, folder, aside); !committed)
    return Fail(committed.error());
  return folder;
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Result<Archive> OpenArchive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return Fail(response::BadRequest(std::string(kNotAZip)));
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (za == nullptr) {
    zip_source_free(source);
    return Fail(response::BadRequest(std::string(kNotAZip)));
  }
  return Archive(za);
}

std::vector<std::string> EntryNames(zip_t* za, zip_int64_t count) {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    names.emplace_back(name ? name : "");
  }
  return names;
}

Error TooLarge() { return response::BadRequest(std::string(kArchiveTooLarge)); }

// The file type an entry's Unix mode states (S_IFLNK, S_IFDIR, ...); 0 when it states none.
mode_t UnixType(zip_t* za, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) != 0) return 0;
  if (system != ZIP_OPSYS_UNIX) return 0;
  return static_cast<mode_t>(attributes >> 16) & S_IFMT;
}

// Unpacks every entry that stays inside the staging folder, counting the bytes written.
class Unpacker {
 public:
  Unpacker(zip_t* za, const StagingFolder& staged, const std::string& folder, const ArchiveLimits& limits)
      : za_(za), base_(staged.path()), staged_(staged.folder), folder_(folder), limits_(limits) {}

  // An entry that the file system cannot take as named (a name too long, a file where one of
  // its folders should be) is the archive's fault.
  Result<> Entry(zip_uint64_t index, const std::string& raw_name) {
    auto unpacked = Unpack(index, raw_name);
    if (!unpacked && unpacked.error().Is(ErrorCode::kInvalid) && !unpacked.error().IsHTTP())
      return Fail(response::BadRequest("压缩包条目无法解压 " + str::ToValidUTF8(raw_name) + ": " +
                                        confined::CauseOf(unpacked.error())));
    return unpacked;
  }

 private:
  Result<> Unpack(zip_uint64_t index, const std::string& raw_name) {
    auto rel = RelativePath(raw_name);
    // Links, devices, pipes and sockets are never made.
    const mode_t type = UnixType(za_, index);
    if (!rel || (type != 0 && type != S_IFREG && type != S_IFDIR)) return Ok();
    const std::string target = paths::Join(base_, *rel);
    if (target == base_ || !files::IsWithin(target, base_)) return Ok();
    const bool is_folder = type == S_IFDIR || raw_name.ends_with('/') || raw_name.ends_with('\\');
    const std::string below = target.substr(base_.size() + 1);
    if (is_folder) {
      // The archive's own entry of its top folder would make a folder of the same name inside.
      if (*rel == folder_) return Ok();
      auto made = staged_.MakeFolders(below);
      return made ? Ok() : Fail(made.error());
    }
    const size_t slash = below.rfind('/');
    auto parent = staged_.MakeFolders(slash == std::string::npos ? "" : below.substr(0, slash));
    if (!parent) return Fail(parent.error());
    return WriteFile(index, *rel, *parent, below.substr(slash == std::string::npos ? 0 : slash + 1));
  }

  // The entry's path inside the skill folder, or nullopt for an entry that is skipped.
  std::optional<std::string> RelativePath(std::string_view raw_name) const {
    std::string rel(TrimSlashes(raw_name));
    if (rel.empty() || rel.find("..") != std::string::npos) return std::nullopt;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (auto slash = rel.find('/'); slash != std::string::npos && Normalize(rel.substr(0, slash)) == folder_)
      rel.erase(0, slash + 1);
    if (rel.empty() || rel.front() == '/') return std::nullopt;  // absolute once the top folder is gone
    return rel;
  }

  Result<> WriteFile(zip_uint64_t index, const std::string& rel, const confined::Folder& parent,
                     const std::string& name) {
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za_, index, 0));
    if (!in) return Fail("读取压缩包条目失败 " + rel + ": " + zip_strerror(za_));
    auto file = parent.StageFile(name, confined::Replace::kYes, 0644);
    if (!file) return Fail(file.error());
    if (auto copied = Copy(in.get(), *file, rel); !copied) return copied;
    return file->Commit();
  }

  Result<> Copy(zip_file_t* in, confined::StagedFile& out, const std::string& rel) {
    char buf[64 * 1024];
    while (true) {
      const zip_int64_t n = zip_fread(in, buf, sizeof buf);
      if (n < 0) return Fail("读取压缩包条目失败 " + rel + ": " + zip_file_strerror(in));
      if (n == 0) return Ok();
      written_ += static_cast<uint64_t>(n);
      if (written_ > limits_.unpacked_bytes) return Fail(TooLarge());
      if (auto w = out.Write(std::string_view(buf, static_cast<size_t>(n))); !w) return w;
    }
  }

  zip_t* za_;
  const std::string& base_;
  const confined::Folder& staged_;
  const std::string& folder_;
  const ArchiveLimits& limits_;
  uint64_t written_ = 0;
};

// Refuses an archive whose entry count or stated unpacked size is already past the caps, before
// anything is written; the bytes actually written are counted again while unpacking.
Result<> CheckStatedSize(zip_t* za, zip_int64_t count, const ArchiveLimits& limits) {
  if (static_cast<uint64_t>(count) > limits.entries) return Fail(TooLarge());
  uint64_t stated = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) stated += st.size;
    if (stated > limits.unpacked_bytes) return Fail(TooLarge());
  }
  return Ok();
}

}  // namespace

std::string ZipRoot(const std::vector<std::string>& entry_names) {
  std::optional<std::string_view> root;
  bool same = true;
  for (const std::string& name : entry_names) {
    const std::string_view trimmed = TrimSlashes(name);
    if (trimmed.empty()) continue;
    const std::string_view first = FirstElement(trimmed);
    if (first == "SKILL.md") return "";
    if (!root) root = first;
    else if (*root != first) same = false;
  }
  return root && same ? std::string(*root) : "";
}

Result<> CommitSkillDirectory(const confined::Folder& library, const std::string& source, const std::string& target,
                              const std::string& aside) {
  // Left by an older version of the install; in the way of nothing now, so a failure is no
  // reason to stop.
  (void)library.RemoveTree(target + ".backup");
  // The new version and the old swap places in one step, so that no moment leaves the skill
  // missing; the old one is left under the source's name.
  auto swapped = library.SwapWithStaged(target, source);
  if (swapped) return Ok();
  if (swapped.error().Is(ErrorCode::kForbidden)) return swapped;
  if (swapped.error().Is(ErrorCode::kNotFound))  // no version to replace
    return library.Rename(source, target, confined::Replace::kNo);
  // A file system without the swap: the old version steps aside first.
  auto moved_aside = library.MoveAside(target, aside);
  if (!moved_aside && !moved_aside.error().Is(ErrorCode::kNotFound)) return moved_aside;
  if (auto moved = library.Rename(source, target, confined::Replace::kNo); !moved) {
    if (moved_aside) (void)library.Rename(aside, target, confined::Replace::kNo);
    return moved;
  }
  return Ok();
}

Result<std::string> InstallArchive(const ::orv::contract::ModuleContext& ctx, std::string_view archive,
                                   std::string_view file_name, const ArchiveLimits& limits) {
  if (archive.size() > limits.archive_bytes) return Fail(TooLarge());
  auto za = OpenArchive(archive);
  if (!za) return Fail(za.error());
  const zip_int64_t count = zip_get_num_entries(za->get(), 0);
  if (count < 0) return Fail(response::BadRequest(std::string(kNotAZip)));
  const std::vector<std::string> names = EntryNames(za->get(), count);

  std::string root = ZipRoot(names);
  const std::string folder = Normalize(root.empty() ? BaseWithoutExtension(file_name) : root);
  if (folder.empty()) return Fail(response::BadRequest(std::string(kBadFolderName)));
  if (auto fits = CheckStatedSize(za->get(), count, limits); !fits) return Fail(fits.error());

  auto staged = StagingFolder::Make();
  if (!staged) return Fail(staged.error());
  Unpacker unpacker(za->get(), *staged, folder, limits);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto done = unpacker.Entry(static_cast<zip_uint64_t>(i), names[static_cast<size_t>(i)]); !done)
      return Fail(done.error());
  }
  auto skill_file = staged->folder.Stat("SKILL.md");
  if (!skill_file || !S_ISREG(skill_file->st_mode)) return Fail(response::BadRequest(std::string(kNoSkillFile)));
  auto head = ReadSkillHead(staged->folder, "");
  if (!head) return Fail(head.error());
  if (auto fits = CheckFrontmatter(head->bytes, head->whole); !fits) return Fail(fits.error());
  return Publish(ctx, *staged, folder);
}

Result<std::string> InstallContent(const ::orv::contract::ModuleContext& ctx, std::string_view name,
                                   std::string_view content) {
  const std::string folder = Normalize(name);
  if (folder.empty()) return Fail(response::BadRequest(std::string(kBadFolderName)));
  if (str::TrimView(content).empty()) return Fail(response::BadRequest(std::string(kEmptyContent)));
  if (auto fits = CheckFrontmatter(content, content.size() <= kMaxFrontmatterBytes); !fits) return Fail(fits.error());
  auto staged = StagingFolder::Make();
  if (!staged) return Fail(staged.error());
  if (auto written = staged->folder.WriteFile("SKILL.md", content, confined::Open::kNew); !written)
    return Fail(written.error());
  return Publish(ctx, *staged, folder);
}

Result<> Delete(const ::orv::contract::ModuleContext& ctx, std::string_view name) {
  const std::string folder = Normalize(name);
  if (folder.empty()) return Fail(response::BadRequest(std::string(kBadName)));
  auto hold = ctx.Service<FolderLocks>().Lock(folder);
  auto transients = TransientFolders::Open(confined::kExistingRoot);
  if (!transients) return transients.error().Is(ErrorCode::kNotFound) ? Ok() : Fail(transients.error());
  // Moved out of its name in one step first, so that a removal failing halfway leaves no half
  // of the skill under it.
  const std::string gone = (*transients)->Reserve();
  if (auto moved = (*transients)->library().MoveAside(folder, gone); !moved)
    return moved.error().Is(ErrorCode::kNotFound) ? Ok() : Fail(moved.error());
  return (*transients)->Clear();
}

}  // namespace orv::agent::skill
