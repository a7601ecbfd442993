// The read side of the skills library: the name rule, SKILL.md's front matter and what a
// session has enabled.
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "config/paths.h"
#include "modules/agent/skill/skill.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::skill {

namespace {

// An editor may write these three bytes ahead of the text. Left in place they would become part of
// the first line, which then would not equal "---".
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Counted in characters by PromptDescription, not in bytes.
constexpr size_t kPromptDescriptionChars = 500;

std::string SkillFileRel(std::string_view folder) { return std::string(folder) + "/SKILL.md"; }

bool SkillFileIsRegular(std::string_view folder) {
  auto st = StatInLibrary(SkillFileRel(folder));
  return st && S_ISREG(st->st_mode);
}

// The text with every "\r" that comes before a "\n" dropped.
std::string WithoutCarriageReturns(std::string_view text) {
  // Only a "\r" directly before a "\n" goes: "a\r\r\nb" becomes "a\r\nb", and a lone "\r" stays.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Where the YAML between the opening and the closing line lies: [begin, end), end being the
// closing line's start.
struct YamlSpan {
  // Both are offsets into the text after its byte-order mark is removed, so they must be applied
  // to that same view.
  size_t begin = 0;
  size_t end = 0;
};

// The front matter's place in a text whose byte-order mark is gone, found line by line in place.
std::optional<YamlSpan> LocateFrontmatter(std::string_view text) {
  const size_t first_end = text.find('\n');
  // The opening line has to end in "\n"; a text that is just "---" has no front matter.
  if (first_end == std::string_view::npos || str::TrimView(text.substr(0, first_end)) != "---") return std::nullopt;
  for (size_t line = first_end + 1; line < text.size();) {
    // The last line may lack its "\n"; find then gives npos and min turns that into the text's
    // end, so such a line can still close the block.
    const size_t end = std::min(text.find('\n', line), text.size());
    const std::string_view marker = str::TrimView(text.substr(line, end - line));
    // For "---\nname: a\n---\n" first_end is 3 and the closing line starts at 12, which gives {4,
    // 12}: the YAML with its last "\n" included.
    if (marker == "---" || marker == "...") return YamlSpan{first_end + 1, line};
    line = end + 1;
  }
  return std::nullopt;
}

std::string_view WithoutByteOrderMark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

// A scalar as text; null gives "". Anything else (a list, a map) fails the whole front matter.
bool ReadText(const YAML::Node& map, const char* key, std::string& out) {
  const YAML::Node value = map[key];
  // The test for a missing key must come first, because yaml-cpp throws when IsNull is asked of a
  // node that is not there. Either way out keeps the value it came with.
  if (!value || value.IsNull()) return true;
  if (!value.IsScalar()) return false;
  out = str::Trim(value.Scalar());
  return true;
}

// The three keys read, or nullopt when the YAML does not parse into a mapping of texts.
std::optional<SkillInfo> ParseFrontmatter(const std::string& yaml) {
  try {
    const YAML::Node doc = YAML::Load(yaml);
    SkillInfo parsed;
    // Empty front matter is valid and gives empty texts, unlike YAML of the wrong shape, which
    // gives nullopt.
    if (!doc || doc.IsNull()) return parsed;
    if (!doc.IsMap()) return std::nullopt;
    if (!ReadText(doc, "name", parsed.name) || !ReadText(doc, "description", parsed.description) ||
        !ReadText(doc, "version", parsed.version))
      return std::nullopt;
    return parsed;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string RootDir() { return paths::Join(paths::StaticDir(), kLibraryBelowStatic); }

std::string FolderPath(std::string_view folder) { return RootDir() + "/" + std::string(folder); }

// Answers "" for a name it refuses, which callers must test before building a path from it. Outer
// slashes are dropped, inner ones refuse the name: "/a/" gives "a", "a/b" gives "".
std::string Normalize(std::string_view name) {
  std::string_view n = str::TrimView(name);
  while (!n.empty() && (n.front() == '/' || n.front() == '\\')) n.remove_prefix(1);
  while (!n.empty() && (n.back() == '/' || n.back() == '\\')) n.remove_suffix(1);
  // The result must be one path element, hence the NAME_MAX cap in bytes. ".." is refused
  // anywhere, so "a..b" fails too. The explicit length 3 keeps the NUL in the searched set; a
  // plain literal would end before it.
  if (n == "." || n.size() > NAME_MAX || n.find("..") != std::string_view::npos ||
      n.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return "";
  return std::string(n);
}

std::optional<std::string> SkillFrontmatter(std::string_view text) {
  text = WithoutByteOrderMark(text);
  const auto span = LocateFrontmatter(text);
  if (!span) return std::nullopt;
  // The lines between, each without its line end but the last's "\n" read first, so that a
  // "\r" before it goes too.
  std::string yaml = WithoutCarriageReturns(text.substr(span->begin, span->end - span->begin));
  // Empty when the closing line directly follows the opening one (begin equals end), and then
  // there is no line end to drop.
  if (!yaml.empty()) yaml.pop_back();
  return yaml;
}

HeadFrontmatter FrontmatterOfHead(std::string_view head, bool whole) {
  HeadFrontmatter out;
  out.yaml = SkillFrontmatter(head);
  // An unclosed block in a file that was read whole is simply no front matter; it counts as too
  // long only when the file goes on past the head.
  if (!out.yaml && !whole) {
    // Opened on the first line but not closed within the head: too long to read.
    const std::string_view text = WithoutByteOrderMark(head);
    const size_t first_end = text.find('\n');
    out.too_long = first_end != std::string_view::npos && str::TrimView(text.substr(0, first_end)) == "---";
  }
  return out;
}

// An empty skill_folder means that folder is itself the skill, as with an install's staging
// folder; otherwise folder is the library.
Result<FileHead> ReadSkillHead(const confined::Folder& folder, std::string_view skill_folder) {
  const std::string rel = skill_folder.empty() ? std::string("SKILL.md") : SkillFileRel(skill_folder);
  auto file = folder.OpenForReading(rel);
  if (!file) return Fail(file.error());
  // One byte past the head tells whether the file goes on.
  FileHead head;
  head.bytes.resize(kMaxFrontmatterBytes + 1);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it goes on until the buffer is full or the
  // file ends.
  while (got < head.bytes.size()) {
    const ssize_t n = ::read(file->get(), head.bytes.data() + got, head.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + rel + ": " + std::strerror(errno), ErrorCode::kIO);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file of exactly kMaxFrontmatterBytes is whole; one byte more is not, and that extra byte is
  // cut off below.
  head.whole = got <= kMaxFrontmatterBytes;
  head.bytes.resize(std::min(got, kMaxFrontmatterBytes));
  return head;
}

Result<std::string> ReadSkillFile(std::string_view folder) { return confined::ReadServerFile(RootDir(), SkillFileRel(folder)); }

Result<struct stat> StatInLibrary(std::string_view rel) {
  auto root = confined::Folder::OpenServerFolder(RootDir());
  if (!root) return Fail(root.error());
  return root->Stat(rel);
}

SkillInfo ReadSkillInfo(const std::string& folder) {
  auto library = confined::Folder::OpenServerFolder(RootDir());
  if (!library) return SkillInfo{.folder = folder, .name = folder, .description = "", .version = ""};
  return ReadSkillInfoIn(*library, folder);
}

// Has no failure to report: an unreadable file, or front matter that is missing, too long or
// malformed, leaves the folder's name as the name and the other texts empty.
SkillInfo ReadSkillInfoIn(const confined::Folder& library, const std::string& folder) {
  SkillInfo info{.folder = folder, .name = folder, .description = "", .version = ""};
  auto head = ReadSkillHead(library, folder);
  if (!head) return info;
  const HeadFrontmatter front = FrontmatterOfHead(head->bytes, head->whole);
  if (front.too_long)
    log::Printf("[Skill] {} 的 SKILL.md 元数据超过 {} 字节，已忽略", folder, kMaxFrontmatterBytes);
  if (!front.yaml) return info;
  auto parsed = ParseFrontmatter(*front.yaml);
  if (!parsed) return info;
  if (!parsed->name.empty()) info.name = parsed->name;
  info.description = parsed->description;
  info.version = parsed->version;
  return info;
}

std::string PromptDescription(std::string_view text) {
  const std::string collapsed = str::Join(str::Fields(text), " ");
  size_t chars = 0, at = 0;
  while (at < collapsed.size() && chars < kPromptDescriptionChars) {
    // Advancing by at least one byte keeps the loop moving even if RuneLen gives 0.
    at += std::max<size_t>(str::RuneLen(std::string_view(collapsed).substr(at)), 1);
    ++chars;
  }
  // A text of exactly 500 characters ends here and comes back uncut; with 501, the first 500 are
  // kept and "..." is added.
  if (at >= collapsed.size()) return collapsed;
  return collapsed.substr(0, at) + "...";
}

bool Exists(std::string_view name) {
  const std::string folder = Normalize(name);
  return !folder.empty() && SkillFileIsRegular(folder);
}

// A config that does not parse counts as enabling nothing.
std::vector<std::string> ConfiguredNames(std::string_view config_json) {
  auto config = json::Parse(config_json);
  if (!config) return {};
  return ConfiguredNamesOf(*config);
}

// Keeps the config's order. Duplicates are found after normalizing, so ["a", "/a/", 5] gives just
// "a".
std::vector<std::string> ConfiguredNamesOf(const Json& config) {
  std::vector<std::string> names;
  if (!config.is_object()) return names;
  auto list = config.find("enabled_skills");
  if (list == config.end() || !list->is_array()) return names;
  std::set<std::string> seen;
  for (const Json& item : *list) {
    if (!item.is_string()) continue;
    std::string name = Normalize(item.get<std::string>());
    // The set takes a copy first; moving the name before the insert would leave nothing to
    // compare.
    if (!name.empty() && seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> EnabledNames(const model::Session& session) {
  std::vector<std::string> names = ConfiguredNames(session.config_json);
  // Deleting a skill leaves session configs alone, so names whose SKILL.md is gone drop out here,
  // as do those where it is a link.
  std::erase_if(names, [](const std::string& name) {
    auto st = StatInLibrary(SkillFileRel(name));
    return !st || S_ISLNK(st->st_mode);
  });
  // ReadEnabled's binary search relies on this order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<PromptEntry> EnabledPromptEntries(const model::Session& session) {
  std::vector<PromptEntry> entries;
  for (const std::string& name : EnabledNames(session)) {
    const SkillInfo info = ReadSkillInfo(name);
    std::string shown = str::Trim(info.name);
    // The folder goes along with the shown name because ReadEnabled matches folders, not the name
    // from the front matter.
    entries.push_back({.folder = name,
                       .name = shown.empty() ? name : std::move(shown),
                       .description = PromptDescription(info.description)});
  }
  return entries;
}

// The skill must be enabled in this session, not merely present in the library. The text comes
// back with its front matter.
Result<std::string> ReadEnabled(std::string_view name, const model::Session& session) {
  const std::string folder = Normalize(name);
  if (folder.empty()) return Fail("缺少 Skill 名称");
  const std::vector<std::string> enabled = EnabledNames(session);
  if (!std::binary_search(enabled.begin(), enabled.end(), folder)) return Fail("Skill 未在当前会话启用: " + folder);
  auto text = ReadSkillFile(folder);
  if (!text) return Fail("Skill 不存在: " + folder);
  return std::move(*text);
}

std::string EnabledSkillsLine(const std::vector<std::string>& names) {
  // No names, no line, so the Skill tool is not mentioned either.
  if (names.empty()) return "";
  return "当前可用 Skill: " + str::Join(names, ", ") + "。需要查看某个 Skill 的说明时调用 Skill 工具。";
}

}  // namespace orv::agent::skill
