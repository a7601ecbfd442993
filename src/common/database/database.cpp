#include "common/database/database.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "common/database/opening_count.h"
#include "common/database/scratch_copy.h"
#include "common/database/wal_index.h"
#include "config/paths.h"
#include "platform/core/files.h"
#include "platform/core/program.h"
#include "platform/core/strings.h"

namespace orv::database {

namespace {

constexpr std::string_view kChannelRoleIndex = "idx_agent_channels_role_id";

// The stamp of this program's migrations over a schema at the given version: a positive 31-bit
// number (SQLite's user_version is 32 bits, and 0 is an unstamped database). No stamp without a
// build id: such a program migrates at every opening.
std::optional<int64_t> MigrationStamp(int64_t schema_version, std::span<const OpenStep> steps) {
  const std::string& program = program::BuildId();
  if (program.empty()) return std::nullopt;
  std::string text = program + '\0' + std::to_string(schema_version);
  for (const auto& step : steps) {
    if (step.kind != StepKind::kMigration) continue;
    text += '\0';
    text += step.context;
  }
  const uint64_t hash = std::hash<std::string>{}(text);
  return static_cast<int64_t>(((hash ^ (hash >> 32)) & 0x7fffffffu) | 1u);
}

struct SchemaState {
  int64_t stamp = 0;
  int64_t version = 0;
};

Result<SchemaState> ReadSchemaState(db::Database& db) {
  auto rows = db.Query("SELECT user_version, schema_version FROM pragma_user_version, pragma_schema_version");
  if (!rows) return Fail(Wrap("read schema stamp", rows.error()));
  if (rows->empty()) return SchemaState{};
  return SchemaState{rows->front().Int("user_version"), rows->front().Int("schema_version")};
}

bool MigrationsAreCurrent(db::Database& db, std::span<const OpenStep> steps) {
  auto state = ReadSchemaState(db);
  if (!state) return false;
  auto expected = MigrationStamp(state->version, steps);
  return expected && state->stamp == *expected;
}

// Stamped after the migrations: a failure to stamp only costs the next opening a migration.
void StampMigrations(db::Database& db, std::span<const OpenStep> steps) {
  auto state = ReadSchemaState(db);
  if (!state) return;
  auto stamp = MigrationStamp(state->version, steps);
  if (stamp) (void)db.Exec("PRAGMA user_version = " + std::to_string(*stamp));
}

// A database of an existing install that is gone or was emptied: refused, naming the file.
Result<> CheckInstallDatabase(std::string_view path, std::string_view install_mark) {
  if (install_mark.empty() || path.starts_with("file:") || path == ":memory:") return Ok();
  const std::string file(path.substr(0, path.find('?')));
  struct stat st {};
  const bool missing = ::stat(file.c_str(), &st) != 0 && errno == ENOENT;
  if (!missing && !(S_ISREG(st.st_mode) && st.st_size == 0)) return Ok();
  return Fail(fmt::format("database {} is {}, while {} shows an earlier start of this data folder: restore the "
                          "database, or start with an empty data folder",
                          file, missing ? "missing" : "empty", install_mark));
}

std::string Folder(std::string_view file) {
  size_t end = file.size();
  while (end > 1 && file[end - 1] == '/') --end;
  size_t slash = file.rfind('/', end - 1);
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(file.substr(0, slash));
}

bool IsFileWithContent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The file as a URI that SQLite reads without writing anything: no lock, no -shm, no checkpoint
// when it closes. It reads the file alone: a -wal beside it is not read.
std::string ReadOnlyURI(const std::string& file) {
  std::string out = "file:";
  for (char c : file) {
    if (c == '%' || c == '?' || c == '#') out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out + "?mode=ro&immutable=1";
}

// What the checks before writing read: the file itself read-only, or a trial copy of it that
// the migrations may change. The handle closes before the copy goes.
struct View {
  std::optional<ScratchCopy> copy;
  db::DB db;

  ~View() {
    if (db) db->Close();
  }
};

Result<std::unique_ptr<View>> ReadOnlyView(const std::string& file) {
  auto handle = db::Database::Open(ReadOnlyURI(file));
  if (!handle) return Fail(handle.error());
  auto view = std::make_unique<View>();
  view->db = *handle;
  return view;
}

Result<std::unique_ptr<View>> TrialView(const std::string& file) {
  auto copy = ScratchCopy::Make(file);
  if (!copy) return Fail(copy.error());
  auto view = std::make_unique<View>();
  view->copy.emplace(std::move(*copy));
  auto handle = db::Database::Open(WithConnectionOptions(view->copy->File()));
  if (!handle) return Fail(handle.error());
  view->db = *handle;
  return view;
}

// A refusal before writing, naming the file; with a -wal beside it, whose frames the checks read
// as part of the database, what to do when that -wal is another's.
Error Refusal(const std::string& file, const Error& cause) {
  std::string text = "database " + file + ": " + cause.message;
  if (IsFileWithContent(file + "-wal"))
    text += fmt::format(" (the database was read with {0}-wal: if that file does not belong to it, as after a "
                        "restore of {0} alone or a folder merged by hand, move {0}-wal and {0}-shm aside and "
                        "start again)",
                        file);
  return Error{0, text + "; nothing was changed", cause.code};
}

// What SQLite's own words mean for the user when it cannot open or read the database.
Error Explained(const Error& cause) {
  const std::string& m = cause.message;
  std::string why;
  if (m.find("malformed") != std::string::npos || m.find("not a database") != std::string::npos)
    why = "the file is damaged, cut short or no database: restore it from a backup";
  else if (m.find("unable to open") != std::string::npos)
    why = "it, or its -wal or -shm beside it, cannot be opened: check that they are files this user may read and "
          "write";
  else if (m.find("readonly") != std::string::npos)
    why = "it, or its -wal or -shm beside it, is read-only for this user: let this user write to them";
  if (why.empty()) return cause;
  return Error{0, m + " (" + why + ")", cause.code};
}

Error StepFailure(const OpenStep& step, const Error& cause) {
  return step.context.empty() ? cause : Wrap(step.context, cause);
}

// A -wal that is not the one its database file was last written with: the file alone, read
// without any -wal, names its latest opening (database/opening_count.h), and the file read with
// the -wal must hold that opening. A -wal of another install, or of another copy of this install
// opened on its own since the copy (copies merged by hand), holds other openings; one older than
// the file (a restore of the file alone) counts fewer. A crash leaves a -wal whose frames are all
// newer than the file; a clean stop leaves no -wal.
//
// What this cannot tell: a -wal whose frames do not hold the page of the openings (it began after
// a checkpoint that copied that page into the file, later in the same run), one copied earlier in
// the same run, and one whose frames span more openings than the ids kept. The check of the file
// read with its -wal (CheckReplayedCopy) sees what such a -wal broke.
Result<> CheckWalIsTheFiles(const std::string& file, db::Database& with_wal) {
  if (!IsFileWithContent(file + "-wal")) return Ok();
  auto alone_view = ReadOnlyView(file);
  if (!alone_view) return Ok();
  auto alone = ReadOpenings(*(*alone_view)->db);
  if (!alone || !*alone || (*alone)->count == 0) return Ok();
  auto with = ReadOpenings(with_wal);
  if (!with) return Ok();  // unreadable: the other checks say so
  const Openings none;
  const Openings& wal = *with ? **with : none;
  const Openings& own = **alone;
  if (wal.count < own.count)
    return Fail(fmt::format("database {0}-wal is older than {0}: {0} alone has counted {1} openings, with that -wal "
                            "{2} (a -wal of an earlier copy of this install, as after a restore of {0} alone); its "
                            "frames would overwrite newer data in {0}: move {0}-wal and {0}-shm aside and start "
                            "again; nothing was changed",
                            file, own.count, wal.count));
  if (own.ids.empty()) return Ok();  // written by a program without the ids: the count is all there is
  const std::string& latest = own.ids.back();
  if (std::find(wal.ids.begin(), wal.ids.end(), latest) != wal.ids.end()) return Ok();
  // More openings since than the ids kept: the latest of the file may have been dropped.
  if (!wal.ids.empty() && wal.count - own.count >= static_cast<int64_t>(kOpeningIdsKept)) return Ok();
  return Fail(fmt::format("database {0}-wal does not belong to {0}: {0} was last opened as opening {1} ({2}), which "
                          "the database read with that -wal never saw (a -wal of another install, or of another copy "
                          "of this install that was started on its own, as after copies merged by hand); its frames "
                          "would mix two databases: move {0}-wal and {0}-shm aside and start again, or put back the "
                          "database file of the copy that -wal came from; nothing was changed",
                          file, own.count, latest));
}

// A database read with the -wal or rollback journal that was beside it, replayed on a copy:
// it must pass SQLite's check of the whole file, its indexes against their tables included,
// before anything is written to the file itself. A -wal or journal copied while a server wrote,
// or one of another database, leaves pages that do not fit together.
Result<> CheckReplayedCopy(const std::string& file, db::Database& replayed) {
  auto rows = replayed.Query("PRAGMA integrity_check(20)");
  if (!rows) return Fail(Refusal(file, Explained(Wrap("check the database read with its journal", rows.error()))));
  std::vector<std::string> faults;
  for (const auto& row : *rows) {
    const std::string text = row.Text("integrity_check");
    if (text != "ok") faults.push_back(text);
  }
  if (faults.empty()) return Ok();
  const std::string journal = IsFileWithContent(file + "-wal") ? file + "-wal" : file + "-journal";
  return Fail(fmt::format("database {0} read with {1} is damaged ({2}): {1} was copied while a program wrote, or "
                          "belongs to another database; move {1} (and {0}-shm) aside to start on {0} as it stands, "
                          "or restore {0} with its companions from a copy taken while the server was stopped; "
                          "nothing was changed",
                          file, journal, str::Join(faults, "; ")));
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The file SQLite opens for a path that is a link: it follows the link and keeps the -wal and
// -shm beside the file the link leads to, so the checks read those. Any other path as it is.
// A -wal beside the link, where SQLite does not look, is refused: it is the database's own
// (restored beside a link that stood for the file) and would be left behind.
Result<std::string> RealFile(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
  char* resolved = ::realpath(file.c_str(), nullptr);
  if (resolved == nullptr)
    return Fail(fmt::format("database {} is a link to {}, which cannot be reached ({}): restore that file, or put the "
                            "database itself in place of the link; nothing was changed",
                            file, files::LinkTarget(file), std::strerror(errno)));
  const std::string real(resolved);
  ::free(resolved);
  if (IsFileWithContent(file + "-wal") && !SameFile(file + "-wal", real + "-wal"))
    return Fail(fmt::format("database {0} is a link to {1}, and {0}-wal lies beside the link, where SQLite does not "
                            "read it (it reads {1}-wal): move {0}-wal and {0}-shm beside {1}, or put the database "
                            "itself in place of the link; nothing was changed",
                            file, real));
  return real;
}

// The database file and its companions are files this process may read and write: SQLite
// would otherwise fail with words that name none of them.
Result<> CheckFilesUsable(const std::string& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = file + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string problem;
    if (S_ISLNK(st.st_mode))
      problem = fmt::format("is a link (to {}), which SQLite does not follow there: move it aside, or put the file "
                            "itself in its place",
                            files::LinkTarget(path));
    else if (!S_ISREG(st.st_mode))
      problem = "is not a file (a folder?): move it aside, or restore the file";
    else if (::access(path.c_str(), R_OK | W_OK) != 0)
      problem = fmt::format("cannot be read and written by this user ({}): give it back to this user (chown, or chmod "
                            "u+rw), or restore it",
                            std::strerror(errno));
    if (!problem.empty()) return Fail(fmt::format("database file {} {}; nothing was changed", path, problem));
  }
  return Ok();
}

// Every check that can refuse the opening, before anything is written: the file must be a
// database, read with its -wal or journal it must be whole, hold tables when an earlier start
// left its mark, take the migrations when they are due (tried on a copy) and pass the check
// steps. The checks read the database as this program will use it: the migrated copy when the
// migrations are due, so that they only meet tables and columns that are there. A missing or
// empty file is a new database: there is nothing to read.
Result<> CheckBeforeWriting(const std::string& file, std::span<const OpenStep> steps, std::string_view install_mark) {
  if (auto wal = CheckWalAgainstIndex(file); !wal) return Fail(wal.error());
  if (!IsFileWithContent(file)) return Ok();
  // A rollback journal that a crash left is rolled back only by a connection that may write, and
  // the frames of a -wal are read only through its index: both are read on a copy.
  const bool companions = IsFileWithContent(file + "-journal") || IsFileWithContent(file + "-wal");
  auto view = companions ? TrialView(file) : ReadOnlyView(file);
  if (!view) return Fail(Refusal(file, Explained(Wrap("cannot be opened", view.error()))));
  auto tables = (*view)->db->Query("SELECT count(*) AS n FROM sqlite_master");
  if (!tables) return Fail(Refusal(file, Explained(Wrap("not readable as a database", tables.error()))));
  if (auto order = CheckWalIsTheFiles(file, *(*view)->db); !order) return Fail(order.error());
  if (companions) {
    if (auto whole = CheckReplayedCopy(file, *(*view)->db); !whole) return Fail(whole.error());
  }
  if (!install_mark.empty() && !tables->empty() && tables->front().Int("n") == 0)
    return Fail(fmt::format("database {} holds no tables, while {} shows an earlier start of this data folder: "
                            "restore the database, or start with an empty data folder",
                            file, install_mark));
  const bool has_migrations =
      std::any_of(steps.begin(), steps.end(), [](const OpenStep& s) { return s.kind == StepKind::kMigration; });
  if (has_migrations && !MigrationsAreCurrent(*(*view)->db, steps)) {
    if (!(*view)->copy) {
      view->reset();
      view = TrialView(file);
      if (!view) return Fail(Refusal(file, Explained(Wrap("copy it aside to try its migrations", view.error()))));
    }
    for (const OpenStep& step : steps) {
      if (step.kind != StepKind::kMigration) continue;
      if (auto done = step.run(*(*view)->db); !done) return Fail(Refusal(file, StepFailure(step, done.error())));
    }
  }
  for (const OpenStep& step : steps) {
    if (step.kind != StepKind::kCheck) continue;
    if (auto done = step.run(*(*view)->db); !done) return Fail(Refusal(file, StepFailure(step, done.error())));
  }
  return Ok();
}

// A failure once the database is open for writing, naming the file; a lock that another
// program holds says so.
Error WriteFailure(const std::string& file, const Error& cause) {
  Error named = Wrap("database " + file, cause);
  if (cause.message.find("database is locked") != std::string::npos)
    named.message += ": another program holds it (a second OrvaneAI on this data folder, or a database tool); "
                     "close that program and start again";
  return named;
}

}  // namespace

std::string WithConnectionOptions(std::string_view path) {
  const size_t query = path.find('?');
  std::string options(kConnectionOptions);
  if (query != std::string_view::npos && path.find("busy_timeout", query) != std::string_view::npos) {
    constexpr std::string_view kDefaultWait = "&_pragma=busy_timeout(5000)";
    options.erase(options.find(kDefaultWait), kDefaultWait.size());
  }
  std::string out(path);
  out += query == std::string_view::npos ? "?" : "&";
  out += options;
  out += "&_pragma=cache_size(-" + std::to_string(kPageCacheKiBPerConnection) + ")";
  return out;
}

Result<db::DB> Open(const config::Settings& settings, std::span<const OpenStep> steps, std::string_view install_mark) {
  std::string path = settings.Sys.DB;
  if (auto checked = CheckInstallDatabase(path, install_mark); !checked) return Fail(checked.error());
  std::string file = path.substr(0, path.find('?'));
  const bool on_disk = !file.starts_with("file:") && file != ":memory:";
  if (on_disk) {
    auto real = RealFile(file);
    if (!real) return Fail(real.error());
    path = *real + path.substr(file.size());
    file = *real;
    if (auto usable = CheckFilesUsable(file); !usable) return Fail(usable.error());
    if (auto checked = CheckBeforeWriting(file, steps, install_mark); !checked) return Fail(checked.error());
  }
  if (auto made = paths::EnsureDir(Folder(file)); !made) return std::unexpected(made.error());
  const bool fresh = on_disk && !IsFileWithContent(file);
  auto handle = db::Database::Open(WithConnectionOptions(path));
  if (!handle) return std::unexpected(WriteFailure(file, Explained(handle.error())));
  db::Database& db = **handle;
  // A new file gives deleted pages back in steps (database/upkeep.h). Asked for on the writer
  // alone: on a file that has it, asking again takes the write lock.
  if (fresh) {
    if (auto asked = db.Exec("PRAGMA auto_vacuum = INCREMENTAL"); !asked)
      return std::unexpected(WriteFailure(file, asked.error()));
    if (auto made = db.Exec("VACUUM"); !made) return std::unexpected(WriteFailure(file, made.error()));
  }
  // A file that is no database (cut short, overwritten) is refused naming it, before any step.
  if (auto read = db.Query("SELECT count(*) FROM sqlite_master"); !read)
    return std::unexpected(WriteFailure(file, Explained(read.error())));
  if (on_disk) {
    if (auto made = MakeOpeningCount(db); !made) return std::unexpected(WriteFailure(file, made.error()));
  }
  size_t last_migration = steps.size();
  for (size_t i = 0; i < steps.size(); ++i)
    if (steps[i].kind == StepKind::kMigration) last_migration = i;
  const bool current = last_migration < steps.size() && MigrationsAreCurrent(db, steps);
  for (size_t i = 0; i < steps.size(); ++i) {
    const OpenStep& step = steps[i];
    // The checks ran before the opening; a database that is no file had nothing to protect.
    if (step.kind == StepKind::kCheck && on_disk) continue;
    if (step.kind == StepKind::kMigration && current) continue;
    auto done = step.run(db);
    if (!done) return std::unexpected(WriteFailure(file, StepFailure(step, done.error())));
    if (i == last_migration) StampMigrations(db, steps);
  }
  if (on_disk) {
    if (auto counted = CountOpening(db); !counted) return std::unexpected(WriteFailure(file, counted.error()));
  }
  return handle;
}

namespace {

std::string QuotedName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

namespace {

// The text columns of the tables, table by table in the file's order, with the tables named in
// `first` ahead.
Result<std::vector<std::pair<std::string, std::vector<std::string>>>> TextColumns(
    db::Executor& ex, std::span<const std::string_view> first) {
  auto rows = ex.Query(
      "SELECT m.name AS tbl, p.name AS col FROM sqlite_master AS m, pragma_table_info(m.name) AS p "
      "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND m.sql NOT LIKE 'CREATE VIRTUAL%' "
      "AND (p.type = '' OR upper(p.type) LIKE '%CHAR%' OR upper(p.type) LIKE '%TEXT%' OR upper(p.type) LIKE '%CLOB%') "
      "ORDER BY m.rowid, p.cid");
  if (!rows) return Fail(rows.error());
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;
  for (const auto& row : *rows) {
    std::string table = row.Text("tbl");
    if (tables.empty() || tables.back().first != table) tables.emplace_back(std::move(table), std::vector<std::string>{});
    tables.back().second.push_back(row.Text("col"));
  }
  std::stable_partition(tables.begin(), tables.end(), [&](const auto& t) {
    return std::find(first.begin(), first.end(), t.first) != first.end();
  });
  return tables;
}

}  // namespace

Result<std::optional<Holding>> FirstValueHolding(db::Executor& ex, std::string_view prefix,
                                                 std::span<const std::string_view> first) {
  auto tables = TextColumns(ex, first);
  if (!tables) return Fail(tables.error());
  for (const auto& [table, columns] : *tables) {
    // One query per table; substr keeps the prefix literal: GLOB and LIKE would read its
    // characters as patterns.
    std::string picks, holds;
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string begins = "substr(" + QuotedName(columns[i]) + ", 1, ?1) = ?2";
      picks += fmt::format("{}CASE WHEN {} THEN {} END AS \"{}\"", i ? ", " : "", begins, QuotedName(columns[i]), i);
      holds += (i ? " OR " : "") + begins;
    }
    auto found = ex.Query("SELECT " + picks + " FROM " + QuotedName(table) + " WHERE " + holds + " LIMIT 1",
                          {db::V(static_cast<int64_t>(prefix.size())), db::V(std::string(prefix))});
    if (!found) return Fail(found.error());
    if (found->empty()) continue;
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string value = found->front().Text(std::to_string(i));
      if (!value.empty()) return Holding{table + "." + columns[i], std::move(value)};
    }
  }
  return std::nullopt;
}

Result<bool> SqliteIndexIsUnique(db::Executor& ex, std::string_view table, std::string_view index) {
  auto tables = ex.Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {db::V(table)});
  if (!tables) return std::unexpected(tables.error());
  if (tables->empty()) return false;
  auto rows = ex.Query("SELECT name, \"unique\" FROM pragma_index_list(?)", {db::V(table)});
  if (!rows) return std::unexpected(Wrap("read SQLite indexes for " + std::string(table), rows.error()));
  for (const auto& r : *rows) {
    if (r.Text("name") == index) return r.Int("unique") == 1;
  }
  return false;
}

Result<std::vector<std::string>> SqliteIndexColumns(db::Executor& ex, std::string_view index) {
  auto rows = ex.Query("SELECT seqno, name FROM pragma_index_info(?)", {db::V(index)});
  if (!rows) return std::unexpected(Wrap("read SQLite index " + std::string(index), rows.error()));
  std::vector<std::string> columns(rows->size());
  for (const auto& r : *rows) {
    int64_t seq = r.Int("seqno", -1);
    if (seq >= 0 && seq < static_cast<int64_t>(columns.size())) columns[static_cast<size_t>(seq)] = r.Text("name");
  }
  return columns;
}

Result<> RepairChannelRoleIndex(db::Executor& ex) {
  auto unique = SqliteIndexIsUnique(ex, "agent_channels", kChannelRoleIndex);
  if (!unique) return std::unexpected(unique.error());
  if (!*unique) return Ok();
  auto dropped = ex.Exec("DROP INDEX IF EXISTS \"idx_agent_channels_role_id\"");
  if (!dropped) return std::unexpected(Wrap("drop legacy channel role unique index", dropped.error()));
  return Ok();
}

}  // namespace orv::database
