/*
 * Stores the Word export templates and picks the one an export uses. ResolveTemplate looks up the
 * requested row and falls back to EnsureDefaultTemplate, which returns the live default or inserts
 * the built-in one. Deleted rows stay in the table, so the lookups here filter on is_deleted. The
 * default is a mark on a row, and moving it takes two steps: ClearOtherDefaultTemplates, then the
 * caller's own write.
 */
#include "modules/agent/md2word/templates.h"

namespace orv::agent::md2word {

const db::RecordFields<AgentWordTemplate>& Fields(const AgentWordTemplate*) {
  using T = AgentWordTemplate;
  static const db::RecordFields<T> f = {
      {&T::name, {.sql_type = "varchar(120)", .not_null = true, .index = true}},
      {&T::description, {.sql_type = "text"}},
      {&T::css, {.sql_type = "text", .not_null = true}},
      {&T::is_default, {.not_null = true, .has_default = true, .index = true}},
      {&T::is_system, {.not_null = true, .has_default = true}},
      {&T::is_deleted, {.not_null = true, .has_default = true, .index = true}},
      {&T::owner_id, {.index = true}},
  };
  return f;
}

const db::Model<AgentWordTemplate>& WordTemplateModel() {
  static const auto m = db::Model<AgentWordTemplate>::Described("agent_word_templates");
  return m;
}

// The text is copied into the row when the built-in template is inserted. A change here reaches
// only rows inserted later; a stored default keeps its own sheet.
std::string BuiltinTemplateCSS() {
  return R"(body {
  font-family: "宋体";
  font-size: 12pt;
  line-height: 1.5;
}
h1 {
  font-family: "黑体";
  font-size: 22pt;
  font-weight: bold;
  text-align: center;
  margin: 20pt 0;
}
h2 {
  font-family: "黑体";
  font-size: 16pt;
  font-weight: bold;
  margin: 15pt 0 10pt 0;
}
h3 {
  font-family: "黑体";
  font-size: 14pt;
  font-weight: bold;
  margin: 12pt 0 8pt 0;
}
p {
  text-indent: 2em;
  margin: 8pt 0;
}
p.no-indent {
  text-indent: 0;
}
ul, ol {
  margin: 8pt 0;
  padding-left: 2em;
}
li {
  margin: 4pt 0;
}
blockquote {
  margin: 10pt 0;
  padding: 6pt 10pt;
  border-left: 3pt solid #d1d5db;
  background: #f9fafb;
  color: #374151;
}
blockquote p, td p, th p, li p {
  text-indent: 0;
}
table {
  width: 100%;
  border-collapse: collapse;
  margin: 10pt 0;
}
td, th {
  border: 1px solid #000;
  padding: 8pt;
  font-family: "宋体";
  font-size: 12pt;
}
th {
  font-family: "黑体";
  font-weight: bold;
  text-align: center;
}
table.layout td, table.no-border td {
  border: none;
}
code {
  font-family: Consolas, "Courier New", monospace;
  font-size: 10.5pt;
}
pre {
  margin: 10pt 0;
  padding: 10pt;
  border: 1px solid #d1d5db;
  background: #f8fafc;
  white-space: pre-wrap;
}
.page-break {
  page-break-before: always;
}
)";
}

namespace {

// Goes by the default mark alone, so a user's template counts as well as the built-in one. Should
// several rows carry the mark, the lowest id wins, which keeps the choice stable.
Result<std::optional<AgentWordTemplate>> FindDefaultTemplate(db::Executor& ex) {
  return db::Query(ex, WordTemplateModel())
      .Where("\"is_deleted\" = ? AND \"is_default\" = ?", {db::V(false), db::V(true)})
      .Order("\"id\" ASC")
      .Take();
}

}  // namespace

Result<AgentWordTemplate> EnsureDefaultTemplate(db::Database& db) {
  auto found = FindDefaultTemplate(db);
  if (!found) return Fail(found.error());
  // The usual case ends here, without opening a write transaction.
  if (*found) return std::move(**found);
  // Looked for again under the write lock, so two first lists make one built-in default.
  AgentWordTemplate t;
  auto done = db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto again = FindDefaultTemplate(tx);
    if (!again) return Fail(again.error());
    if (*again) {
      // Another caller inserted a default between the first look and this lock; its row is
      // returned and nothing is written.
      t = std::move(**again);
      return Ok();
    }
    t.name = "默认正式文档";
    t.description = "适用于常规正式文档的 Word 样式，包含宋体正文、黑体标题、表格边框、引用块和分页符。";
    t.css = BuiltinTemplateCSS();
    t.is_default = true;
    t.is_system = true;
    return db::Insert(tx, WordTemplateModel(), t);
  });
  if (!done) return Fail(done.error());
  return t;
}

// Takes the mark off the live templates, except keep when given. A create passes no id, since its
// row is not inserted yet. The kept row is not marked here, so the caller must set its mark in the
// same transaction, or a reader could find no default and insert another built-in one.
Result<> ClearOtherDefaultTemplates(db::Executor& ex, std::optional<int64_t> keep) {
  const std::vector<std::pair<std::string, db::Value>> set = {{"is_default", db::V(false)}};
  auto updated = keep ? db::UpdateWhere(ex, WordTemplateModel(), set, "\"is_deleted\" = ? AND \"id\" <> ?",
                                        {db::V(false), db::V(*keep)})
                      : db::UpdateWhere(ex, WordTemplateModel(), set, "\"is_deleted\" = ?", {db::V(false)});
  if (!updated) return Fail(updated.error());
  return Ok();
}

Result<AgentWordTemplate> ResolveTemplate(db::Database& db, std::optional<int64_t> id) {
  if (id) {
    auto found = db::Query(db, WordTemplateModel())
                     .Where("\"id\" = ? AND \"is_deleted\" = ?", {db::V(*id), db::V(false)})
                     .Take();
    // An id that names no live row is no error: with id 7 deleted, the export goes on with the
    // default.
    if (found && *found) return std::move(**found);
  }
  return EnsureDefaultTemplate(db);
}

}  // namespace orv::agent::md2word
