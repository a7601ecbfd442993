#pragma once
// Putting skills into the library and taking them out, for the skill routes and the skill
// market. A new version is assembled in a temporary ".install-*" folder inside the skills folder
// and swaps places with the old one in one step (the old one then under the ".install-*" name);
// a failed install leaves the library as it was, and no kill finds the skill missing. A delete moves the skill out of its
// name before removing it, so a failure leaves it whole or gone. Every ".install-*" folder goes
// when its install or delete ends, whichever way. Installs and deletes of one folder take turns.
//
// A SKILL.md whose front matter does not close within kMaxFrontmatterBytes is refused (400).
//
// Archives are read from memory and confined: at most kMaxArchiveBytes, at most
// kMaxUnpackedBytes written and kMaxEntries entries (400 "Skill 压缩包超过大小限制" beyond);
// entries naming "..", absolute paths or places outside the new folder, and links, devices and
// pipes are skipped; files are written 0644 and nothing in an archive runs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/context.h"
#include "platform/core/confined.h"
#include "platform/core/keyed_locks.h"
#include "platform/core/result.h"

namespace orv::agent::skill {

inline constexpr size_t kMaxArchiveBytes = size_t{128} << 20;
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{256} << 20;
inline constexpr size_t kMaxEntries = 10000;

inline constexpr std::string_view kNotAZip = "仅支持上传 Skill zip 文件";
inline constexpr std::string_view kArchiveTooLarge = "Skill 压缩包超过大小限制";
inline constexpr std::string_view kBadFolderName = "Skill 目录名称无效";
inline constexpr std::string_view kEmptyContent = "Skill 内容不能为空";
inline constexpr std::string_view kNoSkillFile = "压缩包中缺少 SKILL.md";
inline constexpr std::string_view kBadName = "Skill 名称无效";

// The caps an archive is held to (the constants above unless a test lowers them).
struct ArchiveLimits {
  size_t archive_bytes = kMaxArchiveBytes;
  uint64_t unpacked_bytes = kMaxUnpackedBytes;
  size_t entries = kMaxEntries;
};

// One lock per skill folder name (a service of the module context).
class FolderLocks : public KeyedLocks<std::string> {};

// Installs a ZIP archive; the folder is the archive's single top folder, else the file name's
// last element without its extension. Returns the folder name. 400s: kNotAZip,
// kArchiveTooLarge, kBadFolderName, kNoSkillFile, an entry that cannot be unpacked as named (a
// name too long, a file where its folder should be); other file-system failures are 500s.
Result<std::string> InstallArchive(const ::orv::contract::ModuleContext& ctx, std::string_view archive,
                                   std::string_view file_name, const ArchiveLimits& limits = {});

// Installs a skill made of one SKILL.md with the given text. 400s: kBadFolderName (tested
// first), kEmptyContent.
Result<std::string> InstallContent(const ::orv::contract::ModuleContext& ctx, std::string_view name,
                                   std::string_view content);

// Removes a skill folder with everything in it; a missing folder is no error. 400 kBadName for
// an invalid name. Session configs and roles that name it are left alone.
Result<> Delete(const ::orv::contract::ModuleContext& ctx, std::string_view name);

// The archive's top folder: the first path element shared by every entry (names trimmed of "/"
// and "\" at both ends, empty ones passed over); "" when two differ or one is "SKILL.md".
std::string ZipRoot(const std::vector<std::string>& entry_names);

// Replaces the library's folder target with its folder source (a transient name): the two swap
// places in one step and the old version is left under source's name, which the caller
// removes; with no old version, source is moved to target. On a file system that cannot swap,
// target is moved to aside (a fresh transient name of the caller's, which the caller removes),
// then source to target, or aside back when that fails. A "<target>.backup" that an older
// install left is removed when it can be, and stands in the way of nothing. Every step is taken
// beneath the library, no link followed.
Result<> CommitSkillDirectory(const confined::Folder& library, const std::string& source, const std::string& target,
                              const std::string& aside);

}  // namespace orv::agent::skill
