// The workspace file and search tools.
#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "modules/agent/role/role.h"
#include "modules/agent/runtime/zede/prompt.h"
#include "modules/agent/runtime/zede/tools/builtin.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::zede::tools {

namespace {

using ::orv::contract::ModuleContext;

// Whether the session's owner may use its role; a role the owner may not use (another user's
// private role that took a dangling role id) is treated as absent.
bool SessionRoleUsable(const ModuleContext& ctx, const model::Session& session) {
  if (session.role_id.empty() || !ctx.db) return false;
  auto role = role::FindUsableRole(*ctx.db, session.user_id, session.role_id);
  return role && *role;
}

// The session's knowledge folders, in the order the user sees them.
std::vector<std::string> KnowledgeRoots(const ModuleContext& ctx, const model::Session& session) {
  std::vector<std::string> roots;
  const kit::KnowledgeRoots sources = ctx.Service<KnowledgeRootSlot>().Get();
  if (sources.user_root) roots.push_back(sources.user_root(session.user_id));
  if (sources.user_folders) {
    for (const auto& folder : sources.user_folders(session.user_id)) roots.push_back(folder.second);
  }
  if (sources.role_root && SessionRoleUsable(ctx, session)) roots.push_back(sources.role_root(session.role_id));
  return roots;
}

std::string BaseOf(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path relative to base with "/" and "../" where it leaves base; both absolute and clean.
std::string RelativePath(const std::string& base, const std::string& path) {
  auto parts = [](const std::string& p) {
    std::vector<std::string> out;
    for (auto& s : str::Split(p, "/"))
      if (!s.empty()) out.push_back(s);
    return out;
  };
  const auto b = parts(base);
  const auto p = parts(path);
  size_t common = 0;
  while (common < b.size() && common < p.size() && b[common] == p[common]) ++common;
  std::vector<std::string> rel(b.size() - common, "..");
  rel.insert(rel.end(), p.begin() + static_cast<long>(common), p.end());
  return rel.empty() ? "." : str::Join(rel, "/");
}

// One file a walk met: its path as the walk's start names it, the folder the walk holds and
// the path below it, and what it is (a link described, not followed).
struct WalkedFile {
  std::string path;
  const confined::Folder& top;
  std::string rel;
  struct stat st {};
};

// Visits every non-folder entry below start (start itself when it is no folder), depth first,
// each folder's entries in byte order of their names. Every folder is opened from the folder the
// path rule held, through the kit and the fence of the server's places, so a link on the way
// (one swapped in during the walk too) and a private place are never entered; unreadable entries
// are skipped.
void WalkFiles(const workspace::ResolvedPath& start, const std::function<void(const WalkedFile&)>& visit) {
  if (!start.folder) return;
  const confined::Folder* top = start.folder.get();
  auto start_st = top->Stat(start.rel);
  if (!start_st) return;
  struct Pending {
    std::string path;
    std::string rel;  // below top
    struct stat st;   // as the listing of its folder described it
  };
  std::vector<Pending> stack{{start.abs, start.rel, *start_st}};
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    if (!S_ISDIR(at.st.st_mode)) {
      visit(WalkedFile{at.path, *top, at.rel, at.st});
      continue;
    }
    auto folder = top->OpenFolder(at.rel);
    if (!folder) continue;
    auto entries = folder->List();
    if (!entries) continue;
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name > b.name; });
    for (const auto& e : *entries) {
      stack.push_back({at.path == "/" ? "/" + e.name : at.path + "/" + e.name,
                       at.rel.empty() ? e.name : at.rel + "/" + e.name, e.st});
    }
  }
}

// Characters of a UTF-8 text (invalid bytes count one each).
std::u32string Runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    size_t n = str::RuneLen(s);
    if (n == 0) {
      out.push_back(static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    char32_t c = n == 1 ? static_cast<unsigned char>(s[0]) : static_cast<unsigned char>(s[0]) & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    out.push_back(c);
    s.remove_prefix(n);
  }
  return out;
}

// One "[...]" class at p[i] (i just after "["): whether c is in it; i moves past "]". nullopt
// for a class that never closes.
std::optional<bool> MatchClass(const std::u32string& p, size_t& i, char32_t c) {
  bool negate = i < p.size() && p[i] == U'^';
  if (negate) ++i;
  bool found = false;
  bool first = true;
  while (i < p.size() && (p[i] != U']' || first)) {
    first = false;
    char32_t lo = p[i++];
    char32_t hi = lo;
    if (i + 1 < p.size() && p[i] == U'-' && p[i + 1] != U']') {
      hi = p[i + 1];
      i += 2;
    }
    if (lo <= c && c <= hi) found = true;
  }
  if (i >= p.size()) return std::nullopt;
  ++i;  // past "]"
  return found != negate;
}

bool HasUnclosedClass(const std::u32string& p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != U'[') continue;
    size_t at = i + 1;
    if (!MatchClass(p, at, 0)) return true;
    i = at - 1;
  }
  return false;
}

// The simple glob: "*" any run (also over "/"), "?" any one character, classes. The pattern has
// no class that never closes.
bool SimpleMatch(const std::u32string& p, const std::u32string& s) {
  size_t pi = 0, si = 0;
  size_t star_p = std::u32string::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star_p = ++pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      size_t next = pi + 1;
      std::optional<bool> ok = true;
      if (p[pi] == U'[') ok = MatchClass(p, next, s[si]);
      else if (p[pi] != U'?') ok = p[pi] == s[si];
      if (!ok) return false;
      if (*ok) {
        pi = next;
        ++si;
        continue;
      }
    }
    if (star_p == std::u32string::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

std::unique_ptr<RE2> DoubleStarExpression(std::string_view pattern) {
  std::string expr;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        expr += ".*";
        ++i;
      } else {
        expr += "[^/]*";
      }
      continue;
    }
    expr += RE2::QuoteMeta(std::string_view(&pattern[i], 1));
  }
  auto re = std::make_unique<RE2>(expr, RE2::Quiet);
  return re->ok() ? std::move(re) : nullptr;
}

// The lines of a text split at every "\n" (a final "\n" gives a last empty line).
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

Result<workspace::ResolvedPath> ResolveWorkspacePath(const ModuleContext& ctx, const model::Session& session,
                                                     std::string_view path, confined::RootMode how) {
  return workspace::ResolveAuthorizedPathWithRoots(ctx, session, path, KnowledgeRoots(ctx, session), how);
}

std::string ListDir(const ModuleContext& ctx, const model::Session& session, std::string_view path) {
  auto resolved = ResolveWorkspacePath(ctx, session, path, confined::kExistingRoot);
  if (!resolved) return resolved.error().message;
  // A listing makes nothing: a folder that is not there lists as empty.
  auto folder = workspace::OpenFolderAt(*resolved);
  if (!folder) return folder.error().Is(ErrorCode::kNotFound) ? "" : folder.error().message;
  auto entries = folder->List();
  if (!entries) return entries.error().message;
  // The byte order of the whole lines ("dir\t<name>\t..." before "file\t<name>\t..."), without
  // making a line for every entry: only the lines shown are made.
  auto line_before = [](const confined::Entry& a, const confined::Entry& b) {
    const bool a_dir = S_ISDIR(a.st.st_mode), b_dir = S_ISDIR(b.st.st_mode);
    if (a_dir != b_dir) return a_dir;
    const size_t common = std::min(a.name.size(), b.name.size());
    if (int c = a.name.compare(0, common, b.name, 0, common); c != 0) return c < 0;
    // One name begins the other: the tab after the shorter one meets the longer one's next byte.
    if (a.name.size() == b.name.size()) return false;
    if (a.name.size() < b.name.size()) return static_cast<unsigned char>('\t') < static_cast<unsigned char>(b.name[common]);
    return static_cast<unsigned char>(a.name[common]) < static_cast<unsigned char>('\t');
  };
  const size_t shown = std::min(entries->size(), kListDirEntryLimit);
  std::partial_sort(entries->begin(), entries->begin() + static_cast<long>(shown), entries->end(), line_before);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    const auto& e = (*entries)[i];
    if (i > 0) out += '\n';
    out += S_ISDIR(e.st.st_mode) ? "dir\t" : "file\t";
    out += e.name;
    out += '\t';
    out += std::to_string(static_cast<int64_t>(e.st.st_size));
  }
  if (const size_t left = entries->size() - shown; left > 0)
    out += "\n...[另有 " + std::to_string(left) + " 项未列出]";
  return out;
}

std::string ReadFile(const ModuleContext& ctx, const model::Session& session, std::string_view path, int64_t offset,
                     int64_t limit) {
  auto resolved = ResolveWorkspacePath(ctx, session, path, confined::kExistingRoot);
  if (!resolved) return resolved.error().message;
  // One open: the size checked is that of the file read.
  auto file = workspace::OpenForReadingAt(*resolved, workspace::AtLink::kFollowed);
  if (!file) return file.error().message;
  struct stat st {};
  if (::fstat(file->get(), &st) == 0 && st.st_size > kReadFileLimit) {
    return "文件过大（" + std::to_string(st.st_size) + " 字节，上限 8 MiB），无法读取: " + resolved->display;
  }
  auto content = confined::ReadAll(*file, resolved->display, static_cast<size_t>(kReadFileLimit));
  if (!content) return content.error().message;

  const auto lines = Lines(*content);
  const int64_t count = static_cast<int64_t>(lines.size());
  const int64_t first = offset > 0 ? offset : 1;
  std::string out = "文件: " + resolved->display + "\n";
  if (count < first - 1) return "";
  // limit lines from first, without passing the end (and without overflowing).
  const int64_t last = limit <= 0 || limit > count ? count : std::min(count, first - 1 + limit);
  for (int64_t n = first; n <= last; ++n) {
    out += std::to_string(n) + ":";
    out += lines[static_cast<size_t>(n - 1)];
    out += "\n";
  }
  return out;
}

std::string WriteFile(const ModuleContext& ctx, const model::Session& session, std::string_view path,
                      const std::string& content) {
  auto resolved = ResolveWorkspacePath(ctx, session, path, confined::kCreateRoot);
  if (!resolved) return resolved.error().message;
  // Written from the folder the check held, where the links it followed led: never through a
  // link swapped in after the check.
  if (auto written = workspace::WriteFileAt(*resolved, content); !written) {
    if (written.error().Is(ErrorCode::kForbidden)) return std::string(workspace::kNotAuthorized);
    return written.error().message;
  }
  return "已写入文件: " + resolved->display;
}

GlobMatcher::GlobMatcher(std::string_view pattern) {
  const std::string p = workspace::ToSlashes(pattern);
  pattern_ = Runes(p);
  closed_ = !HasUnclosedClass(pattern_);
  if (str::StartsWith(p, "**/")) {
    base_too_ = true;
    base_pattern_ = pattern_.substr(3);
  }
  if (p.find("**") != std::string::npos) double_star_ = DoubleStarExpression(p);
}

GlobMatcher::~GlobMatcher() = default;

bool GlobMatcher::Matches(std::string_view path) const {
  const std::string s = workspace::ToSlashes(path);
  if (closed_ && SimpleMatch(pattern_, Runes(s))) return true;
  if (closed_ && base_too_ && SimpleMatch(base_pattern_, Runes(BaseOf(s)))) return true;
  return double_star_ && RE2::FullMatch(s, *double_star_);
}

bool GlobMatch(std::string_view pattern, std::string_view path) { return GlobMatcher(pattern).Matches(path); }

std::string GlobSearch(const ModuleContext& ctx, const model::Session& session, const std::string& pattern,
                       std::string_view path) {
  const std::string glob = str::TrimView(pattern).empty() ? std::string("*") : pattern;
  auto resolved = ResolveWorkspacePath(ctx, session, path, confined::kExistingRoot);
  if (!resolved) return resolved.error().message;
  const std::string ws = workspace::WorkspaceRootForSession(ctx, session);
  const GlobMatcher matcher(glob);
  std::vector<std::string> hits;
  WalkFiles(*resolved, [&](const WalkedFile& file) {
    std::string rel = RelativePath(ws, file.path);
    if (matcher.Matches(rel) || matcher.Matches(BaseOf(rel))) hits.push_back(std::move(rel));
  });
  std::sort(hits.begin(), hits.end());
  if (hits.size() > kSearchHitLimit) hits.resize(kSearchHitLimit);
  return str::Join(hits, "\n");
}

std::string GrepSearch(const ModuleContext& ctx, const model::Session& session, const std::string& pattern,
                       std::string_view path, bool case_sensitive) {
  if (pattern.empty()) return "缺少 pattern";
  RE2::Options options(RE2::Quiet);
  options.set_case_sensitive(case_sensitive);
  auto matcher = std::make_unique<RE2>(pattern, options);
  if (!matcher->ok()) {
    options.set_literal(true);  // not an expression: the text itself
    matcher = std::make_unique<RE2>(pattern, options);
  }
  auto resolved = ResolveWorkspacePath(ctx, session, path, confined::kExistingRoot);
  if (!resolved) return resolved.error().message;
  const std::string ws = workspace::WorkspaceRootForSession(ctx, session);
  std::vector<std::string> hits;
  WalkFiles(*resolved, [&](const WalkedFile& file) {
    if (hits.size() >= kSearchHitLimit) return;
    constexpr auto limit = static_cast<size_t>(kGrepFileLimit);
    Result<std::string> content = Fail(std::string());
    if (S_ISLNK(file.st.st_mode)) {
      // A link is searched only when it leads somewhere the session may read.
      auto followed = ResolveWorkspacePath(ctx, session, file.path, confined::kExistingRoot);
      if (!followed) return;
      content = workspace::ReadFileAt(*followed, limit);
    } else if (file.st.st_size <= kGrepFileLimit) {
      // Read from the folder the walk holds: no path is resolved again for each file.
      content = file.top.ReadFile(file.rel, limit);
    }
    if (!content) return;
    const std::string rel = RelativePath(ws, file.path);
    const auto lines = Lines(*content);
    for (size_t i = 0; i < lines.size() && hits.size() < kSearchHitLimit; ++i) {
      if (RE2::PartialMatch(lines[i], *matcher)) {
        hits.push_back(rel + ":" + std::to_string(i + 1) + ":" + std::string(lines[i]));
      }
    }
  });
  return str::Join(hits, "\n");
}

}  // namespace orv::agent::zede::tools
