// The message browser: moving through one session's history without paging through all of it.
// A text search with snippets, the messages around one message, the calendar of days with
// messages, and the messages of one day. All read-only.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "common/database/like_pattern.h"
#include "common/record/json_text.h"
#include "modules/agent/model/counters.h"
#include "modules/agent/model/message_search.h"
#include "modules/agent/session/browser_text.h"
#include "modules/agent/session/content.h"
#include "modules/agent/session/session.h"
#include "platform/core/strings.h"
#include "platform/db/instant.h"
#include "platform/db/mapper.h"

namespace orv::agent::session {

namespace {

using orv::contract::Access;
using orv::contract::ModuleContext;
using identity::User;

constexpr size_t kSnippetChars = 120;
// Messages follow the order they were written in, the row id: a wall clock that stepped back
// between two messages leaves their stored times out of that order.
const std::string kAscending = "id ASC";
const std::string kDescending = "id DESC";
// The calendar of days counts each message on the day of its instant, the days in time order.
const std::string kByInstant = db::ByInstant("created_at", "ASC") + ", id ASC";

// "%text%" where a "%" or "\" of the text stands for itself ("\" is the escape character);
// "_" still stands for any one character.
std::string ContainsPattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

std::string SenderName(const model::Message& msg) {
  if (msg.role == "user") return "用户";
  std::string name = SenderNameFromContent(msg.content_json);
  return name.empty() ? "助手" : name;
}

// The full-text query for the search text when the index can answer it: a text with a piece of
// three characters or more, and an index that holds every message. Otherwise the search reads
// every message of the session.
Result<std::optional<std::string>> IndexedSearch(db::Database& db, std::string_view text) {
  auto query = model::MessageSearchQuery(text);
  if (!query) return std::optional<std::string>();
  auto ready = model::MessageSearchReady(db);
  if (!ready) return Fail(ready.error());
  return *ready ? query : std::optional<std::string>();
}

Result<Json> Search(const Module& m, http::Request& r, const User& u) {
  auto s = OwnedSession(m, r, u);
  if (!s) return Fail(s.error());
  std::string q = str::Trim(r.Query("q"));
  if (q.empty())
    return Json{{"session_id", s->session_id}, {"items", Json::array()}, {"total", 0}, {"has_more", false}};
  int64_t limit = std::clamp<int64_t>(QueryInt(r, "limit", 50), 1, 100);
  int64_t offset = std::max<int64_t>(QueryInt(r, "offset", 0), 0);
  const std::string pattern = ContainsPattern(q);
  if (auto within = database::CheckLikePattern(pattern); !within)
    return Fail(response::BadRequest(within.error().message));
  auto indexed = IndexedSearch(*m.ctx.db, q);
  if (!indexed) return Fail(indexed.error());
  auto matching = [&] {
    if (!*indexed)
      return db::Query(*m.ctx.db, model::MessageModel())
          .Where("session_id = ? AND content_json LIKE ? ESCAPE '\\'", {db::V(s->session_id), db::V(pattern)});
    // The index names the messages that hold the text's pieces (in any session); the exact match
    // decides. "+session_id" keeps the planner from walking the session's messages instead.
    return db::Query(*m.ctx.db, model::MessageModel())
        .Where("id IN (SELECT rowid FROM agent_messages_fts WHERE agent_messages_fts MATCH ?) AND +session_id = ? "
               "AND content_json LIKE ? ESCAPE '\\'",
               {db::V(**indexed), db::V(s->session_id), db::V(pattern)});
  };
  auto total = matching().Count();
  if (!total) return Fail(total.error());
  auto page = matching().Order(kDescending).Limit(limit).Offset(offset).All();
  if (!page) return Fail(page.error());
  Json items = Json::array();
  for (const auto& msg : *page) {
    std::string text = ContentTextFromJSON(msg.content_json);
    if (text.empty()) continue;
    items.push_back({{"message_id", msg.message_id},
                     {"role", msg.role},
                     {"sender_name", SenderName(msg)},
                     {"timestamp", record::TimeJson(msg.created_at)},
                     {"snippet", MessageSnippet(text, q, kSnippetChars)}});
  }
  return Json{{"session_id", s->session_id},
              {"items", std::move(items)},
              {"total", *total},
              {"has_more", offset + static_cast<int64_t>(page->size()) < *total},
              {"limit", limit},
              {"offset", offset}};
}

// Messages of the session written before (or after) the one with row id `target`.
constexpr const char* kBefore = "session_id = ? AND id < ?";
constexpr const char* kAfter = "session_id = ? AND id > ?";

db::QueryBuilder<model::Message> Around(db::Database& db, const char* side, const std::string& session_id, int64_t id) {
  return db::Query(db, model::MessageModel()).Where(side, {db::V(session_id), db::V(id)});
}

Result<Json> Context(const Module& m, http::Request& r, const User& u) {
  auto s = OwnedSession(m, r, u);
  if (!s) return Fail(s.error());
  std::string message_id = str::Trim(r.Param("message_id"));
  int64_t before = std::clamp<int64_t>(QueryInt(r, "before", 25), 0, 100);
  int64_t after = std::clamp<int64_t>(QueryInt(r, "after", 25), 0, 100);
  auto& db = *m.ctx.db;
  auto target = db::Query(db, model::MessageModel())
                    .Where("session_id = ? AND message_id = ?", {db::V(s->session_id), db::V(message_id)})
                    .Take();
  if (!target || !*target) return Fail(response::NotFound("消息不存在"));

  std::vector<model::Message> list;
  if (before > 0) {
    auto earlier = Around(db, kBefore, s->session_id, (*target)->id).Order(kDescending).Limit(before).All();
    if (!earlier) return Fail(earlier.error());
    list.assign(earlier->rbegin(), earlier->rend());
  }
  list.push_back(**target);
  if (after > 0) {
    auto later = Around(db, kAfter, s->session_id, (*target)->id).Order(kAscending).Limit(after).All();
    if (!later) return Fail(later.error());
    list.insert(list.end(), later->begin(), later->end());
  }
  auto more_before = Around(db, kBefore, s->session_id, list.front().id).Exists();
  if (!more_before) return Fail(more_before.error());

  Json messages = Json::array();
  for (const auto& msg : list) messages.push_back(model::MessageResponse(msg));
  return Json{{"session_id", s->session_id},
              {"target_message_id", (*target)->message_id},
              {"messages", std::move(messages)},
              {"has_more_before", *more_before}};
}

std::tm LocalTm(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string DayText(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The first message of a day: the earliest of the session's messages in [from, to). An
// unreadable time counts as 1970-01-01 00:00 UTC.
Result<std::string> FirstMessageBetween(db::Database& db, const std::string& session_id, int64_t from, int64_t to) {
  const std::string at = db::InstantSeconds("created_at");
  std::string range = at + " >= ? AND " + at + " < ?";
  if (from <= 0 && 0 < to) range = "(" + at + " IS NULL OR (" + range + "))";
  // Days are days of the messages' instants, so their first message is the earliest by instant:
  // one seek in the instant index, whatever the day holds.
  auto rows = db.Query("SELECT message_id FROM agent_messages WHERE session_id = ? AND " + range + " ORDER BY " +
                           kByInstant + " LIMIT 1",
                       {db::V(session_id), db::V(from), db::V(to)});
  if (!rows) return Fail(rows.error());
  return rows->empty() ? std::string() : rows->front().Text("message_id");
}

// The days from the session's counts per quarter of an hour (each lies in one local day), and one
// seek for each day's first message: the cost follows the days, not the messages.
Result<Json> Dates(const Module& m, http::Request& r, const User& u) {
  auto s = OwnedSession(m, r, u);
  if (!s) return Fail(s.error());
  auto& db = *m.ctx.db;
  auto quarters = model::SessionMessageQuarters(db, s->session_id);
  if (!quarters) return Fail(quarters.error());
  Json items = Json::array();
  for (size_t i = 0; i < quarters->size();) {
    const int64_t first = (*quarters)[i].quarter;
    const std::string day = DayText(LocalTm(first * model::kCountedQuarterSeconds));
    int64_t count = 0;
    int64_t last = first;
    for (; i < quarters->size() && DayText(LocalTm((*quarters)[i].quarter * model::kCountedQuarterSeconds)) == day;
         ++i) {
      count += (*quarters)[i].messages;
      last = (*quarters)[i].quarter;
    }
    auto message_id = FirstMessageBetween(db, s->session_id, first * model::kCountedQuarterSeconds,
                                          (last + 1) * model::kCountedQuarterSeconds);
    if (!message_id) return Fail(message_id.error());
    items.push_back({{"date", day}, {"count", count}, {"message_id", *message_id}});
  }
  return Json{{"session_id", s->session_id}, {"items", std::move(items)}};
}

// A day typed as YYYY-MM-DD: its first instant and the same clock time a day later, local time,
// as seconds since 1970 (any year the stored texts write).
std::optional<std::pair<int64_t, int64_t>> LocalDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  int year = std::stoi(std::string(text.substr(0, 4)));
  int month = std::stoi(std::string(text.substr(5, 2)));
  int day = std::stoi(std::string(text.substr(8, 2)));
  auto at = [&](int day_of_month) -> std::optional<int64_t> {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day_of_month;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(t);
  };
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  auto start = at(day);
  if (!start || LocalTm(*start).tm_mday != day) return std::nullopt;  // 02-30 and the like
  auto end = at(day + 1);
  if (!end) return std::nullopt;
  return std::pair{*start, *end};
}

Result<Json> OneDay(const Module& m, http::Request& r, const User& u) {
  auto s = OwnedSession(m, r, u);
  if (!s) return Fail(s.error());
  std::string date = str::Trim(r.Query("date"));
  auto day = LocalDay(date);
  if (!day) return Fail(response::BadRequest("日期格式应为 YYYY-MM-DD"));
  int64_t limit = std::clamp<int64_t>(QueryInt(r, "limit", 80), 1, 200);
  // The bounds are whole seconds, so whole seconds of the stored instants compare exactly.
  const std::string created = db::InstantSeconds("created_at");
  auto found = db::Query(*m.ctx.db, model::MessageModel())
                   .Where("session_id = ? AND " + created + " >= ? AND " + created + " < ?",
                          {db::V(s->session_id), db::V(day->first), db::V(day->second)})
                   .Order(kAscending)
                   .Limit(limit)
                   .All();
  if (!found) return Fail(found.error());
  Json messages = Json::array();
  for (const auto& msg : *found) messages.push_back(model::MessageResponse(msg));
  return Json{{"session_id", s->session_id},
              {"date", date},
              {"messages", std::move(messages)},
              {"has_more", static_cast<int64_t>(found->size()) == limit}};
}

}  // namespace

void MountBrowser(orv::contract::Group& g, const Module& m) {
  g.Get("/sessions/{session_id}/messages/search", Access::kSignedIn,
        [m](const ModuleContext&, http::Request& r, const User& u) { return Search(m, r, u); })
      .Does("SearchMessages", "Messages of a session that hold a text")
      .Answers<SearchAnswer>()
      .Query({"q", "string", false, "the text to find in the messages; empty finds nothing"})
      .Query({"limit", "integer", false, "hits per page, 1 to 100 (default 50)"})
      .Query({"offset", "integer", false, "hits to skip (default 0)"});
  g.Get("/sessions/{session_id}/messages/dates", Access::kSignedIn,
        [m](const ModuleContext&, http::Request& r, const User& u) { return Dates(m, r, u); })
      .Does("MessageDates", "The days a session has messages on, with their counts")
      .Answers<MessageDays>();
  g.Get("/sessions/{session_id}/messages/date", Access::kSignedIn,
        [m](const ModuleContext&, http::Request& r, const User& u) { return OneDay(m, r, u); })
      .Does("MessagesOfDay", "A session's messages of one day")
      .Answers<DayMessages>()
      .Query({"date", "string", true, "the local day, YYYY-MM-DD"})
      .Query({"limit", "integer", false, "messages, 1 to 200 (default 80)"});
  g.Get("/sessions/{session_id}/messages/{message_id}/context", Access::kSignedIn,
        [m](const ModuleContext&, http::Request& r, const User& u) { return Context(m, r, u); })
      .Does("MessageContext", "A message with the messages around it")
      .Answers<MessageContext>()
      .Query({"before", "integer", false, "messages before the target, 0 to 100 (default 25)"})
      .Query({"after", "integer", false, "messages after the target, 0 to 100 (default 25)"});
}

}  // namespace orv::agent::session
