// The chat-history tools the built-in runtime offers: the session directory, the people
// overview, the message search and the context of one message, over every session of the run's
// owner.
#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>

#include "modules/agent/model/activity_order.h"
#include "modules/agent/model/role.h"
#include "modules/agent/runtime/zede/tools/history.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::zede::tools::history {

// Named, not anonymous: the unity build compiles this file with its neighbours.
namespace chat_parts {

using ::orv::contract::ModuleContext;

Json Prop(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }

// Builds a successful tool result from report lines; it is not the Ok() that returns an empty
// Result elsewhere in the runtime.
ToolExecutionResult Ok(const char* tool, const std::vector<std::string>& lines) {
  return {.tool_name = tool, .success = true, .content = str::Join(lines, "\n")};
}
ToolExecutionResult Failed(const char* tool, std::string text) {
  return {.tool_name = tool, .success = false, .content = std::move(text)};
}

// A flag given as a JSON boolean, else def.
bool BoolOr(const Json& args, const char* key, bool def) {
  // Only a real JSON boolean counts; the text "true" or the number 1 gives the default.
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : def;
}

std::string TrimmedArg(const Json& args, const char* key) { return str::Trim(ArgString(args, key)); }
// Trimmed, "all" when empty, lower-cased.
std::string FilterArg(const Json& args, const char* key) {
  // " Group " becomes "group" and a blank value becomes "all", so the handlers can compare filters
  // without handling case or absence.
  return str::ToLower(FirstNonEmpty({TrimmedArg(args, key), "all"}));
}

// Takes the first time that is set, from the most to the least telling. The result is still zero
// when none of the three is set, which SessionLine prints as unknown.
Time ActivityTime(const model::Session& s) {
  if (!s.last_activity.IsZero()) return s.last_activity;
  if (!s.updated_at.IsZero()) return s.updated_at;
  return s.created_at;
}

// A participant of a session, or one entry of the people overview.
struct Person {
  std::string role_id;
  std::string name;
  std::string role_type;
  // Empty for an entry that comes from the role table. People::Add builds its identity key from
  // this, so a role and the same role within a session remain separate entries.
  std::string session_id;
  std::string session_name;
  std::string session_type;
  // Zero for configured participants and roles; a scanned message brings 1, and People::Add sums
  // them up.
  int64_t message_count = 0;
  Time last_message_at;
};

// Judges by the id alone, so a participant with a name but no id counts as an agent.
std::string ParticipantRoleType(std::string_view id) {
  if (id == "user") return "user";
  if (id.starts_with("chat_import_")) return "imported";
  return "agent";
}

// Reads the members listed in a group session's config. It returns nothing when the list is absent
// or not an array, skips malformed elements, and leaves the message count and time unset because
// the config says nothing about them.
std::vector<Person> PeopleFromSessionConfig(const model::Session& s) {
  const Json config = s.Config();
  auto list = config.find("group_participants");
  if (list == config.end() || !list->is_array()) return {};
  std::vector<Person> people;
  for (const Json& p : *list) {
    if (!p.is_object()) continue;
    std::string id;
    // "role_id" wins as soon as it holds text, even empty text: {"role_id": "", "id": "r2"} gives
    // an empty id, and the entry is then kept only if it has a name.
    if (json::HasString(p, "role_id")) id = json::GetString(p, "role_id");
    else if (json::HasString(p, "id")) id = json::GetString(p, "id");
    id = str::Trim(id);
    std::string name = str::Trim(json::GetString(p, "name"));
    // One of the two is enough to identify a person; without both there is nothing to show or to
    // search by.
    if (id.empty() && name.empty()) continue;
    people.push_back({.role_id = id,
                      .name = std::move(name),
                      .role_type = ParticipantRoleType(id),
                      .session_id = s.session_id,
                      .session_name = SessionDisplayName(s),
                      .session_type = SessionKind(s)});
  }
  return people;
}

bool SessionHasParticipantRole(std::string_view role_id, const model::Session& s) {
  const std::string id = str::Trim(role_id);
  // Participants known only by name have an empty role_id, so without this test a blank id would
  // match them.
  if (id.empty()) return false;
  for (const Person& p : PeopleFromSessionConfig(s))
    if (p.role_id == id) return true;
  return false;
}

// Every filter given must pass, and an empty role_id or keyword filters nothing. The cheap
// comparisons come first; the participants are read from the config only when a role or a keyword
// needs them.
bool SessionMatches(std::string_view kind_filter, std::string_view keyword, std::string_view role_id,
                    bool include_flow, const model::Session& s) {
  const std::string kind = SessionKind(s);
  const std::string filter = str::ToLower(FirstNonEmpty({str::Trim(kind_filter), "all"}));
  if (filter != "all" && kind != filter) return false;
  // Flow sessions stay hidden even when the filter asks for "flow" by name; include_flow has to be
  // set as well. ShownKinds keeps the same rule for the SQL path.
  if (kind == "flow" && !include_flow) return false;
  // A group session passes through its participants too, not only through the role stored on the
  // session itself.
  if (!role_id.empty() && str::Trim(s.role_id) != role_id && !SessionHasParticipantRole(role_id, s)) return false;
  if (!keyword.empty()) {
    std::vector<std::string> parts = {s.session_id, s.name, s.role_name, s.role_id, kind};
    for (const Person& p : PeopleFromSessionConfig(s)) {
      parts.push_back(p.role_id);
      parts.push_back(p.name);
    }
    // Joining with line feeds keeps a one-line keyword from matching across two fields: "ab" is
    // not found in a name ending in "a" followed by a role name starting with "b".
    if (str::ToLower(str::Join(parts, "\n")).find(str::ToLower(keyword)) == std::string::npos) return false;
  }
  return true;
}

// The owner's sessions that pass the filters, most recently active first; only the one named
// by session_id when it is not empty, so that a call about one session reads only that one.
Result<std::vector<model::Session>> AccessibleSessions(db::Database& db, int64_t user_id, std::string_view kind,
                                                       std::string_view keyword, std::string_view role_id,
                                                       bool include_flow, std::string_view session_id = {}) {
  // The owner's condition is always part of the query, so a session_id supplied by the model can
  // narrow the result but not reach another user's session.
  auto query = db::Query(db, model::SessionModel()).Where("user_id = ?", {db::V(user_id)});
  if (!session_id.empty()) query.Where("session_id = ?", {db::V(std::string(session_id))});
  auto all = query.Order(model::SessionActivityOrder()).All();
  if (!all) return std::unexpected(all.error());
  std::vector<model::Session> kept;
  // The remaining filters run in memory on the rows read. The loop keeps the query's order, which
  // callers use as the order of their pages.
  for (auto& s : *all)
    if (SessionMatches(kind, keyword, role_id, include_flow, s)) kept.push_back(std::move(s));
  return kept;
}

// --- the directory's page read in SQL ---------------------------------------------------------
// Without a keyword or a role to match (which look into each session's participants), the
// directory's filters and order are the database's: it counts the matching sessions on the
// index of their kinds and walks the index of their activity for the page's rows only, whatever
// the owner has stored. The model's expressions follow SessionKind and ActivityTime.

struct DirectoryPage {
  // Counts all the matching sessions, not just those on the page, so that the caller can tell how
  // many are left.
  int64_t total = 0;
  std::vector<model::Session> sessions;  // the page, in the directory's order
};

// The kinds a filter lets through: one kind, or all; flow sessions only when asked.
std::vector<std::string> ShownKinds(std::string_view kind, bool include_flow) {
  // ("all", false) gives ai and group, ("group", false) gives group, and ("flow", false) gives an
  // empty list, which the caller must turn into a query that matches nothing.
  std::vector<std::string> kinds;
  if (kind == "all") kinds = {"ai", "group", "flow"};
  else kinds = {std::string(kind)};
  if (!include_flow) std::erase(kinds, "flow");
  return kinds;
}

Result<DirectoryPage> DirectoryPageInSQL(db::Database& db, int64_t user_id, std::string_view kind, bool include_flow,
                                         int64_t offset, int64_t limit) {
  // Builds a fresh query at each call, so the count and the page use the same conditions without
  // sharing one builder that already carries an order or a limit.
  auto query = [&] {
    auto q = db::Query(db, model::SessionModel()).Where("user_id = ?", {db::V(user_id)});
    if (kind == "all" && include_flow) return q;
    // Kinds named one by one are looked up in the index; "not flow" would be computed per row.
    db::Args kinds;
    std::string marks;
    for (auto& k : ShownKinds(kind, include_flow)) {
      // Adds one placeholder per kind, in step with the arguments: ai and group give "?, ?" with
      // two values. The kind comes from the model, so it is bound and not written into the SQL.
      marks += marks.empty() ? "?" : ", ?";
      kinds.push_back(db::V(std::move(k)));
    }
    // No kind is left to show. A false condition gives a count of 0 and an empty page without an
    // empty IN list.
    if (kinds.empty()) return q.Where("1 = 0");
    return q.Where(std::string(model::kSessionKindSQL) + " IN (" + marks + ")", std::move(kinds));
  };
  auto total = query().Count();
  if (!total) return Fail(total.error());
  auto page = query().Order(model::SessionActivityOrder()).Limit(limit).Offset(offset).All();
  if (!page) return Fail(page.error());
  return DirectoryPage{.total = *total, .sessions = std::move(*page)};
}

std::string SessionLine(const model::Session& s) {
  const Time t = ActivityTime(s);
  std::vector<std::string> parts = {"id=" + s.session_id, "类型=" + SessionKind(s),
                                    "最近活跃=" + (t.IsZero() ? std::string("未知时间") : FormatMinute(t)),
                                    "消息数=" + std::to_string(s.message_count)};
  if (!s.role_name.empty()) parts.push_back("角色: " + s.role_name);
  return "- " + SessionDisplayName(s) + " | " + str::Join(parts, " | ");
}

std::string PageLine(int64_t offset, int64_t limit) {
  return "- 当前页: offset=" + std::to_string(offset) + ", limit=" + std::to_string(limit);
}

// --- chat_sessions_overview ------------------------------------------------------------------

ToolExecutionResult SessionsOverview(db::Database& db, const Json& args, const model::Session& run) {
  const char* tool = "chat_sessions_overview";
  const std::string keyword = TrimmedArg(args, "keyword");
  const std::string kind = FilterArg(args, "session_type");
  const std::string role_id = TrimmedArg(args, "role_id");
  const bool include_flow = BoolOr(args, "include_flow_sessions", false);
  // Out-of-range numbers are corrected, not refused: an offset of -5 becomes 0, a limit of 0
  // becomes 1 and a limit of 100 becomes 50.
  const int64_t offset = std::max<int64_t>(ArgInt(args, "offset", 0), 0);
  const int64_t limit = std::clamp<int64_t>(ArgInt(args, "limit", 20), 1, 50);
  DirectoryPage page;
  if (keyword.empty() && role_id.empty()) {
    auto read = DirectoryPageInSQL(db, run.user_id, kind, include_flow, offset, limit);
    if (!read) return Failed(tool, read.error().message);
    page = std::move(*read);
  } else {
    auto sessions = AccessibleSessions(db, run.user_id, kind, keyword, role_id, include_flow);
    if (!sessions) return Failed(tool, sessions.error().message);
    // Taken before the page is cut out of the list, because the report needs the number of all
    // matches.
    page.total = static_cast<int64_t>(sessions->size());
    // Both ends are held within the list: with 45 sessions, offset 40 and limit 20 give 40 to 45,
    // and offset 60 gives 45 to 45, an empty page.
    const auto first = std::min<size_t>(offset, sessions->size());
    const auto last = std::min<size_t>(first + limit, sessions->size());
    page.sessions.assign(std::make_move_iterator(sessions->begin() + first),
                         std::make_move_iterator(sessions->begin() + last));
  }
  const int64_t total = page.total;
  std::vector<std::string> lines = {
      "# 聊天记录会话目录", "",
      "- 筛选: " + RenderMemoryFilters({.session_type = kind, .keyword = keyword, .role_id = role_id, .role = "all",
                                        .include_flow = include_flow}),
      "- 命中会话: " + std::to_string(total), PageLine(offset, limit), "", "## 会话列表"};
  // With 45 sessions, offset 20 and limit 20, start is 20 and end is 40, so the report says 5 are
  // left and names offset 40 for the next call. An offset past the last session makes start equal
  // end, and the report says there is nothing to browse.
  const int64_t start = std::min(offset, total), end = std::min(total, offset + limit);
  if (start == end) {
    lines.push_back("- 当前筛选下没有可浏览的会话。");
    return Ok(tool, lines);
  }
  for (const auto& session : page.sessions) lines.push_back(SessionLine(session));
  if (total > end) {
    lines.push_back("");
    lines.push_back("还有 " + std::to_string(total - end) + " 个会话未展示。继续查看可使用 offset=" +
                    std::to_string(end) + " 重新调用 chat_sessions_overview。");
  }
  lines.push_back("");
  lines.push_back("如果要进入某个会话继续浏览，请调用 chat_search(session_id=\"...\")。");
  return Ok(tool, lines);
}

// --- chat_search -----------------------------------------------------------------------------

std::vector<std::string> SplitTerms(std::string_view query) {
  // "Leo ivy LEO" gives "leo" and "ivy": terms are lower-cased to suit SearchText, and repeats are
  // dropped while the first order stays, since the list is also printed in the report.
  std::vector<std::string> terms;
  for (const std::string& word : str::Fields(query)) {
    std::string term = str::ToLower(word);
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  return terms;
}

// Expects text that is already lower-cased. An empty term list gives false, so a caller that wants
// "no terms" to match everything has to test for that first.
bool AnyTermIn(const std::string& lower_text, const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return lower_text.find(t) != std::string::npos; });
}

std::string SearchText(const Summary& s) {
  // File and image entries are searched along with the text, so a message can be found by an
  // attachment alone.
  return str::ToLower(s.plain_text + "\n" + str::Join(s.files, " ") + "\n" + str::Join(s.images, " "));
}

// "会话=...，类型=...[，文件 n][，图片 n]" of a summary's session.
std::string SessionDetails(const Summary& s, const std::map<std::string, const model::Session*>& sessions) {
  // A summary whose session is not in the map still gets a line, with an empty name and the kind
  // "ai".
  auto it = sessions.find(s.session_id);
  std::vector<std::string> parts = {"会话=" + (it == sessions.end() ? "" : SessionDisplayName(*it->second)),
                                    "类型=" + (it == sessions.end() ? std::string("ai") : SessionKind(*it->second))};
  if (!s.files.empty()) parts.push_back("文件 " + std::to_string(s.files.size()));
  if (!s.images.empty()) parts.push_back("图片 " + std::to_string(s.images.size()));
  return str::Join(parts, "，");
}

std::map<std::string, const model::Session*> ById(const std::vector<model::Session>& sessions) {
  // The map points into the vector it is given and copies no session: the vector has to outlive
  // the map and must not grow or be reordered meanwhile.
  std::map<std::string, const model::Session*> by_id;
  for (const auto& s : sessions) by_id.emplace(s.session_id, &s);
  return by_id;
}

std::vector<std::string> SessionIds(const std::vector<model::Session>& sessions) {
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.session_id);
  return ids;
}

// Narrows the search in two stages: first the sessions that pass the filters, then their messages
// one by one through the scan's callback. Hits go into a PageWindow, from which the page and the
// total are reported afterwards.
ToolExecutionResult Search(db::Database& db, const Json& args, const model::Session& run) {
  const char* tool = "chat_search";
  const std::string query = TrimmedArg(args, "query");
  const std::string keyword = TrimmedArg(args, "keyword");
  const std::string kind = FilterArg(args, "session_type");
  std::string session_id = TrimmedArg(args, "session_id");
  const bool current_only = BoolOr(args, "current_session_only", true);
  const std::string role_id = TrimmedArg(args, "role_id");
  const std::string role = NormalizedRole(ArgString(args, "role"));
  const std::string sender_id = TrimmedArg(args, "sender_role_id");
  const std::string sender_name = TrimmedArg(args, "sender_name");
  const bool include_tools = BoolOr(args, "include_tool_messages", false);
  const bool include_flow = BoolOr(args, "include_flow_sessions", false);
  const int64_t snippet = std::clamp<int64_t>(ArgInt(args, "snippet_length", 120), 40, 240);
  // A bad date is reported before the database is asked for anything.
  auto dates = ParseDateRange(args, false);
  if (!dates) return Failed(tool, dates.error().message);
  // A session_id given by the caller wins over current_session_only, whose default is true. The
  // flag is worked out before session_id is filled in below, as afterwards the two cases would
  // look alike in the report.
  const bool current_limit = session_id.empty() && current_only;
  if (current_limit) session_id = run.session_id;

  // The other filters apply to a named session as well: a group session's id with session_type
  // "ai" gives an empty list.
  auto sessions = AccessibleSessions(db, run.user_id, kind, keyword, role_id, include_flow, session_id);
  if (!sessions) return Failed(tool, sessions.error().message);
  const std::string filters = RenderMemoryFilters({.session_type = kind, .keyword = keyword, .role_id = role_id,
                                                   .role = role, .include_tools = include_tools,
                                                   .start_text = dates->start_text, .end_text = dates->end_text,
                                                   .include_flow = include_flow});
  // Finding no session is a valid answer, not a failure; it repeats the filters so that the model
  // can see what to loosen.
  if (sessions->empty())
    return Ok(tool, {"# 聊天记录搜索/筛选结果", "", "- 关键词: " + query, "- 筛选: " + filters,
                     "- 没有找到可搜索的会话。"});

  const auto by_id = ById(*sessions);
  const std::vector<std::string> terms = SplitTerms(query);
  const int64_t offset = std::max<int64_t>(ArgInt(args, "offset", 0), 0);
  const int64_t limit = std::clamp<int64_t>(ArgInt(args, "limit", 10), 1, 20);
  PageWindow window(offset, limit);
  // Says whether a look at the raw stored text is enough to rule a message out. It depends on the
  // terms and on whether tool messages are wanted, so it is settled once before the scan.
  const bool stored_text_decides = StoredTextDecides(terms, include_tools);
  auto scanned = ScanMessages(db, {.session_ids = SessionIds(*sessions), .role = role, .dates = *dates},
                              [&](const StoredMessage& m) {
                                // The tests run from cheap to costly: most of the work lies in
                                // decoding and summarizing, and this one drops a message before
                                // either begins.
                                if (stored_text_decides && !StoredTextHasAny(m.content_json, terms)) return;
                                const Json blocks = ContentBlocks(m.content_json);
                                auto s = Summarize(m, blocks, snippet, include_tools, Flavor::kBuiltin);
                                // A message without a summary is skipped and does not count as a
                                // hit.
                                if (!s) return;
                                auto session = by_id.find(m.session_id);
                                // Fills in the sender that SenderMatches compares on the next
                                // line, so the two must stay in this order.
                                ApplySummarySender(*s, session == by_id.end() ? nullptr : session->second, m, blocks);
                                if (!SenderMatches(sender_id, sender_name, *s)) return;
                                // Still needed after the raw-text test, since a term may occur in
                                // the stored JSON without occurring in the summary's text, files
                                // or images. One matching term is enough.
                                if (!terms.empty() && !AnyTermIn(SearchText(*s), terms)) return;
                                // Every hit is handed over, also those outside the requested page,
                                // because the total printed below is taken from the window.
                                window.Add(std::move(*s));
                              });
  if (!scanned) return Failed(tool, scanned.error().message);

  std::vector<std::string> lines = {
      "# 聊天记录搜索/筛选结果", "",
      "- 关键词: " + FirstNonEmpty({query, "无"}),
      "- 关键词分词: " + (terms.empty() ? std::string("无") : str::Join(terms, " / ")),
      std::string("- 关键词匹配: ") + (terms.size() >= 2 ? "多关键词任意命中" : "单关键词"),
      "- 筛选: " + filters,
      "- 发送者筛选: " + RenderSenderFilter(sender_id, sender_name),
      std::string("- 当前会话限制: ") + (current_limit ? "是" : "否"),
      "- 搜索会话: " + std::to_string(sessions->size()) + " 个",
      "- 命中消息: " + std::to_string(window.Total()) + " 条",
      PageLine(offset, limit), "", "## 结果"};
  // The callback supplies the ids along with the session details, since the model needs message_id
  // and sender_role_id for its follow-up calls.
  for (auto& line : RenderSummaryPage(window, [&](const Summary& s) {
         return "session_id=" + s.session_id + " | id=" + s.message_id +
                (s.sender_id.empty() ? "" : " | sender_role_id=" + s.sender_id) + " | " + SessionDetails(s, by_id);
       }))
    lines.push_back(std::move(line));
  AppendPageEnd(lines, window, "条结果", "chat_search",
                "如果要展开某条消息详情或上下文，请调用 chat_message_context(message_id=\"...\", before=..., after=...)。");
  return Ok(tool, lines);
}

// --- chat_message_context --------------------------------------------------------------------

ToolExecutionResult MessageContext(db::Database& db, const Json& args, const model::Session& run) {
  // Finds the message first, then renders its surroundings. Access rests on the first step: the
  // lookup covers only sessions AccessibleSessions returned for the run's owner, so a message id
  // alone does not open a foreign session.
  const char* tool = "chat_message_context";
  const std::string message_id = TrimmedArg(args, "message_id");
  if (message_id.empty()) return Failed(tool, "message_id 不能为空");
  std::string session_id = TrimmedArg(args, "session_id");
  if (session_id.empty() && BoolOr(args, "current_session_only", true)) session_id = run.session_id;
  // No kind, keyword or role is applied here; ownership, the flow flag and the session id decide
  // what can be read.
  auto sessions =
      AccessibleSessions(db, run.user_id, "all", "", "", BoolOr(args, "include_flow_sessions", false), session_id);
  if (!sessions) return Failed(tool, sessions.error().message);
  if (sessions->empty()) return Failed(tool, "当前筛选下没有可访问的会话。");
  std::optional<StoredMessage> found;
  auto looked = ScanMessages(db, {.session_ids = SessionIds(*sessions), .newest_first = false, .limit = 1,
                                  .message_ids = {message_id}},
                             [&found](const StoredMessage& m) { found = m; });
  // A failed scan and an absent message get the same reply, which does not reveal whether the id
  // exists in a session the user cannot read.
  if (!looked || !found) return Failed(tool, "未找到该消息，或当前无权访问。");
  // The map is a temporary, but the pointer taken from it refers to an element of sessions, which
  // lives until the function returns. The lookup relies on the scan having been limited to these
  // sessions' ids.
  const model::Session* session = ById(*sessions).at(found->session_id);
  // With before and after both 0 the range holds just the message itself. A larger request is cut
  // to 30 messages on either side and 1200 characters.
  auto lines = RenderMessageContext(db, {.session = session,
                                         .message_id = message_id,
                                         .before = std::clamp<int64_t>(ArgInt(args, "before", 5), 0, 30),
                                         .after = std::clamp<int64_t>(ArgInt(args, "after", 5), 0, 30),
                                         .max_chars = std::clamp<int64_t>(ArgInt(args, "max_chars", 300), 80, 1200),
                                         .include_tools = BoolOr(args, "include_tool_messages", false),
                                         .same_sender = BoolOr(args, "same_sender_only", false)});
  if (!lines) return Failed(tool, lines.error().message);
  return Ok(tool, *lines);
}

// --- chat_people_overview --------------------------------------------------------------------

std::string RoleTypeForRole(const model::Role& role) {
  // The system flag is tested first, so a system role stays "system" even when its id or
  // description bears the mark of an import.
  if (role.is_system) return "system";
  if (role.role_id.starts_with("chat_import_") || role.description.find("聊天记录导入") != std::string::npos)
    return "imported";
  return "agent";
}

bool PersonMatches(std::string_view keyword, std::string_view role_type, const Person& p) {
  const std::string filter = str::ToLower(FirstNonEmpty({str::Trim(role_type), "all"}));
  if (filter != "all" && str::ToLower(p.role_type) != filter) return false;
  if (keyword.empty()) return true;
  // The session's name and id are part of the text, so a keyword that matches a group's name
  // brings up the people in that group.
  const std::string text = str::ToLower(p.role_id + "\n" + p.name + "\n" + p.session_name + "\n" + p.session_id);
  return text.find(str::ToLower(keyword)) != std::string::npos;
}

// Entries under their identity keys, in the order they were first seen.
class People {
 public:
  // The key sets who counts as the same person. Role r1 in session s1 gets "session::s1::r1", r1
  // from the role table gets "role::r1", and a nameless id's counterpart, a sender "Leo" without
  // an id, gets "session::s1::leo". One role active in two sessions therefore has two entries,
  // each with its own message count.
  void Add(Person p) {
    if (p.role_id.empty() && p.name.empty()) return;
    std::string key = p.role_id.empty()      ? "session::" + p.session_id + "::" + str::ToLower(p.name)
                      : p.session_id.empty() ? "role::" + p.role_id
                                             : "session::" + p.session_id + "::" + p.role_id;
    // The size before the append is the position the new entry will take. Positions are stored and
    // not pointers, because the vector may move its elements as it grows.
    auto [it, fresh] = index_.try_emplace(std::move(key), entries_.size());
    if (fresh) {
      entries_.push_back(std::move(p));
      return;
    }
    Person& e = entries_[it->second];
    // Values already known stay and only blanks are filled, so whoever is added first decides the
    // name shown.
    if (e.name.empty()) e.name = p.name;
    if (e.role_id.empty()) e.role_id = p.role_id;
    // "agent" is the type given when nothing more exact is known, so a later type may replace it;
    // "user", "imported" and "system" are kept.
    if (e.role_type.empty() || e.role_type == "agent")
      e.role_type = FirstNonEmpty({str::Trim(p.role_type), str::Trim(e.role_type)});
    if (e.session_id.empty()) {
      e.session_id = p.session_id;
      e.session_name = p.session_name;
      e.session_type = p.session_type;
    }
    e.message_count += p.message_count;
    // Keeps the latest time whatever order the messages arrive in; an entry without messages has a
    // zero time and changes nothing.
    if (p.last_message_at > e.last_message_at) e.last_message_at = p.last_message_at;
  }
  // Gives out the list itself so that the caller can sort it in place. Sorting makes the positions
  // in index_ stale, so no Add may follow.
  std::vector<Person>& Entries() { return entries_; }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<Person> entries_;
};

std::string PersonLine(int64_t n, const Person& p) {
  std::vector<std::string> facts = {"role_id=" + FirstNonEmpty({str::Trim(p.role_id), "无"}),
                                    "来源=" + FirstNonEmpty({str::Trim(p.role_type), "agent"})};
  // Facts that are not known are left out of the line, so a role from the role table shows no
  // session, count or time.
  if (!p.session_id.empty()) {
    facts.push_back("会话=" + FirstNonEmpty({str::Trim(p.session_name), str::Trim(p.session_id)}));
    facts.push_back("session_id=" + p.session_id);
    facts.push_back("会话类型=" + FirstNonEmpty({str::Trim(p.session_type), "ai"}));
  }
  if (p.message_count > 0) facts.push_back("消息数=" + std::to_string(p.message_count));
  if (!p.last_message_at.IsZero()) facts.push_back("最近消息=" + FormatMinute(p.last_message_at));
  return std::to_string(n) + ". " + FirstNonEmpty({str::Trim(p.name), str::Trim(p.role_id), "未知"}) + " | " +
         str::Join(facts, " | ");
}

ToolExecutionResult PeopleOverview(db::Database& db, const Json& args, const model::Session& run) {
  const char* tool = "chat_people_overview";
  const std::string keyword = TrimmedArg(args, "keyword");
  const bool current_only = BoolOr(args, "current_session_only", true);
  // Remembered separately because session_filter may be filled with the current session below; the
  // report has to tell that case from a session the caller named.
  const bool no_session_arg = TrimmedArg(args, "session_id").empty();
  std::string session_filter = TrimmedArg(args, "session_id");
  // If the filter is still empty after this, the overview is global and also takes in the role
  // table.
  if (session_filter.empty() && current_only) session_filter = run.session_id;
  const std::string role_type = FilterArg(args, "role_type");
  const std::string kind = FilterArg(args, "session_type");
  const bool include_flow = BoolOr(args, "include_flow_sessions", false);
  const int64_t offset = std::max<int64_t>(ArgInt(args, "offset", 0), 0);
  const int64_t limit = std::clamp<int64_t>(ArgInt(args, "limit", 20), 1, 50);

  auto sessions = AccessibleSessions(db, run.user_id, kind, "", "", include_flow, session_filter);
  if (!sessions) return Failed(tool, sessions.error().message);
  People people;
  // Each record is filtered before it is merged, so a message adds to a person's count only if its
  // own sender and session match the keyword and the role type.
  auto add = [&](Person p) {
    if (PersonMatches(keyword, role_type, p)) people.Add(std::move(p));
  };
  if (!session_filter.empty()) {
    // Unlike an empty global result, a single session that is not found is a failure, because the
    // caller expected that one to exist.
    if (sessions->empty()) return Failed(tool, "未找到指定会话，或当前用户无权访问。");
  } else {
    // Reads active roles that the user created or that have no creator, plus system, public and
    // shared ones. The parentheses keep is_active binding on all of these alternatives.
    auto roles = db::Query(db, model::RoleModel())
                     .Where("is_active = 1 AND (created_by = ? OR created_by IS NULL OR is_system = 1 OR "
                            "is_public = 1 OR is_shared = 1)",
                            {db::V(run.user_id)})
                     .Order("id ASC")
                     .All();
    if (!roles) return Failed(tool, roles.error().message);
    for (const auto& r : *roles) add({.role_id = r.role_id, .name = r.name, .role_type = RoleTypeForRole(r)});
  }
  // Participants go in before the messages, so members who have not written yet are listed with no
  // count, and the configured name takes precedence over the one a message carries.
  for (const auto& s : *sessions)
    for (Person& p : PeopleFromSessionConfig(s)) add(std::move(p));
  const auto by_id = ById(*sessions);
  // Every message with a known sender adds a record with a count of 1 and its own time;
  // People::Add turns these into totals per person and session.
  auto scanned = ScanMessages(db, {.session_ids = SessionIds(*sessions)}, [&](const StoredMessage& m) {
    const model::Session& s = *by_id.at(m.session_id);
    const Sender sender = ExtractMessageSender(&s, m);
    if (sender.id.empty() && sender.name.empty()) return;
    // A message stored under the role "user" counts as the user's even when its sender id says
    // something else; otherwise the id decides, as in ParticipantRoleType.
    const std::string type = sender.id == "user" || m.role == "user" ? "user"
                             : sender.id.starts_with("chat_import_") ? "imported"
                                                                     : "agent";
    add({.role_id = sender.id, .name = sender.name, .role_type = type, .session_id = s.session_id,
         .session_name = SessionDisplayName(s), .session_type = SessionKind(s), .message_count = 1,
         .last_message_at = m.created_at});
  });
  if (!scanned) return Failed(tool, scanned.error().message);

  std::vector<Person>& entries = people.Entries();
  // Most messages first, then the most recent, then by name. Each page is a new call that builds
  // the whole list again, so full ties keep their first-seen order to make pages with different
  // offsets fit together.
  std::stable_sort(entries.begin(), entries.end(), [](const Person& a, const Person& b) {
    if (a.message_count != b.message_count) return a.message_count > b.message_count;
    if (a.last_message_at != b.last_message_at) return a.last_message_at > b.last_message_at;
    return a.name < b.name;
  });
  const auto total = static_cast<int64_t>(entries.size());
  std::vector<std::string> lines = {
      "# 可见人/角色列表", "",
      "- 人名筛选: " + FirstNonEmpty({keyword, "无"}),
      "- 角色来源: " + role_type,
      "- 会话ID: " + FirstNonEmpty({session_filter, "全局"}),
      std::string("- 当前会话限制: ") + (current_only && no_session_arg ? "是" : "否"),
      "- 会话类型: " + kind,
      "- 命中: " + std::to_string(total) + " 个",
      PageLine(offset, limit), "", "## 人/角色"};
  const int64_t start = std::min(offset, total), end = std::min(total, offset + limit);
  if (start == end) {
    lines.push_back("- 没有找到匹配的人/角色。");
    return Ok(tool, lines);
  }
  // The number shown is the place in the whole list, not on the page: with offset 20 the first
  // line is numbered 21.
  for (int64_t i = start; i < end; ++i) lines.push_back(PersonLine(i + 1, entries[i]));
  if (total > end)
    lines.push_back("还有 " + std::to_string(total - end) + " 个未展示。继续查看可使用 offset=" + std::to_string(end) +
                    " 重新调用 chat_people_overview。");
  lines.push_back("后续精确搜索请优先使用这里返回的 role_id 作为 sender_role_id。");
  return Ok(tool, lines);
}

using Handler = ToolExecutionResult (*)(db::Database&, const Json&, const model::Session&);

// Wraps a handler as a tool offered to every session. The handler is a plain function pointer and
// is copied, while ctx is held by reference and its database is looked up at each call.
ToolDefinition Tool(const ModuleContext& ctx, const char* name, std::string description, Json parameters,
                    Handler handler) {
  return {.name = name,
          .description = std::move(description),
          .parameters = std::move(parameters),
          .offered = nullptr,
          .execute = [&ctx, handler](const ContextPtr&, const Json& args, const model::Session& s) {
            return handler(*ctx.db, args, s);
          }};
}

}  // namespace chat_parts

std::vector<ToolDefinition> ChatTools(const ModuleContext& ctx) {
  using namespace chat_parts;
  // The ranges told to the model here and in the schemas below repeat the defaults and clamps in
  // the handlers, such as ArgInt(..., 20) held within 1 to 50; change both together.
  const char* kLimit20 = "返回会话数，默认 20，最大 50";
  const char* kOffset = "分页偏移，从 0 开始";
  const char* kFlow = "是否包含隐藏的心流会话，默认 false";
  std::vector<ToolDefinition> tools;
  tools.push_back(Tool(
      ctx, "chat_sessions_overview",
      "列出当前用户可访问的会话目录，用于先定位要搜索的聊天范围。可按会话标题、群聊名、角色名、参与者名、角色ID筛选；"
      "适合回答“有哪些相关会话”“某个群聊的 session_id 是什么”“先找到干就完了这个群”。默认不包含隐藏的心流会话。",
      kit::ObjectParameters({{"keyword", Prop("string", "按会话标题、群聊名、角色名、参与者名、session_id 等筛选")},
              {"session_type", Prop("string", "会话类型筛选：all/ai/group/chat/flow。查群聊时用 group")},
              {"role_id", Prop("string", "按角色ID筛选会话；群聊会匹配成员角色")},
              {"limit", Prop("integer", kLimit20)},
              {"offset", Prop("integer", kOffset)},
              {"include_flow_sessions", Prop("boolean", kFlow)}}),
      SessionsOverview));
  // The role ids this tool lists feed sender_role_id in chat_search, which keeps two people of the
  // same name apart.
  tools.push_back(Tool(
      ctx, "chat_people_overview",
      "列出当前用户可见的人/角色，用于按人搜索聊天记录前先定位 role_id，避免重名。默认 current_session_only=true，"
      "只返回当前正在对话的会话里出现过的人；如果要全局查找所有可见角色和所有历史会话里出现过的人，显式传 "
      "current_session_only=false 且不传 session_id；如果只查某个指定会话里的人，传 session_id。典型流程：用户说"
      "“林远六月说过什么” -> 先找 role_id，再用 chat_search(sender_role_id=...) 查消息。",
      kit::ObjectParameters({{"keyword", Prop("string", "按人名、昵称、角色ID筛选，例如 张三/林远/Leo")},
              {"current_session_only",
               Prop("boolean", "是否限制为当前正在对话的会话，默认 true。全局查找人/角色时传 false 且不传 "
                               "session_id；指定会话查人时传 session_id")},
              {"session_id",
               Prop("string", "可选，只列出某个会话里出现过的人；传了 session_id 时优先使用它，不受 "
                              "current_session_only 默认值影响")},
              {"role_type", Prop("string", "角色来源筛选：all/agent/imported/system/user")},
              {"session_type", Prop("string", "会话类型筛选：all/ai/group/chat/flow")},
              {"limit", Prop("integer", "返回条数，默认 20，最大 50")},
              {"offset", Prop("integer", kOffset)},
              {"include_flow_sessions", Prop("boolean", kFlow)}}),
      PeopleOverview));
  // No argument is required: without a query the tool lists messages by the other filters alone.
  tools.push_back(Tool(
      ctx, "chat_search",
      "搜索或筛选聊天消息，是主要的聊天记录查询工具。默认 current_session_only=true，只查当前正在对话的会话；"
      "如果要全局/跨会话搜索，显式传 current_session_only=false 且不传 session_id；如果只查某个指定会话，传 "
      "session_id。可按关键词、具体发送者、会话、会话类型、日期范围组合查询。query 可为空；query "
      "中用空格分隔的多个词会按多个关键词搜索，默认命中任意一个词就返回。适合“某人六月说过什么”“当前会话刚才提到过"
      "什么”“某个群里某人说过什么”。返回摘要和 message_id；需要看上下文时再调用 chat_message_context。",
      kit::ObjectParameters({{"query", Prop("string", "要搜索的关键词；可为空。用空格分隔多个关键词时，默认命中任意一个关键词就"
                                       "返回，例如 \"林总 Leo Ivy Nora\" 会分别搜索这 4 个词")},
              {"current_session_only",
               Prop("boolean", "是否限制为当前正在对话的会话，默认 true。全局/跨会话搜索时传 false 且不传 "
                               "session_id；指定会话搜索时传 session_id")},
              {"keyword", Prop("string", "先按会话标题、群聊名、角色名、参与者名筛一层，再搜索消息")},
              {"session_type", Prop("string", "会话类型筛选：all/ai/group/chat/flow。查群聊时用 group")},
              {"session_id",
               Prop("string", "只搜索某个指定会话。全局/跨会话搜索时不要传；当前会话搜索时也不需要传")},
              {"role_id", Prop("string", "按角色ID筛选会话，群聊会匹配成员角色")},
              {"role", Prop("string", "消息角色筛选：all/user/assistant/system")},
              {"sender_role_id",
               Prop("string", "按具体发送者角色ID精确筛选。优先使用 chat_people_overview 得到的 role_id；"
                              "查某个人说过什么时优先用它")},
              {"sender_name", Prop("string", "按具体发送者名称模糊筛选；存在重名时应先用 chat_people_overview 消除歧义")},
              {"start_date", Prop("string", "消息开始日期，格式 YYYY-MM-DD")},
              {"end_date", Prop("string", "消息结束日期，格式 YYYY-MM-DD")},
              {"limit", Prop("integer", "返回条数，默认 10，最大 20")},
              {"offset", Prop("integer", kOffset)},
              {"snippet_length", Prop("integer", "每条摘要最大长度，默认 120，最大 240")},
              {"include_tool_messages", Prop("boolean", "是否搜索工具调用/工具结果，默认 false")},
              {"include_flow_sessions", Prop("boolean", kFlow)}}),
      Search));
  // message_id is the one argument named as required among the four tools, and MessageContext
  // still refuses a blank one itself.
  tools.push_back(Tool(
      ctx, "chat_message_context",
      "按 message_id 查看目标消息详情及上下文。默认 current_session_only=true，只在当前正在对话的会话里找目标消息；"
      "如果要展开全局/跨会话搜索结果，传 current_session_only=false 且不传 session_id；如果要展开某个指定会话里的"
      "消息，传 session_id。用于 chat_search 找到摘要后展开前后聊天记录，也可 before=0、after=0 只看这一条详情。",
      kit::ObjectParameters({{"message_id", Prop("string", "目标 message_id")},
              {"current_session_only",
               Prop("boolean", "是否限制为当前正在对话的会话，默认 true。展开全局/跨会话搜索结果时传 false 且不传 "
                               "session_id；展开指定会话消息时传 session_id")},
              {"session_id", Prop("string", "可选，限制目标消息必须属于某个指定会话。全局/跨会话展开时不要传；"
                                            "当前会话展开时也不需要传")},
              {"before", Prop("integer", "目标消息之前返回多少条，默认 5，最大 30")},
              {"after", Prop("integer", "目标消息之后返回多少条，默认 5，最大 30")},
              {"max_chars", Prop("integer", "每条消息正文最大返回长度，默认 300，最大 1200")},
              {"include_tool_messages", Prop("boolean", "是否包含工具调用/工具结果，默认 false")},
              {"include_flow_sessions", Prop("boolean", "是否允许读取心流会话，默认 false")},
              {"same_sender_only", Prop("boolean", "是否只返回同一发送者的上下文，默认 false")}},
             {"message_id"}),
      MessageContext));
  return tools;
}

}  // namespace orv::agent::zede::tools::history
