// The skill routes under /api/agent.
#include "modules/agent/skill/routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include "common/auth/request.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/knowledge/knowledge.h"
#include "modules/agent/model/session.h"
#include "modules/agent/session/session.h"
#include "modules/agent/skill/answers.h"
#include "modules/agent/skill/info_cache.h"
#include "modules/agent/skill/install.h"
#include "modules/agent/skill/skill.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/http/multipart.h"
#include "platform/json/json.h"

namespace orv::agent::skill {

namespace {

using ::orv::contract::Access;
using ::orv::contract::FormField;
using ::orv::contract::ModuleContext;
using identity::User;

// Stands in for a page_size that is missing or below 1.
constexpr int64_t kDefaultPageSize = 24;
// A larger page_size is cut to this, not refused.
constexpr int64_t kMaxPageSize = 100;

// The full message goes to the log, while the 500 answer carries only what CauseOf draws from the
// error.
Error LibraryFailed(const Error& e) {
  log::Errorf("[Skill] read the skill library: {}", e.message);
  return response::HTTPError(500, "读取技能库失败：" + confined::CauseOf(e));
}

// folder_st must be the stat of this very folder, already known to be a directory: the cache gets
// it along with the name, and neither is checked again here. has_skill_md is filled in by the
// cache call.
SkillItem ItemOf(const confined::Folder& library, InfoCache& cache, const std::string& folder,
                 const struct stat& folder_st) {
  bool has_skill_md = false;
  SkillInfo info = cache.Get(library, folder, folder_st, has_skill_md);
  return {.folder = folder,
          .name = std::move(info.name),
          .description = std::move(info.description),
          .version = std::move(info.version),
          .path = library.path() + "/" + folder,
          .has_skill_md = has_skill_md};
}

// The skills of the library among the names, by folder: what a listing of the whole library
// would keep of them, looked up one by one.
Result<std::vector<SkillItem>> NamedSkills(const ModuleContext& ctx, const std::set<std::string>& names) {
  std::vector<SkillItem> items;
  // Returns before the library is opened, so a session without skills gets its empty list even
  // when the library cannot be read.
  if (names.empty()) return items;
  auto library = confined::Folder::OpenServerFolder(RootDir(), confined::kCreateRoot);
  if (!library) return Fail(LibraryFailed(library.error()));
  for (const std::string& name : names) {
    auto st = library->Stat(name);
    // A configured name whose folder is gone is simply left out. Any other stat error fails the
    // whole call, since skipping it would make an existing skill look deleted.
    if (!st && !st.error().Is(ErrorCode::kNotFound)) return Fail(LibraryFailed(st.error()));
    if (st && S_ISDIR(st->st_mode)) items.push_back(ItemOf(*library, ctx.Service<InfoCache>(), name, *st));
  }
  // Already in folder order, because the set iterates sorted. The cache is not pruned here:
  // KeepOnly with this subset would name only the session's skills, not the whole library's.
  return items;
}

// Every folder of the library (whatever its name), by folder; a link in the library is no
// skill, wherever it leads. A library that cannot be opened or read is the server's failure,
// never an empty list. What was read of a skill is kept until its SKILL.md changes.
Result<std::vector<SkillItem>> ScanSkills(const ModuleContext& ctx) {
  std::vector<SkillItem> items;
  auto library = confined::Folder::OpenServerFolder(RootDir(), confined::kCreateRoot);
  if (!library) return Fail(LibraryFailed(library.error()));
  auto entries = library->List();
  if (!entries) return Fail(LibraryFailed(entries.error()));
  InfoCache& cache = ctx.Service<InfoCache>();
  // Collects the name of each directory seen in this pass, for the pruning after the loop.
  std::set<std::string> listed;
  for (const confined::Entry& entry : *entries) {
    if (!S_ISDIR(entry.st.st_mode)) continue;
    listed.insert(entry.name);
    items.push_back(ItemOf(*library, cache, entry.name, entry.st));
  }
  // Must come after the loop, when listed holds the complete set of folders; called earlier, it
  // would leave out skills still to be visited.
  cache.KeepOnly(listed);
  // List cuts pages out of this vector by position, so pages from separate requests fit together
  // only when the order is the same each time.
  std::sort(items.begin(), items.end(), [](const SkillItem& a, const SkillItem& b) { return a.folder < b.folder; });
  return items;
}

// The items in whose name, folder, description and version every word of the keyword occurs,
// letter case aside.
std::vector<SkillItem> FilterSkills(std::vector<SkillItem> items, std::string_view keyword) {
  const std::vector<std::string> words = str::Fields(str::ToLower(keyword));
  // An empty or blank keyword has no words and keeps the whole list.
  if (words.empty()) return items;
  std::erase_if(items, [&words](const SkillItem& item) {
    // The fields are joined by line breaks so that a word cannot match across two of them: name
    // "pdf" and folder "tools" do not match "pdftools". The keyword "PDF merge" keeps a skill
    // named "pdf-tools" whose description says "Merge files", as each word may be found in a
    // different field.
    const std::string text = str::ToLower(item.name + "\n" + item.folder + "\n" + item.description + "\n" + item.version);
    return !std::all_of(words.begin(), words.end(),
                        [&text](const std::string& word) { return text.find(word) != std::string::npos; });
  });
  return items;
}

// When on is false, List returns all matches and uses neither number.
struct Paging {
  int64_t page = 1;
  int64_t page_size = kDefaultPageSize;
  bool on = false;
};

// On as soon as the query names "page", "page_size" or "keyword", even without a value.
Paging SkillPagination(const http::Request& r) {
  Paging p;
  p.on = r.HasQuery("page") || r.HasQuery("page_size") || r.HasQuery("keyword");
  p.page = auth::IntQuery(r, "page", 1);
  if (p.page < 1) p.page = 1;
  p.page_size = auth::IntQuery(r, "page_size", kDefaultPageSize);
  // A page_size of 0 becomes 24 here, and one of 500 becomes 100 on the next line. List divides by
  // this value, so it must leave here at least 1.
  if (p.page_size < 1) p.page_size = kDefaultPageSize;
  p.page_size = std::min(p.page_size, kMaxPageSize);
  return p;
}

// Scans, filters, then pages, in that order, so that total counts all matches and not just those
// on the page. The keyword filters the list before paging is looked at.
Result<Json> List(const ModuleContext& ctx, http::Request& r, const User&) {
  auto scanned = ScanSkills(ctx);
  if (!scanned) return Fail(scanned.error());
  std::vector<SkillItem> items = FilterSkills(std::move(*scanned), r.Query("keyword"));
  const Paging paging = SkillPagination(r);
  SkillList out;
  // Taken before the items are moved into the answer below.
  out.total = static_cast<int64_t>(items.size());
  if (!paging.on) {
    // Without paging the whole list counts as one page, so page_size reports the number of
    // matches.
    out.page_size = out.total;
    out.skills = std::move(items);
    return record::ToJson(out);
  }
  out.page = paging.page;
  out.page_size = paging.page_size;
  const auto size = static_cast<uint64_t>(paging.page_size);
  // Rounds up: 50 items at 24 a page give (50 + 23) / 24 = 3 pages, and no items give 0. Page 3
  // then starts at offset 48 and ends at min(50, 72) = 50, which leaves two items.
  const uint64_t pages = (items.size() + size - 1) / size;
  // Comparing the page number first keeps the multiplication below within the list's range,
  // however large a page is asked for. A page past the last one answers with no skills but the
  // true total.
  if (static_cast<uint64_t>(paging.page - 1) < pages) {
    const size_t offset = static_cast<size_t>(paging.page - 1) * static_cast<size_t>(size);
    const size_t end = std::min(items.size(), offset + static_cast<size_t>(size));
    out.skills.assign(std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(offset)),
                      std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(end)));
  }
  return record::ToJson(out);
}

Result<Json> Upload(const ModuleContext& ctx, http::Request& r, const User&) {
  auto form = http::ParseMultipart(r, kMaxArchiveBytes);
  // A form that does not parse and a form without a "file" part end in the same 400 answer.
  const http::UploadedFile* file = form ? (*form)->File("file") : nullptr;
  if (file == nullptr) return Fail(response::BadRequest("未找到上传文件"));
  // Checked before ReadAll, so an oversized upload is refused without loading its content into one
  // string.
  if (file->size > static_cast<int64_t>(kMaxArchiveBytes)) return Fail(response::BadRequest(std::string(kArchiveTooLarge)));
  auto bytes = file->ReadAll();
  if (!bytes) return Fail(bytes.error());
  auto folder = InstallArchive(ctx, *bytes, file->filename);
  if (!folder) return Fail(folder.error());
  log::Printf("[Skill] 已安装 {}", *folder);
  return record::ToJson(Installed{.success = true, .folder = *folder});
}

Result<Json> Remove(const ModuleContext& ctx, http::Request& r, const User&) {
  if (auto removed = Delete(ctx, r.Param("folder")); !removed) return Fail(removed.error());
  return record::ToJson(record::Success{});
}

Result<Json> OpenFolder(const ModuleContext&, http::Request&, const User&) {
  const std::string root = RootDir();
  // Opening the library with kCreateRoot comes first so that the file manager is not pointed at a
  // folder that is missing. Only the success of the open matters; the handle is dropped at once.
  if (auto made = confined::Folder::OpenServerFolder(root, confined::kCreateRoot); !made) return Fail(made.error());
  if (auto opened = knowledge::OpenInFileManager(root); !opened) return Fail(opened.error());
  return record::ToJson(FolderOpened{.success = true, .path = root});
}

// Lists the session's configured skills that are folders in the library. A folder without a
// SKILL.md still appears, with has_skill_md false, whereas ChangeEnabled keeps only names that
// pass Exists. The stored config is not changed here.
Result<Json> SessionList(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto found = session::OwnedSession(*ctx.db, user, r.Param("session_id"));
  if (!found) return Fail(found.error());
  // These names are already normalised, which matters because NamedSkills passes them to Stat as
  // they are.
  const std::vector<std::string> configured = ConfiguredNames(found->config_json);
  const std::set<std::string> enabled(configured.begin(), configured.end());
  auto named = NamedSkills(ctx, enabled);
  if (!named) return Fail(named.error());
  SessionSkills out;
  out.skills = std::move(*named);
  return record::ToJson(out);
}

// Changes the session's set of enabled skills in one read-change-write of its config (one
// immediate transaction): the set is read there, changed, and written back as the list of its
// present skills, sorted; that list is the answer. Two changes at once both hold, and a failed
// write is answered as the failure it is.
Result<Json> ChangeEnabled(const ModuleContext& ctx, const model::Session& session,
                           const std::function<Result<>(std::set<std::string>&)>& change) {
  EnabledSkills out;
  auto saved = model::UpdateSessionConfig(*ctx.db, session.id, [&](Json& config) -> Result<> {
    // Reads the config handed in by the transaction, not session.config_json, which was loaded
    // earlier and may have been changed by another request since.
    const std::vector<std::string> configured = ConfiguredNamesOf(config);
    std::set<std::string> names(configured.begin(), configured.end());
    // Returns before config is touched, so a refused change leaves the list as it was.
    if (auto changed = change(names); !changed) return changed;
    // Each run of the callback starts from an empty answer; a second run would otherwise append
    // the names twice.
    out.skills.clear();
    // Names whose SKILL.md is gone are dropped along the way: with "a" and "b" configured and "b"
    // deleted, enabling "c" stores "a" and "c".
    for (const std::string& name : names)
      if (Exists(name)) out.skills.push_back(name);
    Json list = Json::array();
    for (const std::string& name : out.skills) list.push_back(name);
    // Replaces this one key; the config's other settings stay as they are.
    config["enabled_skills"] = std::move(list);
    return Ok();
  });
  // A plain not-found error means the session itself is gone. An error that already carries an
  // HTTP status, such as Enable's 404 for a missing skill, is passed on below with its own
  // message.
  if (!saved && saved.error().Is(ErrorCode::kNotFound) && !saved.error().IsHTTP())
    return Fail(response::NotFound("会话不存在"));
  if (!saved) {
    log::Printf("[Skill] 保存会话 {} 的 Skill 列表失败: {}", session.session_id, saved.error().message);
    return Fail(saved.error());
  }
  return record::ToJson(out);
}

Result<Json> Enable(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto found = session::OwnedSession(*ctx.db, user, r.Param("session_id"));
  if (!found) return Fail(found.error());
  const std::string name = Normalize(r.Param("skill_name"));
  // Refuses an unknown or invalid name before the lock is taken. This check alone is not enough,
  // as the skill may be deleted while the call waits for the lock.
  if (!Exists(name)) return Fail(response::NotFound("Skill 不存在"));
  // Under the folder's lock, a delete of the skill comes wholly before the change (and it
  // answers 404) or after it.
  auto hold = ctx.Service<FolderLocks>().Lock(name);
  // hold lives until the function returns, so the lock covers the whole config write, and the
  // Exists check inside is the one that decides.
  return ChangeEnabled(ctx, *found, [&name](std::set<std::string>& names) -> Result<> {
    if (!Exists(name)) return Fail(response::NotFound("Skill 不存在"));
    names.insert(name);
    return Ok();
  });
}

// Does not ask whether the skill exists, so one already deleted from the library can still be
// turned off. Turning off a name that is not enabled is no error; the answer is the resulting
// list.
Result<Json> Disable(const ModuleContext& ctx, http::Request& r, const User& user) {
  // Normalize turns such a name into "" and the call would answer as if it turned something off.
  if (r.Param("skill_name").find('\0') != std::string::npos) return Fail(response::BadRequest(std::string(kBadName)));
  auto found = session::OwnedSession(*ctx.db, user, r.Param("session_id"));
  if (!found) return Fail(found.error());
  const std::string name = Normalize(r.Param("skill_name"));
  return ChangeEnabled(ctx, *found, [&name](std::set<std::string>& names) -> Result<> {
    names.erase(name);
    return Ok();
  });
}

}  // namespace

// The names in braces are the ones the handlers read with r.Param, so both must change together.
// Routes with a session_id check through OwnedSession that the session belongs to the user; the
// library routes need only a signed-in user, as the library is shared.
void MountRoutes(::orv::contract::Group g, const ModuleContext&) {
  // The 24 and 100 in the page_size text repeat kDefaultPageSize and kMaxPageSize by hand and must
  // follow them.
  g.Get("/skills/global", Access::kSignedIn, List)
      .Does("List", "The skills of the library, optionally a page of those matching words")
      .Answers<SkillList>()
      .Query({"keyword", "string", false, "words that must all occur in a skill's name, folder, description or version"})
      .Query({"page", "integer", false, "1-based; naming it switches paging on"})
      .Query({"page_size", "integer", false, "24 by default, at most 100; naming it switches paging on"});
  g.Post("/skills/global/upload", Access::kSignedIn, Upload)
      .Does("Upload", "Installs a skill from an uploaded ZIP archive")
      .TakesForm({{"file", FormField::kFile, true, "the skill's ZIP archive"}})
      .Answers<Installed>();
  g.Delete("/skills/global/{folder}", Access::kSignedIn, Remove)
      .Does("Remove", "Removes a skill from the library")
      .Answers<record::Success>();
  g.Post("/skills/open-folder", Access::kSignedIn, OpenFolder)
      .Does("OpenFolder", "Opens the skills library in the desktop's file manager")
      .TakesNothing().Answers<FolderOpened>();
  g.Get("/skills/workspace/{session_id}", Access::kSignedIn, SessionList)
      .Does("SessionSkills", "The skills of the library and which are on for a session")
      .Answers<SessionSkills>();
  g.Post("/skills/enable/{session_id}/{skill_name}", Access::kSignedIn, Enable)
      .Does("Enable", "Turns a skill on for a session")
      .TakesNothing().Answers<EnabledSkills>();
  g.Delete("/skills/disable/{session_id}/{skill_name}", Access::kSignedIn, Disable)
      .Does("Disable", "Turns a skill off for a session")
      .Answers<EnabledSkills>();
}

}  // namespace orv::agent::skill
