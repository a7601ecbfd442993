#include "modules/agent/model/message_search.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "common/database/triggers.h"
#include "common/database/bounded_step.h"
#include "platform/core/log.h"

namespace orv::agent::model {

namespace {

// The index holds the content of external rows: only the trigrams are stored (no positions), a
// little over half the size of the text.
constexpr std::string_view kCreateIndex =
    "CREATE VIRTUAL TABLE agent_messages_fts USING fts5(content_json, content='agent_messages', "
    "content_rowid='id', tokenize='trigram', detail='none')";
// The messages indexed: ids below `next` (filled) and from `start` on (written since the index
// was made). The fill moves `next` up to `start`; a fresh database starts filled.
constexpr std::string_view kCreateFill =
    "CREATE TABLE IF NOT EXISTS agent_messages_fts_fill (id integer PRIMARY KEY CHECK (id = 1), "
    "next integer NOT NULL, start integer NOT NULL)";
constexpr std::string_view kStartFill =
    "INSERT OR IGNORE INTO agent_messages_fts_fill (id, next, start) "
    "SELECT 1, 0, coalesce(MAX(id), -1) + 1 FROM agent_messages";

// A delete from the index writes a mark for each piece of the deleted text, in a segment of its
// own; the mark and the entries it hides stay until a merge brings their segments together, so
// deletes first make the index larger. The text deleted since the index was last merged whole is
// counted here (in characters); once it passes a share of the file, the index is merged whole in
// bounded steps at idle moments, and the pages it frees can be given back.
constexpr std::string_view kCreateMerge =
    "CREATE TABLE IF NOT EXISTS agent_messages_fts_merge (id integer PRIMARY KEY CHECK (id = 1), "
    "deleted integer NOT NULL, merging integer NOT NULL)";
constexpr std::string_view kStartMerge =
    "INSERT OR IGNORE INTO agent_messages_fts_merge (id, deleted, merging) VALUES (1, 0, 0)";

std::string IndexedId(std::string_view id) {
  const std::string i(id);
  return "(" + i + " < (SELECT next FROM agent_messages_fts_fill) OR " + i +
         " >= (SELECT start FROM agent_messages_fts_fill))";
}

std::string IndexRow(std::string_view row) {
  const std::string r(row);
  return "INSERT INTO agent_messages_fts (rowid, content_json) SELECT " + r + ".id, " + r + ".content_json WHERE " +
         IndexedId(r + ".id") + "; ";
}

std::string UnindexRow(std::string_view row) {
  const std::string r(row);
  return "INSERT INTO agent_messages_fts (agent_messages_fts, rowid, content_json) SELECT 'delete', " + r + ".id, " +
         r + ".content_json WHERE " + IndexedId(r + ".id") + "; UPDATE agent_messages_fts_merge SET deleted = deleted + "
         "coalesce(length(" + r + ".content_json), 0) WHERE id = 1 AND " + IndexedId(r + ".id") + "; ";
}

std::array<database::Trigger, 3> SearchIndexTriggers() {
  using database::TriggerOf;
  return {
      TriggerOf("agent_messages_fts_on_insert", "AFTER INSERT ON agent_messages", IndexRow("NEW")),
      TriggerOf("agent_messages_fts_on_delete", "AFTER DELETE ON agent_messages", UnindexRow("OLD")),
      TriggerOf("agent_messages_fts_on_update",
                "AFTER UPDATE OF id, content_json ON agent_messages WHEN OLD.id IS NOT NEW.id OR OLD.content_json IS "
                "NOT NEW.content_json",
                UnindexRow("OLD") + IndexRow("NEW")),
  };
}

bool LacksFullTextSearch(const Error& e) { return e.message.find("no such module") != std::string::npos; }

// What one fill step indexes, at most: it holds the writer meanwhile (about 2.5 MB/s). At least
// one message, whatever its size.
constexpr int64_t kFillRows = 200;
constexpr int64_t kFillBytes = int64_t{1} << 20;

// The merge starts once the text deleted since the last one passes this share of the file's
// bytes: it rewrites the whole index, so it waits until that frees a good part of it.
constexpr double kMergeShare = 0.10;
// Leaf pages one unit of a merge step writes, at most: 5-25 ms for an index of trigrams.
constexpr int64_t kMergePagesPerUnit = 16;

Result<int64_t> TotalChanges(db::Tx& tx) {
  auto rows = tx.Query("SELECT total_changes() AS n");
  if (!rows) return Fail(rows.error());
  return rows->front().Int("n");
}

// One unit of merging: whether it found something to merge.
Result<bool> MergeUnit(db::Tx& tx, int64_t pages) {
  auto before = TotalChanges(tx);
  if (!before) return Fail(before.error());
  auto merged =
      tx.Exec(fmt::format("INSERT INTO agent_messages_fts (agent_messages_fts, rank) VALUES ('merge', {})", pages));
  if (!merged) return Fail(merged.error());
  auto after = TotalChanges(tx);
  if (!after) return Fail(after.error());
  return *after - *before >= 2;  // fewer rows written: nothing was left to merge
}

// The code points of a UTF-8 text, each as its bytes; nothing when it is no UTF-8.
std::optional<std::vector<std::string_view>> Utf8CodePoints(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string QuotedTrigram(const std::vector<std::string_view>& chars, size_t from) {
  std::string out = "\"";
  for (size_t k = from; k < from + 3; ++k)
    for (char c : chars[k]) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

Result<> MigrateMessageSearch(db::Executor& ex) {
  auto existing = ex.Query("SELECT 1 FROM sqlite_master WHERE name = ?", {db::V(kMessageSearchTable)});
  if (!existing) return Fail(existing.error());
  if (existing->empty()) {
    if (auto made = ex.Exec(kCreateIndex); !made) {
      if (!LacksFullTextSearch(made.error())) return Fail(made.error());
      log::Err("[Messages] this SQLite has no full-text search: message searches read every message");
      return Ok();
    }
  }
  if (auto r = ex.Exec(kCreateFill); !r) return Fail(r.error());
  if (auto r = ex.Exec(kStartFill); !r) return Fail(r.error());
  if (auto r = ex.Exec(kCreateMerge); !r) return Fail(r.error());
  if (auto r = ex.Exec(kStartMerge); !r) return Fail(r.error());
  return database::MakeTriggersAnew(ex, SearchIndexTriggers());
}

Result<bool> MessageSearchReady(db::Executor& ex) {
  auto rows = ex.Query("SELECT next >= start AS ready FROM agent_messages_fts_fill WHERE id = 1");
  if (!rows) {
    if (rows.error().message.find("no such table") != std::string::npos) return false;  // no full-text search
    return Fail(rows.error());
  }
  return !rows->empty() && rows->front().Int("ready") == 1;
}

Result<bool> FillMessageSearchStep(db::Database& db) {
  auto left = db.Query("SELECT 1 FROM agent_messages_fts_fill WHERE id = 1 AND next < start");
  if (!left) {
    if (left.error().message.find("no such table") != std::string::npos) return false;
    return Fail(left.error());
  }
  if (left->empty()) return false;
  bool more = true;
  auto done = db.ImmediateTransaction([&more](db::Tx& tx) -> Result<> {
    auto fill = tx.Query("SELECT next, start FROM agent_messages_fts_fill WHERE id = 1");
    if (!fill) return Fail(fill.error());
    if (fill->empty()) return Ok();
    const int64_t next = fill->front().Int("next");
    const int64_t start = fill->front().Int("start");
    auto sizes = tx.Query("SELECT id, length(CAST(content_json AS BLOB)) AS bytes FROM agent_messages WHERE id >= ? "
                          "AND id < ? ORDER BY id LIMIT ?",
                          {db::V(next), db::V(start), db::V(kFillRows + 1)});
    if (!sizes) return Fail(sizes.error());
    int64_t until = start;
    int64_t bytes = 0;
    for (size_t i = 0; i < sizes->size(); ++i) {
      bytes += (*sizes)[i].Int("bytes");
      if (i + 1 < sizes->size() && (i + 1 == static_cast<size_t>(kFillRows) || bytes >= kFillBytes)) {
        until = (*sizes)[i + 1].Int("id");
        break;
      }
    }
    auto added = tx.Exec("INSERT INTO agent_messages_fts (rowid, content_json) SELECT id, content_json FROM "
                         "agent_messages WHERE id >= ? AND id < ?",
                         {db::V(next), db::V(until)});
    if (!added) return Fail(added.error());
    if (auto moved = tx.Exec("UPDATE agent_messages_fts_fill SET next = ? WHERE id = 1", {db::V(until)}); !moved)
      return Fail(moved.error());
    more = until < start;
    return Ok();
  });
  if (!done) return Fail(done.error());
  return more;
}

Result<bool> MergeMessageSearchStep(db::Database& db, std::chrono::milliseconds aim) {
  auto state = db.Query(
      "SELECT merging, deleted >= ? * (SELECT page_count * page_size FROM pragma_page_count, pragma_page_size) AS due "
      "FROM agent_messages_fts_merge WHERE id = 1",
      {db::V(kMergeShare)});
  if (!state) {
    if (state.error().message.find("no such table") != std::string::npos) return false;  // no full-text search
    return Fail(state.error());
  }
  if (state->empty() || (state->front().Int("merging") == 0 && state->front().Int("due") == 0)) return false;
  bool more = false;
  auto done = db.ImmediateTransaction([&more, aim](db::Tx& tx) -> Result<> {
    auto merging = tx.Query("SELECT merging FROM agent_messages_fts_merge WHERE id = 1");
    if (!merging) return Fail(merging.error());
    const bool starting = merging->empty() || merging->front().Int("merging") == 0;
    // The first unit gathers every segment into one merge (a negative amount); the later ones
    // carry that merge on. Asking for the whole again at every unit would start it anew, with
    // one segment more, each time a write came between two steps.
    bool under_way = !starting;
    auto step = database::RepeatForAbout(aim, [&]() -> Result<bool> {
      auto unit = MergeUnit(tx, under_way ? kMergePagesPerUnit : -kMergePagesPerUnit);
      if (unit) under_way = *unit;
      return unit;
    });
    if (!step) return Fail(step.error());
    more = *step;
    // A merge that starts takes the deletes counted so far; those made meanwhile count toward the
    // next one.
    auto noted = tx.Exec("UPDATE agent_messages_fts_merge SET merging = ?, deleted = iif(?, 0, deleted) WHERE id = 1",
                         {db::V(more), db::V(starting)});
    if (!noted) return Fail(noted.error());
    return Ok();
  });
  if (!done) return Fail(done.error());
  return more;
}

std::optional<std::string> MessageSearchQuery(std::string_view text) {
  std::string query;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('_', begin);
    if (end == std::string_view::npos) end = text.size();
    auto chars = Utf8CodePoints(text.substr(begin, end - begin));
    if (!chars) return std::nullopt;
    // Trigrams side by side, and the last one: every text holding the piece holds them all.
    for (size_t at = 0; at + 3 <= chars->size(); at = at + 6 <= chars->size() ? at + 3 : chars->size() - 3) {
      if (!query.empty()) query += " AND ";
      query += QuotedTrigram(*chars, at);
      if (at + 3 == chars->size()) break;
    }
    begin = end + 1;
  }
  if (query.empty()) return std::nullopt;
  return query;
}

}  // namespace orv::agent::model
