/*
 * Builds SQLite statements from table definitions, column lists and conditions, runs them through
 * an Executor, and converts column values to and from C++ types. Names and conditions become part
 * of the SQL text, while values travel as bound arguments in the order of their placeholders.
 * Migrate creates a table or adds what it lacks; the row helpers insert, update, delete, select
 * and count. The functions keep no state of their own, so whether their work is atomic depends on
 * the Executor passed in. Updates and deletes can report the changed ids to after-commit hooks.
 */
#include "platform/db/mapper.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "platform/core/strings.h"

namespace orv::db {

namespace {

// DecodeTime turns texts with this date back into a zero Time, so an unset time survives a round
// trip without NULL.
constexpr std::string_view kZeroTimeText = "0001-01-01 00:00:00+00:00";

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Takes an optional sign, digits and at most one dot: "-1.5", "5." and ".5" pass, while "+", "."
// and "1e3" do not.
bool IsNumber(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  bool digits = false, dot = false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

// Doubles each single quote, so it's becomes 'it''s'.
std::string QuoteText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string ColumnSQL(const ColumnDef& c) {
  std::string out = detail::QuoteIdent(c.name) + " " + c.sql_type;
  // Returns early, so NOT NULL, DEFAULT and UNIQUE are left out for a primary key. SQLite accepts
  // AUTOINCREMENT only on a column typed INTEGER.
  if (c.primary_key) return out + " PRIMARY KEY AUTOINCREMENT";
  if (c.not_null) out += " NOT NULL";
  if (c.default_sql) out += " DEFAULT " + *c.default_sql;
  if (c.unique) out += " UNIQUE";
  return out;
}

std::string IndexSQL(const std::string& table, const IndexDef& ix) {
  std::string cols;
  for (const auto& c : ix.columns) {
    if (!cols.empty()) cols += ",";
    cols += detail::QuoteIdent(c);
  }
  return fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {}({})", ix.unique ? "UNIQUE " : "",
                     detail::QuoteIdent(ix.name), detail::QuoteIdent(table), cols);
}

// The empty value of a column's type as a default for a NOT NULL column added to filled tables.
std::string EmptyDefault(const std::string& sql_type) {
  std::string t = str::ToLower(sql_type);
  // Matches parts of the type name: BIGINT and DECIMAL(10,2) give 0, while TEXT and BLOB fall
  // through to the empty text.
  for (std::string_view numeric : {"int", "real", "floa", "doub", "numeric", "bool", "decimal"}) {
    if (t.find(numeric) != std::string::npos) return "0";
  }
  return "''";
}

std::string Conditions(std::string_view where) {
  return where.empty() ? std::string() : " WHERE " + std::string(where);
}

std::string Returning(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) {
    out += out.empty() ? " RETURNING " : ",";
    out += detail::QuoteIdent(c);
  }
  return out;
}

std::vector<int64_t> Ids(const std::vector<Row>& rows) {
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.Int("id"));
  return ids;
}

}  // namespace

// The name is compared exactly, case included, so it must be spelled as it was when created.
Result<bool> Exists(Executor& ex, std::string_view type, std::string_view name, Loc loc) {
  auto rows = ex.Query("SELECT count(*) AS n FROM sqlite_master WHERE type = ? AND name = ?", {V(type), V(name)}, loc);
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty() && rows->front().Int("n") > 0;
}

std::string TableDef::CreateSQL() const {
  std::string body;
  for (const auto& c : columns) {
    if (!body.empty()) body += ",";
    body += ColumnSQL(c);
  }
  for (const auto& fk : foreign_keys) {
    // Constraints follow the columns, as SQLite's grammar demands. Column user_id of table posts
    // gives the name fk_posts_user_id.
    body += fmt::format(",CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {}({})",
                        detail::QuoteIdent("fk_" + name + "_" + fk.column), detail::QuoteIdent(fk.column),
                        detail::QuoteIdent(fk.ref_table), detail::QuoteIdent(fk.ref_column));
    if (!fk.on_delete.empty()) body += " ON DELETE " + fk.on_delete;
    if (!fk.on_update.empty()) body += " ON UPDATE " + fk.on_update;
  }
  return fmt::format("CREATE TABLE {} ({})", detail::QuoteIdent(name), body);
}

// Works in the order given and stops at the first error; tables already migrated stay so unless
// the caller's transaction rolls back.
Result<> MigrateAll(Executor& ex, const std::vector<const TableDef*>& defs, Loc loc) {
  for (const TableDef* def : defs) {
    if (auto r = Migrate(ex, *def, loc); !r) return r;
  }
  return {};
}

// Only adds to an existing table: a column already there keeps its type, default and constraints
// even when def differs, and foreign keys are written only when the table is created. Columns come
// before indexes because an index may name a column just added. A repeated run skips the tables,
// columns and indexes it finds.
Result<> Migrate(Executor& ex, const TableDef& def, Loc loc) {
  auto exists = Exists(ex, "table", def.name, loc);
  if (!exists) return std::unexpected(exists.error());
  // A copy, because a unique column added below contributes an index of its own.
  std::vector<IndexDef> indexes = def.indexes;
  if (!*exists) {
    auto created = ex.Exec(def.CreateSQL(), {}, loc);
    if (!created) return std::unexpected(created.error());
  } else {
    auto have = ex.Query("SELECT name FROM pragma_table_info(?)", {V(def.name)}, loc);
    if (!have) return std::unexpected(have.error());
    auto present = [&](const std::string& col) {
      for (const auto& r : *have) {
        // SQLite column names ignore case, so adding "Name" beside "name" would fail as a
        // duplicate.
        if (str::ToLower(r.Text("name")) == str::ToLower(col)) return true;
      }
      return false;
    };
    for (const auto& c : def.columns) {
      if (present(c.name)) continue;
      // ALTER TABLE cannot add a UNIQUE or PRIMARY KEY column, nor a NOT NULL one without a
      // default.
      ColumnDef added = c;
      added.primary_key = false;
      if (added.not_null && !added.default_sql) added.default_sql = EmptyDefault(added.sql_type);
      // Uniqueness moves to a separate index, created in the last loop once the column exists:
      // email in users gives uni_users_email.
      if (added.unique) {
        added.unique = false;
        indexes.push_back(IndexDef{"uni_" + def.name + "_" + c.name, {c.name}, true});
      }
      auto altered = ex.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", detail::QuoteIdent(def.name), ColumnSQL(added)),
                             {}, loc);
      if (!altered) return std::unexpected(altered.error());
    }
  }
  // Dropping comes before creating, so a name that is both retired and still defined is rebuilt on
  // each run.
  for (const auto& name : def.retired_indexes) {
    auto dropped = ex.Exec("DROP INDEX IF EXISTS " + detail::QuoteIdent(name), {}, loc);
    if (!dropped) return std::unexpected(dropped.error());
  }
  for (const auto& ix : indexes) {
    // Looks at the name alone. An index whose columns or uniqueness change needs a new name, with
    // the old one listed as retired, or the existing one stays.
    auto found = Exists(ex, "index", ix.name, loc);
    if (!found) return std::unexpected(found.error());
    if (*found) continue;
    auto created = ex.Exec(IndexSQL(def.name, ix), {}, loc);
    if (!created) return std::unexpected(created.error());
  }
  return {};
}

namespace detail {

Value EncodeTime(const Time& t) {
  if (t.IsZero()) return std::string(kZeroTimeText);
  return t.DBText();
}

// Text is parsed and an integer is read as Unix time. Unparsable text, NULL, a real, a blob and
// the integer 0 all give the zero Time, so a stored 0 means unset, not 1970.
Time DecodeTime(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (s->empty() || s->starts_with("0001-01-01")) return Time{};
    return Time::Parse(*s).value_or(Time{});
  }
  if (const auto* i = std::get_if<int64_t>(&v)) return *i == 0 ? Time{} : Time::FromUnix(*i);
  return Time{};
}

Value EncodeJson(const Json& j) { return json::Dump(j); }

// NULL, blank and malformed text all give a null Json instead of an error, so callers cannot tell
// them apart.
Json DecodeJson(const Value& v) {
  std::string text = DecodeText(v);
  if (TrimSpace(text).empty()) return Json();
  auto parsed = json::Parse(text);
  return parsed ? std::move(*parsed) : Json();
}

// A real loses its fraction (2.9 gives 2). Text is read up to the first character that is no
// digit, so "12abc" gives 12 and "abc" gives 0. NULL and blobs give 0.
int64_t DecodeInt(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double DecodeReal(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

// Text counts as true only for 1, t or true, in any case and with spaces around it, so the text
// "2" is false while the integer 2 is true. A real goes through DecodeInt, which makes 0.5 false.
bool DecodeBool(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::string t = str::ToLower(TrimSpace(*s));
    return t == "1" || t == "t" || t == "true";
  }
  return DecodeInt(v) != 0;
}

std::string DecodeText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Blob>(&v)) return b->bytes;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return "";
}

// Makes a DEFAULT expression from a loosely written one. Numbers, single-quoted texts and
// parenthesized expressions pass unchanged; a bare word such as active becomes 'active'.
std::string DefaultLiteral(std::string_view given) {
  std::string_view s = TrimSpace(given);
  if (s.empty()) return "''";
  if (s.front() == '\'' || s.front() == '(' || IsNumber(s)) return std::string(s);
  // SQLite reads double quotes as an identifier, so the content is requoted as text. The size
  // check keeps a lone quote from serving as both ends.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return QuoteText(s.substr(1, s.size() - 2));
  std::string lower = str::ToLower(s);
  // Quoting these would store the word itself, such as the text 'current_timestamp', instead of
  // its value.
  for (std::string_view kw : {"true", "false", "null", "current_timestamp", "current_date", "current_time"}) {
    if (lower == kw) return std::string(s);
  }
  return QuoteText(s);
}

std::string RealLiteral(double v) { return fmt::format("{}", v); }

// Quotes a plain name so that a reserved word such as order works as a column. Whatever else comes
// in returns unescaped and becomes SQL, so outside text must not reach it.
std::string QuoteIdent(std::string_view name) {
  bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name.front()));
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') plain = false;
  }
  // Anything else (already quoted, "t.col", "lower(name)") is SQL written by the code.
  if (!plain) return std::string(name);
  return "\"" + std::string(name) + "\"";
}

// The row comes from the RETURNING clause, so returning must name at least one column; with none,
// the call reports an error although the insert ran. Hooks are not notified here, which leaves
// that to the caller.
Result<Row> InsertRow(Executor& ex, const std::string& table, const ColumnValues& values,
                      const std::vector<std::string>& returning, Loc loc) {
  std::string sql = "INSERT INTO " + QuoteIdent(table);
  Args args;
  if (values.empty()) {
    // SQLite has no form with empty column and value lists.
    sql += " DEFAULT VALUES";
  } else {
    std::string cols, marks;
    for (const auto& [name, value] : values) {
      if (!cols.empty()) {
        cols += ",";
        marks += ",";
      }
      cols += QuoteIdent(name);
      marks += "?";
      args.push_back(value);
    }
    sql += " (" + cols + ") VALUES (" + marks + ")";
  }
  sql += Returning(returning);
  auto rows = ex.Query(sql, args, loc);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail("insert into " + table + ": no row returned");
  return std::move(rows->front());
}

// Returns the number of rows matched, including those whose values stay the same. With notify the
// table needs an id column, since the ids for the event come from RETURNING.
Result<int64_t> UpdateRows(Executor& ex, const std::string& table, const ColumnValues& set, std::string_view where,
                           const Args& args, bool notify, Loc loc) {
  // Refuses blank conditions, which would otherwise change the whole table.
  if (TrimSpace(where).empty()) return Fail("update " + table + ": WHERE conditions required");
  if (set.empty()) return 0;
  std::string sql = "UPDATE " + QuoteIdent(table) + " SET ";
  Args all;
  for (size_t i = 0; i < set.size(); ++i) {
    if (i > 0) sql += ",";
    sql += QuoteIdent(set[i].first) + " = ?";
    all.push_back(set[i].second);
  }
  // Placeholders bind by position and SET stands before WHERE: setting name to "a" where "id = ?"
  // with 7 binds "a", then 7.
  all.insert(all.end(), args.begin(), args.end());
  sql += Conditions(where);
  if (!notify) return ex.Exec(sql, all, loc);
  auto rows = ex.Query(sql + Returning({"id"}), all, loc);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->empty()) ex.NotifyCommitted(HookEvent{table, Op::Update, Ids(*rows)});
  return static_cast<int64_t>(rows->size());
}

Result<int64_t> DeleteRows(Executor& ex, const std::string& table, std::string_view where, const Args& args,
                           bool notify, Loc loc) {
  if (TrimSpace(where).empty()) return Fail("delete from " + table + ": WHERE conditions required");
  std::string sql = "DELETE FROM " + QuoteIdent(table) + Conditions(where);
  if (!notify) return ex.Exec(sql, args, loc);
  auto rows = ex.Query(sql + Returning({"id"}), args, loc);
  if (!rows) return std::unexpected(rows.error());
  // The deleting statement itself supplies the ids, as the rows can no longer be looked up
  // afterwards. No match means no event.
  if (!rows->empty()) ex.NotifyCommitted(HookEvent{table, Op::Delete, Ids(*rows)});
  return static_cast<int64_t>(rows->size());
}

// Lists the defined columns by name, so extra columns in the stored table are not read. An empty
// result is an error only with NoRow::Fail.
Result<std::vector<Row>> SelectRows(Executor& ex, const TableDef& def, const Select& q, NoRow no_row, Loc loc) {
  std::string cols;
  for (const auto& c : def.columns) {
    if (!cols.empty()) cols += ",";
    cols += QuoteIdent(c.name);
  }
  std::string sql = "SELECT " + cols + " FROM " + QuoteIdent(def.name) + Conditions(q.where);
  if (!q.order.empty()) sql += " ORDER BY " + q.order;
  Args args = q.args;
  // SQLite takes OFFSET only after LIMIT, and a negative limit means no limit: limit -1 with
  // offset 20 binds -1, then 20, and skips 20 rows.
  if (q.limit >= 0 || q.offset >= 0) {
    sql += " LIMIT ?";
    args.push_back(V(q.limit));
  }
  if (q.offset >= 0) {
    sql += " OFFSET ?";
    args.push_back(V(q.offset));
  }
  auto rows = ex.Query(sql, args, loc);
  if (rows && rows->empty() && no_row == NoRow::Fail) return Fail(NotFoundError());
  return rows;
}

// Uses only the conditions and their arguments; with limit 10 and 25 matching rows the count is
// 25.
Result<int64_t> CountRows(Executor& ex, const std::string& table, const Select& q, Loc loc) {
  auto rows = ex.Query("SELECT count(*) AS n FROM " + QuoteIdent(table) + Conditions(q.where), q.args, loc);
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : rows->front().Int("n");
}

Result<bool> AnyRow(Executor& ex, const std::string& table, const Select& q, Loc loc) {
  // LIMIT 1 lets SQLite stop at the first match instead of counting them all.
  auto rows = ex.Query("SELECT 1 AS one FROM " + QuoteIdent(table) + Conditions(q.where) + " LIMIT 1", q.args, loc);
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

}  // namespace detail

// Reads the value, lets fn change it and writes it back, all in the caller's transaction. When the
// row is missing or fn fails, it returns before writing and sends no event.
Result<Json> UpdateJSONColumn(Tx& tx, std::string_view table, std::string_view column, int64_t id,
                              const std::function<Result<>(Json&)>& fn, Loc loc) {
  const std::string t = detail::QuoteIdent(table), c = detail::QuoteIdent(column);
  std::string select = fmt::format("SELECT {} AS value FROM {} WHERE id = ?", c, t);
  auto rows = tx.Query(select, {V(id)}, loc);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(NotFoundError());
  Json value = detail::DecodeJson(*rows->front().Find("value"));
  // Gives fn an object to work on: NULL, malformed text, an array or a number is replaced by {},
  // and the old content is gone once the update is written.
  if (!value.is_object()) value = Json::object();
  auto changed = fn(value);
  if (!changed) return std::unexpected(changed.error());

  // Asks the schema first, because naming updated_at in a table without it would make the update
  // fail.
  auto stamped = tx.Query("SELECT 1 AS one FROM pragma_table_info(?) WHERE name = 'updated_at'",
                          {V(table)}, loc);
  if (!stamped) return std::unexpected(stamped.error());
  std::string update = fmt::format("UPDATE {} SET {} = ?", t, c);
  Args args{detail::EncodeJson(value)};
  if (!stamped->empty()) {
    update += ", \"updated_at\" = ?";
    args.push_back(detail::EncodeTime(Time::Now()));
  }
  update += " WHERE id = ?";
  args.push_back(V(id));
  auto n = tx.Exec(update, args, loc);
  if (!n) return std::unexpected(n.error());
  tx.NotifyCommitted(HookEvent{std::string(table), Op::Update, {id}});
  return value;
}

Result<Json> UpdateJSONColumn(Database& db, std::string_view table, std::string_view column, int64_t id,
                              const std::function<Result<>(Json&)>& fn, Loc loc) {
  Json written;
  // BEGIN IMMEDIATE takes the write lock before the value is read, so no other connection can
  // change it between the read and the write. An error from the inner call rolls everything back,
  // and written is returned only after the commit.
  auto done = db.ImmediateTransaction(
      [&](Tx& tx) -> Result<> {
        auto value = UpdateJSONColumn(tx, table, column, id, fn, loc);
        if (!value) return std::unexpected(value.error());
        written = std::move(*value);
        return {};
      },
      loc);
  if (!done) return std::unexpected(done.error());
  return written;
}

}  // namespace orv::db
