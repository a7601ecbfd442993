#pragma once
// The skills library: one folder per skill under static/agent/skills, shared by every user, each
// with a SKILL.md (an optional YAML front matter, then the instructions). A session uses the
// skills its config names under "enabled_skills". Every read goes to the disk afresh.
//
// One name rule (Normalize) applies to every skill name or folder that arrives from a request, a
// session config, an archive or the skill market.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/routes.h"
#include "modules/agent/model/session.h"
#include "platform/core/confined.h"
#include "platform/core/result.h"

namespace orv::agent::skill {

// The library's place below the static folder.
inline constexpr std::string_view kLibraryBelowStatic = "agent/skills";
// static/agent/skills; not created here.
std::string RootDir();
// The skill folder of a (normalised) name.
std::string FolderPath(std::string_view folder);

// A skill name as its folder name: trimmed of white space, then of every leading and trailing
// "/" and "\"; the empty text (invalid) when it then holds "..", a "/", a "\" or a NUL byte, is
// ".", or is longer than a file name may be (255 bytes).
std::string Normalize(std::string_view name);

// The YAML text between a SKILL.md's opening "---" line and its first later "---" or "..."
// line (a leading byte-order mark ignored, "\r\n" read as "\n"); nullopt without both lines.
// The lines are found in place, nothing is split.
std::optional<std::string> SkillFrontmatter(std::string_view text);

// How much of a SKILL.md is read for its name, description and version: the front matter, its
// opening and closing lines included, lies within this head or is not read. A front matter
// holds a name, a description (the prompts show 500 characters of it) and a version, a few
// hundred bytes; 16 KiB leaves room for long descriptions in several languages and keys other
// tools add, and keeps what a listing reads and parses per skill small whatever the skills hold.
inline constexpr size_t kMaxFrontmatterBytes = 16 * 1024;

// A SKILL.md's front matter as the first kMaxFrontmatterBytes bytes of the file show it.
struct HeadFrontmatter {
  std::optional<std::string> yaml;  // the YAML text, when the front matter closes within the head
  bool too_long = false;            // it opens but does not close within the head of a longer file
};
// head: the file's first bytes, at most kMaxFrontmatterBytes; whole: whether they are all of it.
HeadFrontmatter FrontmatterOfHead(std::string_view head, bool whole);

// The first bytes of a file, at most kMaxFrontmatterBytes.
struct FileHead {
  std::string bytes;
  bool whole = false;  // the file ends within them
};
// The head of the SKILL.md of a folder below `folder` ("" for `folder` itself), read through the
// confined kit.
Result<FileHead> ReadSkillHead(const confined::Folder& folder, std::string_view skill_folder);

// What a listing and the prompts show of one skill.
struct SkillInfo {
  std::string folder;
  std::string name;         // the front matter's name, else the folder
  std::string description;  // "" when missing
  std::string version;      // "" when missing
};
// Read from the head of the folder's SKILL.md beneath the library; a missing or unreadable file
// (a link on the way included), no front matter or YAML that does not parse give the defaults,
// and so does a front matter that does not close within kMaxFrontmatterBytes (logged).
SkillInfo ReadSkillInfo(const std::string& folder);
// The same read through the library folder already open.
SkillInfo ReadSkillInfoIn(const confined::Folder& library, const std::string& folder);
// The SKILL.md of a (normalised) folder name, read beneath the library: a link in the folder's
// place or the file's is refused, never followed.
Result<std::string> ReadSkillFile(std::string_view folder);
// What the library's entry rel is, a link described rather than followed.
Result<struct stat> StatInLibrary(std::string_view rel);

// White space collapsed to single spaces; beyond 500 characters the first 500 and "...".
std::string PromptDescription(std::string_view text);

// Whether the name is valid and its SKILL.md is a regular file (no link on the way).
bool Exists(std::string_view name);

// The names of the config's "enabled_skills" (a JSON array; other values and texts that are not
// JSON give none), each normalised, invalid ones and repeats dropped, in their order. The disk
// is not looked at.
std::vector<std::string> ConfiguredNames(std::string_view config_json);
// The same of a config already parsed.
std::vector<std::string> ConfiguredNamesOf(const Json& config);

// The session's enabled skills whose SKILL.md exists, sorted by byte order.
std::vector<std::string> EnabledNames(const model::Session& session);

struct PromptEntry {
  std::string folder;
  std::string name;
  std::string description;  // through PromptDescription
};
// One entry per name of EnabledNames, in that order.
std::vector<PromptEntry> EnabledPromptEntries(const model::Session& session);

// The whole SKILL.md of a skill the session enabled. Fails with "缺少 Skill 名称",
// "Skill 未在当前会话启用: <name>" or "Skill 不存在: <name>".
Result<std::string> ReadEnabled(std::string_view name, const model::Session& session);

// The system prompt's line of the enabled skills; "" when there are none.
std::string EnabledSkillsLine(const std::vector<std::string>& names);

// Mounts the skill routes, adds the Skill tool to the agent kit's tool registry and the
// "enabled_skill_names" prompt source.
void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::skill
