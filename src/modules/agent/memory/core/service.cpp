/*
 * Creates, changes, deletes and lists the memory entries of a user, and counts activity per day.
 * Writes parse and normalise the caller's texts, store the row and its tag index in one
 * transaction, then build the JSON view from the stored record. A listing gathers its filters into
 * one SQL condition with bound arguments, finds the ids of the page with it and reads the rows one
 * by one. Its total comes from kept counters when only type and status are filtered, else from a
 * count over the same condition.
 */
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/database/like_pattern.h"
#include "modules/agent/memory/core/errors.h"
#include "modules/agent/memory/core/local_time.h"
#include "modules/agent/memory/core/memory.h"
#include "modules/agent/memory/core/tag_index.h"
#include "modules/agent/memory/core/text.h"
#include "modules/agent/memory/core/views.h"
#include "modules/agent/model/counters.h"
#include "platform/core/strings.h"
#include "platform/db/instant.h"
#include "platform/db/mapper.h"

namespace orv::agent::memory {

namespace {

using model::MemoryAttachment;
using model::MemoryAttachmentModel;
using model::MemoryEntry;
using model::MemoryEntryModel;

// Empty: the fallback at the whole minute. Else, the first of: date and time with seconds,
// without seconds, RFC 3339, the date alone (local midnight).
Result<Time> ParseMemoryDate(std::string_view text, const Time& fallback) {
  std::string_view t = str::TrimView(text);
  if (t.empty()) {
    Time local = ToLocal(fallback);
    // The offset is added before the cut and taken off after it, so the cut falls on a local
    // minute even when the offset has odd seconds. With 29143 seconds (08:05:43), 00:00:30Z is
    // 08:06:13 local, is cut to 08:06:00 and becomes 00:00:17Z.
    local.instant = std::chrono::floor<std::chrono::minutes>(local.instant + std::chrono::seconds(local.offset_seconds)) -
                    std::chrono::seconds(local.offset_seconds);
    return local;
  }
  // Each parser wants the whole text, so a date followed by something unreadable is refused and
  // not taken as that day's midnight.
  for (auto parse : {ParseLocalDateTimeSeconds, ParseLocalDateTimeMinutes, ParseRFC3339, ParseLocalDate})
    if (auto v = parse(t)) return ToLocal(*v);
  return Refuse(kBadMemoryDate);
}

Result<std::optional<Time>> ParseOptionalTime(std::string_view text) {
  std::string_view t = str::TrimView(text);
  if (t.empty()) return std::optional<Time>();
  // A date alone is not among the forms tried, so a reminder without a time of day is refused.
  for (auto parse : {ParseLocalDateTimeSeconds, ParseLocalDateTimeMinutes, ParseRFC3339})
    if (auto v = parse(t)) return std::optional<Time>(ToLocal(*v));
  return Refuse(kBadReminder);
}

Result<std::optional<Time>> ParseOptionalDate(std::string_view text) {
  std::string_view t = str::TrimView(text);
  // An empty text succeeds with no date, which AddDayBounds takes as no bound on that side.
  if (t.empty()) return std::optional<Time>();
  if (auto v = ParseLocalDate(t)) return std::optional<Time>(*v);
  return Refuse(kBadFilterDate);
}

std::string TagsText(const std::vector<std::string>& tags) {
  Json list = Json::array();
  for (const auto& t : tags) list.push_back(t);
  return json::Dump(list);
}

// A failed Result means the query failed, an empty optional that this user has no such entry;
// callers have to test both.
Result<std::optional<MemoryEntry>> FindOwned(db::Executor& ex, int64_t user_id, int64_t memory_id) {
  if (user_id == 0 || memory_id == 0) return std::optional<MemoryEntry>();
  return db::Query(ex, MemoryEntryModel()).Where("id = ? AND user_id = ?", {db::V(memory_id), db::V(user_id)}).Take();
}

// Conditions of a listing, ANDed: SQL text and its arguments.
struct Where {
  std::string sql;
  // Placeholders are positional, so the values must stay in the order in which their conditions
  // were added.
  db::Args args;
  void Add(std::string cond, db::Args values = {}) {
    if (!sql.empty()) sql += " AND ";
    // The parentheses keep an OR inside its own condition. Without them the keyword filter's
    // second half would no longer be tied to user_id and could match entries of other users.
    sql += "(" + cond + ")";
    for (auto& v : values) args.push_back(std::move(v));
  }
};

// Bounds of a time column by calendar days: from the start day's midnight up to the midnight
// after the end day. A NULL column satisfies no bound.
Result<> AddDayBounds(Where& where, std::string_view column, std::string_view start, std::string_view end) {
  // Both dates are read before a condition is added, so a bad end date leaves where untouched.
  auto from = ParseOptionalDate(start);
  if (!from) return Fail(from.error());
  auto to = ParseOptionalDate(end);
  if (!to) return Fail(to.error());
  const std::string col(column);
  // Local midnights are whole seconds, so whole seconds of the stored instants compare exactly.
  if (*from) where.Add(db::InstantSeconds(col) + " >= ?", {db::V((*from)->Unix())});
  // An end date of 2025-03-14 means before midnight of the 15th, so an entry at 23:59:30 on the
  // 14th is still found.
  if (*to) where.Add(db::InstantSeconds(col) + " < ?", {db::V(NextLocalDayStart(**to).Unix())});
  return Ok();
}

// The statuses a listing's status filter selects.
std::vector<std::string> ListedStatuses(std::string_view filter) {
  std::string status = str::ToLower(str::TrimView(filter));
  if (status == "pending" || status == "active") return {"pending", "active"};
  if (status == "confirmed" || status == "completed") return {"confirmed", "completed"};
  // An unknown word widens the listing to the four statuses and is not refused.
  return {"pending", "confirmed", "active", "completed"};
}

std::optional<std::string> ListedType(std::string_view filter) {
  // Letter case counts here, unlike in the status filter. List and ListConditions both ask this
  // function, so total and page use the same type.
  std::string type = str::Trim(filter);
  if (type.empty() || type == "all") return std::nullopt;
  return type;
}

// A listing filtered by nothing but its type and status: its total is kept by the writes.
bool CountedListing(const ListQuery& q) {
  // Blank texts count as no filter, just as ListConditions treats them. A filter added there must
  // be added here too, or the total would leave it out.
  for (std::string_view filter : {std::string_view(q.query), std::string_view(q.start_date),
                                  std::string_view(q.end_date), std::string_view(q.reminder_start_date),
                                  std::string_view(q.reminder_end_date), std::string_view(q.role_id)})
    if (!str::TrimView(filter).empty()) return false;
  return NormalizeTags(q.tags).empty();
}

std::string InList(size_t n) {
  // InList(2) gives "(?, ?)"; the values themselves travel as arguments.
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out + ")";
}

Result<Where> ListConditions(int64_t user_id, const ListQuery& q) {
  Where w;
  w.Add("user_id = ?", {db::V(user_id)});
  if (std::string kw = str::Trim(q.query); !kw.empty()) {
    const std::string like = "%" + kw + "%";
    if (auto within = database::CheckLikePattern(like); !within) return Fail(within.error());
    // The pattern is bound once for each of the two marks. The subquery looks at attachments of
    // every user, and the user_id condition above keeps foreign entries out.
    w.Add("content LIKE ? OR id IN (SELECT memory_id FROM agent_memory_attachments WHERE file_name LIKE ?)",
          {db::V(like), db::V(like)});
  }
  if (auto r = AddDayBounds(w, "memory_date", q.start_date, q.end_date); !r) return Fail(r.error());
  if (auto r = AddDayBounds(w, "reminder_at", q.reminder_start_date, q.reminder_end_date); !r) return Fail(r.error());
  if (auto type = ListedType(q.entry_type)) w.Add("entry_type = ?", {db::V(*type)});
  const std::vector<std::string> statuses = ListedStatuses(q.status);
  db::Args status_args;
  for (const auto& status : statuses) status_args.push_back(db::V(status));
  // Added even when no status was asked for, so a row with a status outside the four is never
  // listed.
  w.Add("status IN " + InList(statuses.size()), std::move(status_args));
  if (std::string role = str::Trim(q.role_id); !role.empty()) w.Add("role_id = ?", {db::V(role)});
  return w;
}

// The id settles ties between equal times; without it, pages cut by LIMIT and OFFSET could repeat
// or skip entries.
const std::string kListOrder = db::ByInstant("memory_date", "DESC") + ", " + db::ByInstant("reminder_at", "DESC") + ", " +
                               db::ByInstant("created_at", "DESC") + ", id DESC";

// Levels 1 to 5 begin at scores 1, 5, 15, 30 and 60: a score of 14 is level 2, 15 is level 3.
int LevelOf(int64_t score) {
  if (score <= 0) return 0;
  if (score < 5) return 1;
  if (score < 15) return 2;
  if (score < 30) return 3;
  if (score < 60) return 4;
  return 5;
}

// Fields are set as they are checked, so a refusal can leave e partly changed. Update hands the
// error on and does not use such a record.
Result<> ApplyEntryChange(MemoryEntry& e, const EntryChange& change) {
  if (change.content) {
    std::string content = str::Trim(*change.content);
    if (content.empty()) return Refuse(kEmptyContent);
    // Tags come from the text alone, so new content replaces the whole list.
    e.tags_json = TagsText(ExtractTags(content));
    e.content = std::move(content);
  }
  if (change.memory_date) {
    // A present but empty date falls back to the entry's own date, cut to the minute.
    auto date = ParseMemoryDate(*change.memory_date, e.memory_date);
    if (!date) return Fail(date.error());
    e.memory_date = *date;
  }
  if (change.reminder_at) {
    auto reminder = ParseOptionalTime(*change.reminder_at);
    if (!reminder) return Fail(reminder.error());
    // A different reminder, or a cleared one, sets the entry back to pending. A status given in
    // the same change is applied further down and wins.
    if (*reminder != e.reminder_at) e.status = "pending";
    e.reminder_at = *reminder;
  }
  // Has to follow the reminder step, since the type is normalised by whether the entry has a
  // reminder after this change. Changing the reminder alone leaves the type as it was.
  if (change.entry_type) e.entry_type = NormalizeEntryType(*change.entry_type, e.reminder_at.has_value());
  if (change.status) {
    auto status = NormalizeStatus(*change.status);
    if (!status) return Refuse(kBadStatus);
    e.status = *status;
  }
  return Ok();
}

}  // namespace

Service::Service(const ::orv::contract::ModuleContext& ctx) : ctx_(ctx) {}

Result<Json> Service::Create(int64_t user_id, const NewEntry& in) const {
  if (user_id == 0) return Refuse(kNoUser);
  std::string content = str::Trim(in.content);
  if (content.empty()) return Refuse(kEmptyContent);
  // Dates are parsed before the transaction starts, so refused input never opens one.
  auto memory_date = ParseMemoryDate(in.memory_date, Time::Now());
  if (!memory_date) return Fail(memory_date.error());
  auto reminder = ParseOptionalTime(in.reminder_at);
  if (!reminder) return Fail(reminder.error());

  MemoryEntry e;
  e.user_id = user_id;
  e.memory_date = *memory_date;
  e.reminder_at = *reminder;
  e.entry_type = NormalizeEntryType(in.entry_type, reminder->has_value());
  e.status = "pending";
  // The tags must be taken before the next line moves content away.
  e.tags_json = TagsText(ExtractTags(content));
  e.content = std::move(content);
  e.source = NormalizeSource(in.source);
  e.session_id = str::Trim(in.session_id);
  if (std::string role = str::Trim(in.role_id); !role.empty()) e.role_id = role;
  auto stored = ctx_.db->ImmediateTransaction([&e](db::Tx& tx) -> Result<> {
    // The row goes in first because the tag index needs its id. Sharing the transaction means that
    // an entry is not kept when indexing its tags fails.
    if (auto r = db::Insert(tx, MemoryEntryModel(), e); !r) return Fail(r.error());
    return IndexTags(tx, e.id, e.tags_json);
  });
  if (!stored) return Fail(stored.error());
  return SingleView(*ctx_.db, e);
}

Result<Json> Service::Update(int64_t user_id, int64_t memory_id, const EntryChange& change) const {
  if (user_id == 0 || memory_id == 0) return Missing(kMemoryNotFound);
  MemoryEntry changed;
  auto done = ctx_.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    // The owner is part of the condition, so another user's entry ends in the same missing-row
    // error as an absent one.
    auto e = db::Modify<MemoryEntry>(tx, MemoryEntryModel(), "id = ? AND user_id = ?", {db::V(memory_id), db::V(user_id)},
                                     [&](MemoryEntry& rec) { return ApplyEntryChange(rec, change); });
    if (!e) return Fail(e.error());
    changed = std::move(*e);
    // Only new content can change the tags, so other changes leave the index alone.
    return change.content ? IndexTags(tx, changed.id, changed.tags_json) : Ok();
  });
  // Must come before the general failure below, which would pass the database's own error on to
  // the caller.
  if (!done && db::IsRowMissing(done.error())) return Missing(kMemoryNotFound);
  if (!done) return Fail(done.error());
  return SingleView(*ctx_.db, changed);
}

Result<> Service::Delete(int64_t user_id, int64_t memory_id) const {
  std::vector<MemoryAttachment> attachments;
  auto done = ctx_.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto found = FindOwned(tx, user_id, memory_id);
    if (!found) return Fail(found.error());
    if (!*found) return Missing(kMemoryNotFound);
    // The rows are read before they are deleted, because their URLs are needed for removing the
    // files afterwards.
    auto rows = db::Query(tx, MemoryAttachmentModel()).Where("memory_id = ?", {db::V(memory_id)}).Order("id ASC").All();
    if (!rows) return Fail(rows.error());
    attachments = std::move(*rows);
    if (auto r = db::DeleteWhere(tx, MemoryAttachmentModel(), "memory_id = ?", {db::V(memory_id)}); !r) return Fail(r.error());
    if (auto r = db::DeleteWhere(tx, MemoryEntryModel(), "id = ?", {db::V(memory_id)}); !r) return Fail(r.error());
    return Ok();
  });
  // Files are touched only once the transaction has succeeded; otherwise a failed delete could
  // leave rows whose files are gone.
  if (!done) return done;
  for (const auto& a : attachments) {
    (void)RemoveAttachmentFile(a.file_url);
    // An image attached from a workspace has the same URL in both fields, so its file is not
    // removed a second time.
    if (!str::TrimView(a.thumbnail_url).empty() && a.thumbnail_url != a.file_url) (void)RemoveAttachmentFile(a.thumbnail_url);
  }
  return Ok();
}

Result<ListPage> Service::List(int64_t user_id, const ListQuery& q) const {
  const int64_t offset = std::max<int64_t>(q.offset, 0);
  const int64_t limit = q.limit < 1 || q.limit > 500 ? 100 : q.limit;
  auto where = ListConditions(user_id, q);
  if (!where) return Fail(where.error());
  std::vector<std::string> wanted = NormalizeTags(q.tags);
  // Sorting brings equal tags together for std::unique, so a tag given twice counts once towards
  // kMaxFilterTags and adds only one argument.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted.size() > kMaxFilterTags) return Refuse(fmt::format("最多按 {} 个标签筛选", kMaxFilterTags));
  if (!wanted.empty()) {
    db::Args tags;
    for (auto& t : wanted) tags.push_back(db::V(std::move(t)));
    // Built in its own statement because it needs the size of tags before they are moved; within
    // one call the order of the two would not be fixed.
    std::string condition = HasEveryTagCondition(tags.size());
    where->Add(std::move(condition), std::move(tags));
  }

  ListPage page;
  // The kept counts know only type and status, so any other filter needs a real count. Either way
  // the total ignores limit and offset.
  auto total = CountedListing(q)
                   ? model::MemoryCount(*ctx_.db, user_id, ListedStatuses(q.status), ListedType(q.entry_type))
                   : db::Query(*ctx_.db, MemoryEntryModel()).Where(where->sql, where->args).Count();
  if (!total) return Fail(total.error());
  page.total = *total;
  auto entries = PageOfEntries(where->sql, where->args, limit, offset, std::max<int64_t>(q.content_chars, 0));
  if (!entries) return Fail(entries.error());
  page.items = BatchViews(*ctx_.db, entries->rows);
  for (auto& item : page.items) {
    // Looked up by the view's id, so this does not rely on the views having the order of the rows.
    auto cut = entries->cut.find(item["id"].get<int64_t>());
    if (cut != entries->cut.end()) item["content_length"] = cut->second;
  }
  return page;
}

namespace {

// The entry's columns with its content cut to the first ? characters in the store, and the
// characters of the whole content: a large content never reaches the process whole.
const std::string& HeadOfEntrySQL() {
  static const std::string sql = [] {
    std::string columns;
    // The names come from the model, so a new column is read without a change here. Content is
    // left out because its cut form is selected below under the same name, where FromRow looks for
    // it.
    for (const auto& c : MemoryEntryModel().Def().columns)
      if (c.name != "content") columns += "\"" + c.name + "\", ";
    // The first mark is the number of characters and the second the id; PageOfEntries binds them
    // in that order.
    return "SELECT " + columns + "substr(content, 1, ?) AS content, length(content) AS content_chars "
           "FROM agent_memory_entries WHERE id = ?";
  }();
  return sql;
}

}  // namespace

// The page's ids are found in order first and only then are its rows read: the order is sorted
// over ids and the order's columns, never over whole entries.
Result<Service::Entries> Service::PageOfEntries(const std::string& where, const db::Args& args, int64_t limit,
                                                int64_t offset, int64_t content_chars) const {
  // A copy, because limit and offset have to follow the condition's own values to match the marks
  // at the end of the statement.
  db::Args page_args = args;
  page_args.push_back(db::V(limit));
  page_args.push_back(db::V(offset));
  auto ids = ctx_.db->Query(
      "SELECT id FROM agent_memory_entries WHERE " + where + " ORDER BY " + kListOrder + " LIMIT ? OFFSET ?", page_args);
  if (!ids) return Fail(ids.error());
  Entries entries;
  entries.rows.reserve(ids->size());
  for (const auto& row : *ids) {
    const int64_t id = row.Int("id");
    if (content_chars == 0) {
      auto e = db::Query(*ctx_.db, MemoryEntryModel()).Where("id = ?", {db::V(id)}).Take();
      if (!e) return Fail(e.error());
      if (*e) entries.rows.push_back(std::move(**e));  // deleted since the ids were read
      continue;
    }
    auto head = ctx_.db->Query(HeadOfEntrySQL(), {db::V(content_chars), db::V(id)});
    if (!head) return Fail(head.error());
    if (head->empty()) continue;
    entries.rows.push_back(MemoryEntryModel().FromRow(head->front()));
    // Content that just fits is not marked: with content_chars at 200, a length of 200 records
    // nothing and 201 records 201.
    if (const int64_t chars = head->front().Int("content_chars"); chars > content_chars) entries.cut[id] = chars;
  }
  return entries;
}

Result<Json> Service::Heatmap(int64_t user_id, int year) const {
  if (year < 2000 || year > 2200) year = LocalYear(Time::Now());
  // Both bounds are calendar midnights of January 1, so leap years and offset changes within the
  // year need no arithmetic.
  auto from = LocalMidnight(year, 1, 1);
  auto to = LocalMidnight(year + 1, 1, 1);
  if (!from || !to) return Fail("heatmap: no local midnight of the year's bounds");
  auto days = model::UserActivity(*ctx_.db, user_id, from->Unix(), to->Unix());
  if (!days) return Fail(days.error());
  Json out = Json::array();
  for (const auto& counted : *days) {
    Json day = Json::object();
    day["date"] = counted.day;
    // Messages and entries weigh the same: 12 messages and 3 entries score 15, which is level 3.
    day["score"] = counted.messages + counted.memories;
    day["level"] = LevelOf(counted.messages + counted.memories);
    day["message_count"] = counted.messages;
    day["memory_count"] = counted.memories;
    out.push_back(std::move(day));
  }
  return out;
}

}  // namespace orv::agent::memory
