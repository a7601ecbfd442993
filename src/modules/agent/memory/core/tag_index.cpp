/*
 * Keeps a table of normalized tags beside the memory entries, so that tag filters can be answered
 * in SQL. The migration fills a new table through IndexTags, the same routine that replaces one
 * entry's rows, so both paths store the same forms. Rows are compared exactly, so the values bound
 * to HasEveryTagCondition must have gone through NormalizeTags too.
 */
#include "modules/agent/memory/core/tag_index.h"

#include <fmt/format.h>

#include <array>

#include "common/database/triggers.h"
#include "modules/agent/memory/core/text.h"
#include "platform/json/json.h"

namespace orv::agent::memory {

namespace {

// The key starts with the tag, so a search by tag reads its memory ids straight from the key.
// Deleting by memory_id can't use that order and needs the second index.
constexpr std::string_view kCreateTable =
    "CREATE TABLE agent_memory_tags (memory_id INTEGER NOT NULL, tag TEXT NOT NULL, PRIMARY KEY (tag, memory_id)) "
    "WITHOUT ROWID";
constexpr std::string_view kCreateMemoryIndex =
    "CREATE INDEX IF NOT EXISTS idx_agent_memory_tags_memory_id ON agent_memory_tags (memory_id)";
database::Trigger DropWithEntry() {
  return database::TriggerOf("trg_agent_memory_tags_entry_deleted", "AFTER DELETE ON agent_memory_entries",
                             "DELETE FROM agent_memory_tags WHERE memory_id = OLD.id; ");
}

// Text that doesn't parse or isn't a list yields no tags, and non-string elements are skipped.
// Duplicates can remain: ["#Work", "work"] gives "work" twice.
std::vector<std::string> NormalTagsOf(std::string_view tags_json) {
  std::vector<std::string> listed;
  if (auto parsed = json::Parse(tags_json); parsed && parsed->is_array())
    for (const auto& t : *parsed)
      if (t.is_string()) listed.push_back(t.get<std::string>());
  return NormalizeTags(listed);
}

Result<> FillFromEntries(db::Executor& ex) {
  auto rows = ex.Query("SELECT id, tags_json FROM agent_memory_entries WHERE tags_json IS NOT NULL AND tags_json != '[]'");
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows)
    if (auto r = IndexTags(ex, row.Int("id"), row.Text("tags_json")); !r) return r;
  return Ok();
}

}  // namespace

Result<> MigrateTagIndex(db::Executor& ex) {
  auto existing = ex.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {db::V(kTagIndexTable)});
  if (!existing) return Fail(existing.error());
  // Must be read before the CREATE, since afterwards a new table looks like an old one and the
  // fill would be skipped.
  const bool made = existing->empty();
  if (made)
    if (auto r = ex.Exec(kCreateTable); !r) return Fail(r.error());
  if (auto r = ex.Exec(kCreateMemoryIndex); !r) return Fail(r.error());
  const std::array triggers = {DropWithEntry()};
  if (auto r = database::MakeTriggersAnew(ex, triggers); !r) return r;
  return made ? FillFromEntries(ex) : Ok();
}

Result<> IndexTags(db::Executor& ex, int64_t memory_id, std::string_view tags_json) {
  // Old rows go first, so a tag taken off the entry leaves the index; an empty list just clears
  // it.
  if (auto r = ex.Exec("DELETE FROM agent_memory_tags WHERE memory_id = ?", {db::V(memory_id)}); !r) return Fail(r.error());
  // OR IGNORE absorbs tags that became equal through normalizing, which would otherwise break the
  // primary key.
  for (const auto& tag : NormalTagsOf(tags_json))
    if (auto r = ex.Exec("INSERT OR IGNORE INTO agent_memory_tags (memory_id, tag) VALUES (?, ?)",
                         {db::V(memory_id), db::V(tag)});
        !r)
      return Fail(r.error());
  return Ok();
}

// For 2 it gives two "id IN (...)" tests joined by AND, each with its own placeholder. For 0 the
// result is empty, so the caller must not put it after a bare WHERE or AND.
std::string HasEveryTagCondition(size_t tag_count) {
  std::string sql;
  for (size_t i = 0; i < tag_count; ++i) {
    if (i > 0) sql += " AND ";
    sql += "id IN (SELECT memory_id FROM agent_memory_tags WHERE tag = ?)";
  }
  return sql;
}

}  // namespace orv::agent::memory
