// The chat-history tools as the platform endpoint serves them to outside agents. Same names and
// purpose as the built-in ones, over the same summary layer, but with their own session scope
// (stored session types, the calling session by default), a cap of the 3,000 newest messages
// for search and people, summaries without references, and their own texts. They are run by
// the endpoint under "platform_" + name and never offered to the built-in runtime's model.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "modules/agent/model/activity_order.h"
#include "modules/agent/model/role.h"
#include "modules/agent/runtime/zede/tools/history.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::zede::tools::history {

// Named, not anonymous: the unity build compiles this file with its neighbours.
namespace platform_parts {

using ::orv::contract::ModuleContext;

// Limits what the scan delivers, before the sender and keyword tests of Search, so hit totals and
// pages refer to messages within this cap.
constexpr int64_t kMessageCap = 3000;

// The endpoint's readers: texts trimmed, flags only as JSON booleans.
std::string Arg(const Json& args, const char* key) { return str::Trim(ArgString(args, key)); }
bool Flag(const Json& args, const char* key) { return ArgBool(args, key); }
// current_session_only: true unless given as the JSON value false.
bool CurrentOnly(const Json& args) {
  // A missing value, null, 0 or the string "false" all keep the narrow scope; widening it takes a
  // real JSON false.
  auto it = args.find("current_session_only");
  return it == args.end() || !it->is_boolean() || it->get<bool>();
}
// True only for an explicit false without a session_id. {"current_session_only": false} qualifies;
// adding session_id="s1" does not. PeopleOverview uses it to decide whether roles without any
// session belong in the list.
bool GlobalLookup(const Json& args) {
  auto it = args.find("current_session_only");
  return it != args.end() && it->is_boolean() && !it->get<bool>() && Arg(args, "session_id").empty();
}
// Picks a display value with a fallback, such as name before id. The views may point into
// temporary strings: these live until the end of the calling expression, and the result is a copy
// of its own.
std::string First(std::initializer_list<std::string_view> values) { return str::Trim(FirstNonEmpty(values)); }

// The order of tests matters: a blank id counts as the user, then the prefix is checked, and
// whatever is left is an agent. So "chat_import_42" gives "imported" and "r7" gives "agent".
std::string RoleSource(std::string_view role_id) {
  const std::string id = str::Trim(role_id);
  if (id.empty() || id == "user") return "user";
  if (id.starts_with("chat_import_")) return "imported";
  return "agent";
}

// Marks the result as successful. MessageContext, which also needs failures, builds those with a
// lambda of its own.
ToolExecutionResult Text(const char* tool, const std::vector<std::string>& lines) {
  return {.tool_name = tool, .success = true, .content = str::Join(lines, "\n")};
}

// The owner's sessions: one named session (flow ones too), or all, flow ones only when asked;
// narrowed by the stored session type. A failed read is an empty list.
std::vector<model::Session> AccessibleSessions(db::Database& db, const model::Session& run, const std::string& id,
                                               const std::string& type, bool include_flow) {
  // The owner condition is set first and applies to each query, so a session_id belonging to
  // another user finds nothing.
  auto q = db::Query(db, model::SessionModel()).Where("user_id = ?", {db::V(run.user_id)});
  // The flow exclusion hangs on the else branch: naming a session is enough to reach a flow one.
  // Without an id, session_type="flow" finds nothing unless include_flow is also set, because both
  // conditions then apply.
  if (!id.empty()) q.Where("session_id = ?", {db::V(id)});
  else if (!include_flow) q.Where("session_type <> 'flow'");
  if (!type.empty() && type != "all") q.Where("session_type = ?", {db::V(type)});
  // SessionsOverview pages through the rows in this order and does not sort again.
  auto rows = q.Order(std::string(model::kByActivitySQL)).All();
  return rows ? std::move(*rows) : std::vector<model::Session>{};
}

// An explicit session_id wins, then the calling session, then all sessions of the owner.
// session_type still narrows the outcome, so asking for "group" while the calling session is of
// another type gives an empty list.
std::vector<model::Session> ScopedSessions(db::Database& db, const Json& args, const model::Session& run) {
  std::string id = Arg(args, "session_id");
  if (id.empty() && CurrentOnly(args)) id = run.session_id;
  return AccessibleSessions(db, run, id, str::ToLower(Arg(args, "session_type")), Flag(args, "include_flow_sessions"));
}

// The pointers lead into the caller's vector, which must stay alive and unchanged while they are
// used. The callers hold it as const for that reason.
std::map<std::string, const model::Session*> ById(const std::vector<model::Session>& sessions) {
  std::map<std::string, const model::Session*> by_id;
  for (const auto& s : sessions) by_id.emplace(s.session_id, &s);
  return by_id;
}

std::vector<std::string> Ids(const std::vector<model::Session>& sessions) {
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.session_id);
  return ids;
}

std::string PageLine(int64_t offset, int64_t limit) {
  return "- 当前页: offset=" + std::to_string(offset) + ", limit=" + std::to_string(limit);
}

// --- chat_sessions_overview ------------------------------------------------------------------

ToolExecutionResult SessionsOverview(db::Database& db, const Json& args, const model::Session& run) {
  const int64_t limit = std::clamp<int64_t>(ArgInt(args, "limit", 20), 1, 50);
  const int64_t offset = std::max<int64_t>(ArgInt(args, "offset", 0), 0);
  const std::string keyword = str::ToLower(Arg(args, "keyword"));
  const std::string role_id = Arg(args, "role_id");
  auto sessions = AccessibleSessions(db, run, "", str::ToLower(Arg(args, "session_type")),
                                     Flag(args, "include_flow_sessions"));
  std::erase_if(sessions, [&](const model::Session& s) {
    // Returning true drops the session. A role counts if it is the session's own role or if its id
    // occurs anywhere in the stored config text; this comparison respects case, while the keyword
    // test below does not.
    if (!role_id.empty() && s.role_id != role_id && s.config_json.find(role_id) == std::string::npos) return true;
    // Comes after the role test, so an empty keyword lifts only the keyword filter.
    if (keyword.empty()) return false;
    const std::string text =
        str::ToLower(s.session_id + "\n" + s.name + "\n" + s.role_id + "\n" + s.role_name + "\n" + s.config_json);
    return text.find(keyword) == std::string::npos;
  });
  const auto total = static_cast<int64_t>(sessions.size());
  std::vector<std::string> lines = {"# 会话目录", "", "- 命中会话: " + std::to_string(total), PageLine(offset, limit),
                                    "", "## 会话"};
  // Both ends are held to total, so an offset past the end gives an empty page. With 45 sessions,
  // offset=40 and limit=20 run from 40 to 45; offset=60 makes both ends 45 and prints the
  // not-found line.
  const int64_t start = std::min(offset, total), end = std::min(total, offset + limit);
  if (start == end) lines.push_back("- 没有找到匹配会话。");
  for (int64_t i = start; i < end; ++i) {
    const model::Session& s = sessions[i];
    // Numbers count across pages: at offset 40 the first entry is 41. The fallbacks keep a session
    // with a blank name, type or role readable.
    lines.push_back(std::to_string(i + 1) + ". " + First({s.name, s.session_id}) + " | session_id=" + s.session_id +
                    " | 类型=" + First({s.session_type, "ai"}) + " | 角色=" + First({s.role_name, "无"}) + " (" +
                    First({s.role_id, "无"}) + ") | 最近=" + FormatMinute(s.last_activity));
  }
  return Text("chat_sessions_overview", lines);
}

// --- chat_people_overview --------------------------------------------------------------------

struct Person {
  std::string role_id;
  std::string name;
  std::string role_type;
  // Points into the sessions vector of PeopleOverview; null for a role that was added from the
  // role table without a session.
  const model::Session* session = nullptr;
  int64_t count = 0;
  // Starts as the zero time and is only raised by add; while it is still zero, no time is printed.
  Time last;
};

// Collects people from three sources through add, in order: the sessions' own roles, the senders
// of messages, and for a global lookup the role table. The order decides whose name is kept and
// how equal times are sorted.
ToolExecutionResult PeopleOverview(db::Database& db, const Json& args, const model::Session& run) {
  const int64_t limit = std::clamp<int64_t>(ArgInt(args, "limit", 20), 1, 50);
  const int64_t offset = std::max<int64_t>(ArgInt(args, "offset", 0), 0);
  const std::string keyword = str::ToLower(Arg(args, "keyword"));
  // A missing or blank role_type becomes "all", which switches the filter off.
  const std::string role_type = First({str::ToLower(Arg(args, "role_type")), "all"});
  const auto sessions = ScopedSessions(db, args, run);
  const auto by_id = ById(sessions);

  // Maps a key to a position in people, not to a pointer, because push_back may move the elements.
  // The positions are no longer valid once erase_if has run, so add must not be called after that.
  std::unordered_map<std::string, size_t> index;
  std::vector<Person> people;
  auto add = [&](std::string_view role_id, std::string_view name, std::string type, const Time& at,
                 const model::Session* session) {
    std::string id = str::Trim(role_id), n = str::Trim(name);
    // With neither id nor name there is nothing to show or to build a key from.
    if (id.empty() && n.empty()) return;
    // One entry per person and session. Role "r7" in sessions s1 and s2 gives "r7|s1" and "r7|s2",
    // and from the role table "r7|". The name stands in for the id only when the id is blank.
    const std::string key = First({id, n}) + "|" + (session ? session->session_id : "");
    auto [it, fresh] = index.try_emplace(key, people.size());
    // Name and type are fixed by the first call for a key; a later call with another spelling of
    // the name only touches count and last.
    if (fresh) people.push_back({.role_id = id, .name = n, .role_type = std::move(type), .session = session});
    Person& p = people[it->second];
    ++p.count;
    // Messages may arrive in any order, so the latest time is kept by comparison and not by taking
    // the last one seen.
    if (at > p.last) p.last = at;
  };
  for (const auto& s : sessions) add(s.role_id, s.role_name, RoleSource(s.role_id), s.last_activity, &s);
  (void)ScanMessages(db, {.session_ids = Ids(sessions), .limit = kMessageCap}, [&](const StoredMessage& m) {
    const model::Session* s = by_id.at(m.session_id);
    // The session is passed along with the message so that the sender can be worked out from both.
    const Sender sender = ExtractMessageSender(s, m);
    add(sender.id, sender.name, RoleSource(sender.id), m.created_at, s);
  });
  // Limited to a global lookup, because these roles belong to no session and would not fit a list
  // restricted to one. Taken are active roles that have no creator or were created by this user.
  if (GlobalLookup(args)) {
    auto roles = db::Query(db, model::RoleModel())
                     .Where("(created_by IS NULL OR created_by = ?) AND is_active = 1", {db::V(run.user_id)})
                     .All();
    if (roles)
      for (const auto& r : *roles) add(r.role_id, r.name, RoleSource(r.role_id), r.updated_at, nullptr);
  }
  std::erase_if(people, [&](const Person& p) {
    // type holds the word from RoleSource, so the filter compares against that and not against a
    // stored field.
    if (role_type != "all" && role_type != p.role_type) return true;
    if (keyword.empty()) return false;
    // The null checks are needed for entries from the role table; for them only id and name are
    // searched.
    const std::string text = str::ToLower(p.role_id + "\n" + p.name + "\n" + (p.session ? p.session->name : "") +
                                          "\n" + (p.session ? p.session->session_id : ""));
    return text.find(keyword) == std::string::npos;
  });
  // Most recent first. The sort is stable, so entries with the same time keep the order in which
  // add created them, and pages do not shuffle between ties.
  std::stable_sort(people.begin(), people.end(), [](const Person& a, const Person& b) { return a.last > b.last; });

  const auto total = static_cast<int64_t>(people.size());
  std::vector<std::string> lines = {"# 可见人员/角色", "", "- 命中: " + std::to_string(total), PageLine(offset, limit),
                                    "", "## 人员"};
  // Same paging as in SessionsOverview: start equals end both when nothing matched and when the
  // offset lies past the last entry.
  const int64_t start = std::min(offset, total), end = std::min(total, offset + limit);
  if (start == end) lines.push_back("- 没有找到匹配人员。");
  for (int64_t i = start; i < end; ++i) {
    const Person& p = people[i];
    std::vector<std::string> facts = {"role_id=" + First({p.role_id, "无"}), "来源=" + p.role_type};
    // Entries without a session skip all three session facts instead of showing empty ones.
    if (p.session != nullptr && !p.session->session_id.empty()) {
      facts.push_back("会话=" + First({p.session->name, p.session->session_id}));
      facts.push_back("session_id=" + p.session->session_id);
      facts.push_back("会话类型=" + First({p.session->session_type, "ai"}));
    }
    facts.push_back("消息数=" + std::to_string(p.count));
    if (!p.last.IsZero()) facts.push_back("最近消息=" + FormatMinute(p.last));
    lines.push_back(std::to_string(i + 1) + ". " + First({p.name, p.role_id, "未知"}) + " | " + str::Join(facts, " | "));
  }
  return Text("chat_people_overview", lines);
}

// --- chat_search -----------------------------------------------------------------------------

std::vector<std::string> SplitTerms(std::string_view query) {
  std::vector<std::string> terms;
  for (const std::string& word : str::Fields(query)) {
    std::string t = str::ToLower(word);
    if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(std::move(t));
  }
  return terms;
}

// Works like the built-in search but over several sessions and with any-word matching. Without a
// query it serves as a plain filter by role, date and sender.
ToolExecutionResult Search(db::Database& db, const Json& args, const model::Session& run) {
  const char* tool = "chat_search";
  const int64_t limit = std::clamp<int64_t>(ArgInt(args, "limit", 10), 1, 20);
  const int64_t offset = std::max<int64_t>(ArgInt(args, "offset", 0), 0);
  const int64_t snippet = std::clamp<int64_t>(ArgInt(args, "snippet_length", 120), 40, 240);
  const bool include_tools = Flag(args, "include_tool_messages");
  const std::string role = NormalizedRole(Arg(args, "role"));
  const std::string sender_id = Arg(args, "sender_role_id");
  const std::string sender_name = Arg(args, "sender_name");
  auto dates = ParseDateRange(args, false);
  // The date message is returned through Text like any other answer, before sessions or messages
  // are read.
  if (!dates) return Text(tool, {dates.error().message});
  const auto sessions = ScopedSessions(db, args, run);
  // Returns early, so the scan below always has at least one session id to restrict it.
  if (sessions.empty()) return Text(tool, {"# 聊天记录搜索结果", "", "- 没有可搜索的会话。"});
  const auto by_id = ById(sessions);
  // Takes the untrimmed argument, since splitting into words discards the outer spaces anyway.
  const std::vector<std::string> terms = SplitTerms(ArgString(args, "query"));
  PageWindow window(offset, limit);
  (void)ScanMessages(db, {.session_ids = Ids(sessions), .role = role, .dates = *dates, .limit = kMessageCap},
                     [&](const StoredMessage& m) {
                       const Json blocks = ContentBlocks(m.content_json);
                       auto s = Summarize(m, blocks, snippet, include_tools, Flavor::kPlatform);
                       if (!s) return;
                       // Must precede SenderMatches, which tests the sender filled in here. The
                       // scan is restricted to the ids of the same vector that by_id was built
                       // from; at() would throw for a message of another session.
                       ApplySummarySender(*s, by_id.at(m.session_id), m, blocks);
                       if (!SenderMatches(sender_id, sender_name, *s)) return;
                       if (!terms.empty()) {
                         // Only the message text is searched here, not the file and image
                         // references that the built-in search includes.
                         const std::string text = str::ToLower(s->plain_text);
                         // One matching word is enough: for "red car" a message with just "car"
                         // stays. Terms are already in lower case, so only the text has to be
                         // lowered.
                         if (std::none_of(terms.begin(), terms.end(),
                                          [&](const std::string& t) { return text.find(t) != std::string::npos; }))
                           return;
                       }
                       // Added only after all filters, so window.Total() counts the real matches
                       // and not the scanned messages.
                       window.Add(std::move(*s));
                     });
  // Shows the terms as they were used, lowered and without repeats: "Foo bar foo" is printed as
  // "foo / bar".
  std::vector<std::string> lines = {
      "# 聊天记录搜索结果", "",
      "- 关键词: " + (terms.empty() ? std::string("无") : str::Join(terms, " / ")),
      std::string("- 匹配方式: ") + (terms.size() >= 2 ? "多关键词任意命中" : "单关键词"),
      "- 筛选: " + RenderShortFilters(role, dates->start_text, dates->end_text, include_tools),
      "- 发送者筛选: " + RenderSenderFilter(sender_id, sender_name),
      "- 命中总数: " + std::to_string(window.Total()),
      PageLine(offset, limit), "", "## 结果"};
  for (auto& line : RenderSummaryPage(window, [&](const Summary& s) {
         // Hits may come from different sessions, so each entry names its own. The session_id
         // printed here can be passed to chat_message_context to open a hit outside the calling
         // session.
         const model::Session* session = by_id.at(s.session_id);
         return "session_id=" + s.session_id + " | id=" + s.message_id +
                (s.sender_id.empty() ? "" : " | sender_role_id=" + s.sender_id) + " | 会话=" +
                First({session->name, s.session_id}) + "，类型=" + First({session->session_type, "ai"});
       }))
    lines.push_back(std::move(line));
  AppendPageEnd(lines, window, "条结果", "chat_search",
                "如果需要展开某条消息的上下文，请调用 chat_message_context(message_id=\"...\")。");
  return Text(tool, lines);
}

// --- chat_message_context --------------------------------------------------------------------

ToolExecutionResult MessageContext(db::Database& db, const Json& args, const model::Session& run) {
  const char* tool = "chat_message_context";
  // Text marks its result as successful, so failures get their own builder here.
  auto failed = [tool](std::string text) {
    return ToolExecutionResult{.tool_name = tool, .success = false, .content = std::move(text)};
  };
  const std::string message_id = Arg(args, "message_id");
  if (message_id.empty()) return failed("message_id 不能为空");
  const auto sessions = ScopedSessions(db, args, run);
  if (sessions.empty()) return failed("没有可读取的会话");
  std::optional<StoredMessage> found;
  // message_ids and limit 1 make this a lookup of a single message. It is copied out of the
  // callback because its session_id is needed afterwards.
  auto looked = ScanMessages(db, {.session_ids = Ids(sessions), .newest_first = false, .limit = 1,
                                  .message_ids = {message_id}},
                             [&found](const StoredMessage& m) { found = m; });
  if (!looked || !found) return failed("未找到该消息，或当前用户无权访问");
  // The map is a temporary, but the pointer taken from it leads into sessions, which lives to the
  // end of the function.
  const model::Session* session = ById(sessions).at(found->session_id);
  // The session is the one holding the message, not the calling run, so a hit from another chat is
  // shown with its own neighbours. shown_name falls back to the id when that session has no name.
  auto lines = RenderMessageContext(db, {.session = session,
                                         .message_id = message_id,
                                         .before = std::clamp<int64_t>(ArgInt(args, "before", 5), 0, 30),
                                         .after = std::clamp<int64_t>(ArgInt(args, "after", 5), 0, 30),
                                         .max_chars = std::clamp<int64_t>(ArgInt(args, "max_chars", 300), 80, 1200),
                                         .include_tools = Flag(args, "include_tool_messages"),
                                         .same_sender = Flag(args, "same_sender_only"),
                                         .flavor = Flavor::kPlatform,
                                         .shown_name = First({session->name, session->session_id})});
  if (!lines) return failed(lines.error().message);
  return Text(tool, *lines);
}

// Used for all four definitions below, so offering a tool is refused whatever the session is.
bool NeverOffered(const model::Session&) { return false; }

// A braced list of pairs that each start with a string becomes a JSON object, here one property of
// a schema.
Json Prop(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }
// required is turned into a Json value explicitly and is written even when empty, so a tool
// without mandatory arguments carries an empty array.
Json Params(Json properties, std::vector<std::string> required = {}) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", Json(std::move(required))}};
}

}  // namespace platform_parts

std::vector<ToolDefinition> PlatformChatTools(const ModuleContext& ctx) {
  using namespace platform_parts;
  // Shared by several schemas so the wording stays the same in each; Prop copies the text into the
  // Json value.
  const char* kOffset = "分页偏移，从 0 开始";
  const char* kFlow = "是否包含隐藏的心流会话，默认 false";
  std::vector<ToolDefinition> tools;
  // The registered name has the "platform_" prefix, while the function reports its result under
  // the plain name, "chat_sessions_overview". The default and maximum in the descriptions repeat
  // the clamp in SessionsOverview, so both places must change together.
  tools.push_back(
      {.name = "platform_chat_sessions_overview",
       .description = "列出当前用户可访问的会话目录，用于先定位要搜索的聊天范围。可按会话标题、群聊名、角色名、参与者名、"
                      "角色ID筛选；适合回答“有哪些相关会话”“某个群聊的 session_id 是什么”。默认不包含隐藏的心流会话。",
       .parameters = Params({{"keyword", Prop("string", "按会话标题、群聊名、角色名、参与者名、session_id 等筛选")},
                             {"session_type", Prop("string", "会话类型筛选：all/ai/group/chat/flow。查群聊时用 group")},
                             {"role_id", Prop("string", "按角色ID筛选会话")},
                             {"limit", Prop("integer", "返回会话数，默认 20，最大 50")},
                             {"offset", Prop("integer", kOffset)},
                             {"include_flow_sessions", Prop("boolean", kFlow)}})});
  // back() means the tool just pushed, so offered and execute must be set before the next
  // push_back.
  tools.back().offered = NeverOffered;
  // Holds ctx by reference, as do the three lambdas below, so ctx must outlive the returned tools.
  // The database is taken from it on each call, and the context pointer is not used.
  tools.back().execute = [&ctx](const ContextPtr&, const Json& a, const model::Session& s) {
    return SessionsOverview(*ctx.db, a, s);
  };
  tools.push_back(
      {.name = "platform_chat_people_overview",
       .description = "列出当前用户可见的人/角色，用于按人搜索聊天记录前先定位 role_id，避免重名。默认 "
                      "current_session_only=true，只返回当前正在对话的会话里出现过的人；全局查找时传 "
                      "current_session_only=false 且不传 session_id；指定会话查人时传 session_id。",
       .parameters = Params(
           {{"keyword", Prop("string", "按人名、昵称、角色ID筛选，例如 张三/林远/Leo")},
            {"current_session_only",
             Prop("boolean", "是否限制为当前正在对话的会话，默认 true。全局查找人/角色时传 false 且不传 session_id")},
            {"session_id", Prop("string", "可选，只列出某个指定会话里出现过的人；传了 session_id 时优先使用它")},
            {"role_type", Prop("string", "角色来源筛选：all/agent/imported/system/user")},
            {"session_type", Prop("string", "会话类型筛选：all/ai/group/chat/flow")},
            {"limit", Prop("integer", "返回条数，默认 20，最大 50")},
            {"offset", Prop("integer", kOffset)},
            {"include_flow_sessions", Prop("boolean", kFlow)}})});
  tools.back().offered = NeverOffered;
  tools.back().execute = [&ctx](const ContextPtr&, const Json& a, const model::Session& s) {
    return PeopleOverview(*ctx.db, a, s);
  };
  // No argument is marked as required, which fits Search: with an empty query it lists messages by
  // the other filters. The stated limits of 20 entries and 240 characters are the upper bounds
  // clamped there; the lower snippet bound of 40 is not mentioned to the caller.
  tools.push_back(
      {.name = "platform_chat_search",
       .description = "搜索或筛选聊天消息，是主要的聊天记录查询工具。默认 current_session_only=true，只查当前正在对话的会话；"
                      "全局/跨会话搜索时显式传 current_session_only=false 且不要传 session_id；指定某个会话时传 "
                      "session_id。query 可为空；query 中用空格分隔的多个词会按多个关键词搜索，默认命中任意一个词就返回。",
       .parameters = Params(
           {{"query", Prop("string", "要搜索的关键词；可为空。用空格分隔多个关键词时，任意关键词命中即返回")},
            {"current_session_only",
             Prop("boolean", "是否限制为当前正在对话的会话，默认 true。全局/跨会话搜索时传 false 且不要传 session_id")},
            {"keyword", Prop("string", "先按会话标题、群聊名、角色名筛一层，再搜索消息")},
            {"session_type", Prop("string", "会话类型筛选：all/ai/group/chat/flow")},
            {"session_id", Prop("string", "只搜索某个指定会话。全局搜索时不要传")},
            {"role", Prop("string", "消息角色筛选：all/user/assistant/system")},
            {"sender_role_id", Prop("string", "按具体发送者角色ID精确筛选。优先使用 chat_people_overview 得到的 role_id")},
            {"sender_name", Prop("string", "按具体发送者名称模糊筛选；存在重名时先用 chat_people_overview")},
            {"start_date", Prop("string", "消息开始日期，格式 YYYY-MM-DD")},
            {"end_date", Prop("string", "消息结束日期，格式 YYYY-MM-DD")},
            {"limit", Prop("integer", "返回条数，默认 10，最大 20")},
            {"offset", Prop("integer", kOffset)},
            {"snippet_length", Prop("integer", "每条摘要最大长度，默认 120，最大 240")},
            {"include_tool_messages", Prop("boolean", "是否搜索工具调用/工具结果，默认 false")},
            {"include_flow_sessions", Prop("boolean", kFlow)}})});
  tools.back().offered = NeverOffered;
  tools.back().execute = [&ctx](const ContextPtr&, const Json& a, const model::Session& s) {
    return Search(*ctx.db, a, s);
  };
  // message_id is the one mandatory argument among the four tools. The schema only announces this;
  // MessageContext still checks for a blank value itself, because a call may arrive without it.
  tools.push_back(
      {.name = "platform_chat_message_context",
       .description = "按 message_id 查看目标消息详情及上下文。默认 current_session_only=true，只在当前正在对话的会话里找目标"
                      "消息；展开全局搜索结果时传 current_session_only=false 且不要传 session_id；指定会话里的消息传 "
                      "session_id。",
       .parameters = Params({{"message_id", Prop("string", "目标 message_id")},
                             {"current_session_only", Prop("boolean", "是否限制为当前正在对话的会话，默认 true")},
                             {"session_id", Prop("string", "可选，限制目标消息必须属于某个指定会话")},
                             {"before", Prop("integer", "目标消息之前返回多少条，默认 5，最大 30")},
                             {"after", Prop("integer", "目标消息之后返回多少条，默认 5，最大 30")},
                             {"max_chars", Prop("integer", "每条消息正文最大返回长度，默认 300，最大 1200")},
                             {"include_tool_messages", Prop("boolean", "是否包含工具调用/工具结果，默认 false")},
                             {"include_flow_sessions", Prop("boolean", "是否允许读取心流会话，默认 false")},
                             {"same_sender_only", Prop("boolean", "是否只返回同一发送者的上下文，默认 false")}},
                            {"message_id"})});
  tools.back().offered = NeverOffered;
  // The unqualified name resolves to the platform version, since the using directive at the top of
  // this function brings in platform_parts only.
  tools.back().execute = [&ctx](const ContextPtr&, const Json& a, const model::Session& s) {
    return MessageContext(*ctx.db, a, s);
  };
  return tools;
}

}  // namespace orv::agent::zede::tools::history
