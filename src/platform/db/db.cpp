#include "platform/db/db.h"
#include "platform/db/pool_size.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "platform/core/fault.h"
#include "platform/core/log.h"
#include "platform/db/options.h"
#include "platform/db/pool.h"
#include "platform/db/scope.h"
#include "platform/db/statement_log.h"

namespace orv::db {

Value V(int64_t v) { return v; }
Value V(int v) { return static_cast<int64_t>(v); }
Value V(uint64_t v) { return static_cast<int64_t>(v); }
Value V(bool v) { return static_cast<int64_t>(v ? 1 : 0); }
Value V(double v) { return v; }
Value V(std::string v) { return v; }
Value V(const char* v) {
  if (v == nullptr) return Null{};
  return std::string(v);
}
Value V(std::string_view v) { return std::string(v); }

// --- Row ---------------------------------------------------------------------

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const Value* Row::Find(std::string_view column) const {
  if (!names_) return nullptr;
  for (size_t i = 0; i < names_->size() && i < values_.size(); ++i) {
    if ((*names_)[i] == column) return &values_[i];
  }
  return nullptr;
}

bool Row::Has(std::string_view column) const { return Find(column) != nullptr; }

bool Row::IsNull(std::string_view column) const {
  const Value* v = Find(column);
  return v == nullptr || std::holds_alternative<Null>(*v);
}

int64_t Row::Int(std::string_view column, int64_t def) const {
  const Value* v = Find(column);
  if (v == nullptr) return def;
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v)) return static_cast<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(v)) {
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(s->c_str(), &end, 10);
    if (end != s->c_str() && errno == 0) return n;
  }
  return def;
}

double Row::Real(std::string_view column, double def) const {
  const Value* v = Find(column);
  if (v == nullptr) return def;
  if (const auto* d = std::get_if<double>(v)) return *d;
  if (const auto* i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(v)) {
    char* end = nullptr;
    double n = std::strtod(s->c_str(), &end);
    if (end != s->c_str()) return n;
  }
  return def;
}

std::string Row::Text(std::string_view column) const {
  const Value* v = Find(column);
  if (v == nullptr) return "";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* b = std::get_if<Blob>(v)) return b->bytes;
  if (const auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(v)) return fmt::format("{}", *d);
  return "";
}

const std::vector<std::string>& Row::Columns() const {
  static const std::vector<std::string> none;
  return names_ ? *names_ : none;
}

// --- statements on one connection --------------------------------------------

namespace {

bool Blank(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}

int Bind(sqlite3_stmt* st, int i, const Value& v) {
  return std::visit(
      [&](const auto& x) -> int {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Null>) {
          return sqlite3_bind_null(st, i);
        } else if constexpr (std::is_same_v<X, int64_t>) {
          return sqlite3_bind_int64(st, i, x);
        } else if constexpr (std::is_same_v<X, double>) {
          return sqlite3_bind_double(st, i, x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          return sqlite3_bind_text64(st, i, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          if (x.bytes.empty()) return sqlite3_bind_zeroblob(st, i, 0);
          return sqlite3_bind_blob64(st, i, x.bytes.data(), x.bytes.size(), SQLITE_TRANSIENT);
        }
      },
      v);
}

Value Column(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)))};
    }
    default:
      return Null{};
  }
}

}  // namespace

int Cursor::ColumnCount() const { return sqlite3_column_count(static_cast<sqlite3_stmt*>(st_)); }

bool Cursor::IsNull(int i) const { return sqlite3_column_type(static_cast<sqlite3_stmt*>(st_), i) == SQLITE_NULL; }

int64_t Cursor::Int(int i) const { return sqlite3_column_int64(static_cast<sqlite3_stmt*>(st_), i); }

double Cursor::Real(int i) const { return sqlite3_column_double(static_cast<sqlite3_stmt*>(st_), i); }

std::string_view Cursor::Text(int i) const {
  auto* st = static_cast<sqlite3_stmt*>(st_);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(st, i))};
}

Value Cursor::At(int i) const { return Column(static_cast<sqlite3_stmt*>(st_), i); }

namespace {

// A unique value taken is a clash (see TakenColumns). The store that could not do its part (a
// lock held past the wait, an I/O error, a full disk, a file it cannot open, no memory) is
// unavailable: the same request may succeed later, and it is never the client's fault. Every
// other failure is unclassified.
ErrorCode CodeOf(int extended_code) {
  if (extended_code == SQLITE_CONSTRAINT_UNIQUE || extended_code == SQLITE_CONSTRAINT_PRIMARYKEY)
    return ErrorCode::kConflict;
  switch (extended_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return ErrorCode::kUnavailable;
    default:
      return ErrorCode::kUnknown;
  }
}

// The connection's last failure as text; last_errno is the thread's errno just after it. A disk
// found full says so: SQLite names a write that found no space "database or disk is full", but
// a write or sync that found none through another call (the sync of the -wal at a commit) a
// plain "disk I/O error", and keeps that call's error nowhere but in errno.
std::string FailureText(sqlite3* c, int last_errno) {
  const int code = sqlite3_extended_errcode(c);
  const bool wrote = code == SQLITE_IOERR_WRITE || code == SQLITE_IOERR_FSYNC || code == SQLITE_IOERR_DIR_FSYNC ||
                     code == SQLITE_IOERR_TRUNCATE;
  const int err = sqlite3_system_errno(c) != 0 ? sqlite3_system_errno(c) : last_errno;
  if (!wrote || (err != ENOSPC && err != EDQUOT)) return sqlite3_errmsg(c);
  return std::string("the disk is full (") + sqlite3_errmsg(c) + ")";
}

struct Outcome {
  std::vector<Row> rows;
  int64_t changes = 0;
  int64_t last_id = 0;
  uint64_t steps = 0;  // of SQLite's virtual machine, every statement's
};

// A statement being run: goes back to its connection's cache (when it came from there or is
// the whole text), else is finalized.
class HeldStatement {
 public:
  HeldStatement(detail::StatementCache* cache, std::string_view sql, sqlite3_stmt* st) : cache_(cache), sql_(sql), st_(st) {}
  ~HeldStatement() {
    if (cache_ != nullptr) cache_->Give(sql_, st_);
    else sqlite3_finalize(st_);
  }
  HeldStatement(const HeldStatement&) = delete;
  HeldStatement& operator=(const HeldStatement&) = delete;

 private:
  detail::StatementCache* cache_;
  std::string_view sql_;
  sqlite3_stmt* st_;
};

// Runs every statement of sql on the connection; the arguments belong to a single statement.
// With needs_writer given, stops before the first statement that would write and sets it.
// A text of one statement is compiled once per connection and kept for its next run.
// With visit given, rows go to it one by one instead of into the outcome.
Result<Outcome> Run(detail::Connection& conn, std::string_view sql, const Args& args, Loc loc,
                    bool* needs_writer = nullptr, const RowVisitor* visit = nullptr) {
  auto start = StatementClock::now();
  sqlite3* c = conn.handle;
  Outcome out;
  int64_t visited = 0;
  auto fail = [&](std::string message) -> Result<Outcome> {
    LogStatement(loc, message, start, static_cast<int64_t>(out.rows.size()) + visited, sql);
    return Fail(std::move(message), CodeOf(sqlite3_extended_errcode(c)));
  };
  const char* p = sql.data();
  const char* end = p + sql.size();
  bool first = true;
  while (p < end && !Blank(p, end)) {
    sqlite3_stmt* st = first ? conn.statements.Take(sql) : nullptr;
    const char* tail = end;
    if (st == nullptr) {
      unsigned flags = first ? SQLITE_PREPARE_PERSISTENT : 0;
      if (sqlite3_prepare_v3(c, p, static_cast<int>(end - p), flags, &st, &tail) != SQLITE_OK) {
        return fail(FailureText(c, errno));
      }
    }
    const bool whole = first && Blank(tail, end);
    p = tail;
    if (st == nullptr) continue;
    HeldStatement held(whole ? &conn.statements : nullptr, sql, st);
    if (needs_writer != nullptr && !sqlite3_stmt_readonly(st)) {
      *needs_writer = true;
      return out;
    }
    const int want = sqlite3_bind_parameter_count(st);
    const int have = first ? static_cast<int>(args.size()) : 0;
    if (first && !args.empty() && !Blank(p, end)) return fail("sql: arguments given to several statements");
    if (want != have) return fail(fmt::format("sql: expected {} arguments, got {}", want, have));
    for (int i = 0; i < have; ++i) {
      if (Bind(st, i + 1, args[static_cast<size_t>(i)]) != SQLITE_OK) return fail(FailureText(c, errno));
    }
    first = false;
    std::shared_ptr<std::vector<std::string>> names;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(FailureText(c, errno));
      if (visit != nullptr) {
        (*visit)(Cursor(st));
        ++visited;
        continue;
      }
      const int n = sqlite3_column_count(st);
      if (!names) {
        names = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(st, i));
      }
      std::vector<Value> values;
      values.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) values.push_back(Column(st, i));
      out.rows.emplace_back(names, std::move(values));
    }
    out.changes = sqlite3_changes64(c);
    out.last_id = sqlite3_last_insert_rowid(c);
    out.steps += static_cast<uint64_t>(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1));
  }
  if (visit != nullptr) out.changes = visited;
  int64_t count = out.rows.empty() ? out.changes : static_cast<int64_t>(out.rows.size());
  LogStatement(loc, "", start, count, sql);
  return out;
}

bool InMemory(const std::string& file) { return file.empty() || file == ":memory:"; }

// The file and its companions stay readable by the owner only.
Result<> PrepareFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return Fail(fmt::format("open {}: {}", file, std::strerror(err)),
                IsResourceFault(err) ? ErrorCode::kUnavailable : ErrorCode::kUnknown);
  }
  ::close(fd);
  return {};
}

void RestrictCompanions(const std::string& file) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string p = file + suffix;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) ::chmod(p.c_str(), 0600);
  }
}

}  // namespace


// --- the handle ----------------------------------------------------------------
//
// Writes go through one writer connection, taken by one transaction or one autocommit
// statement at a time in the order they asked; reads run on a pool of reader connections beside
// it (WAL lets them read while the writer writes). An in-memory database has a single connection
// for both: its reads take their turn on the writer lane.

namespace {

constexpr size_t kReaders = kReaderConnections;

bool KeywordIs(std::string_view sql, std::string_view word) {
  if (sql.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(sql[i])) != word[i]) return false;
  }
  return sql.size() == word.size() || !std::isalnum(static_cast<unsigned char>(sql[word.size()]));
}

// Statements that may only read start with one of these words; they are still checked once
// prepared. Everything else goes to the writer at once.
bool MayBeRead(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  sql.remove_prefix(i);
  for (std::string_view word : {"SELECT", "WITH", "VALUES", "EXPLAIN"}) {
    if (KeywordIs(sql, word)) return true;
  }
  return false;
}

// The scopes open on this thread: per database, the scope token and the connection it keeps.
struct Pin {
  const void* database;
  uint64_t token;
  detail::Connection* conn;
  int depth;
  ContextPtr owner;  // whose end ends the scope's waits for a connection
};
thread_local std::vector<Pin> t_pins;

Pin* FindPin(const void* database) {
  for (auto& p : t_pins) {
    if (p.database == database) return &p;
  }
  return nullptr;
}

// The writer lanes whose connection this thread holds in a transaction.
thread_local std::vector<const detail::WriterLane*> t_writing;

bool WritingOn(const detail::WriterLane* lane) {
  return std::find(t_writing.begin(), t_writing.end(), lane) != t_writing.end();
}

// Holds the writer connection for one statement or transaction on this thread, and gives it
// back on every way out: a visitor, a hook or a transaction's function that throws included.
// Meanwhile a write of this thread through the handle fails at once instead of waiting for itself.
class WriterLease {
 public:
  WriterLease(detail::WriterLane& lane, detail::Connection* c) : lane_(lane), c_(c) { t_writing.push_back(&lane_); }
  ~WriterLease() {
    t_writing.erase(std::find(t_writing.begin(), t_writing.end(), &lane_));
    lane_.Release(c_);
  }
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;
  detail::Connection& get() const { return *c_; }

 private:
  detail::WriterLane& lane_;
  detail::Connection* c_;
};

// Holds a reader connection for one statement and gives it back on every way out: parked for the
// thread's scope of the database when there is one, else to the pool.
class ReaderLease {
 public:
  ReaderLease(detail::Pool& pool, const void* database, detail::Connection* c) : pool_(pool), database_(database), c_(c) {}
  ~ReaderLease() {
    // Looked up again: a visitor may have opened scopes of other databases, moving the pins.
    if (Pin* pin = FindPin(database_)) pin->conn = pool_.Park(c_, pin->token) ? c_ : nullptr;
    else pool_.Release(c_);
  }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  detail::Connection& get() const { return *c_; }

 private:
  detail::Pool& pool_;
  const void* database_;
  detail::Connection* c_;
};

}  // namespace

struct Database::Impl {
  Options opts;
  std::unique_ptr<detail::WriterLane> writer;
  std::unique_ptr<detail::Pool> readers;  // none for an in-memory database: it reads on the writer

  mutable std::mutex hooks_mu;
  std::map<std::pair<std::string, Op>, std::vector<Hook>, std::less<>> hooks;
  std::atomic<uint64_t> rows_read{0};
  std::atomic<uint64_t> read_steps{0};

  Result<sqlite3*> Connect() const {
    sqlite3* c = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (opts.file.starts_with("file:")) flags |= SQLITE_OPEN_URI;
    int rc = sqlite3_open_v2(opts.file.c_str(), &c, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = c ? FailureText(c, errno) : sqlite3_errstr(rc);
      const int code = c ? sqlite3_extended_errcode(c) : rc;
      sqlite3_close_v2(c);
      return Fail(message, CodeOf(code));
    }
    sqlite3_limit(c, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kLikePatternBytes);
    detail::Connection setup(c);
    for (const auto& pragma : opts.pragmas) {
      auto r = Run(setup, pragma, {}, Loc::current());
      if (!r) {
        setup.statements.Clear();
        sqlite3_close_v2(c);
        return std::unexpected(r.error());
      }
    }
    setup.statements.Clear();
    if (!InMemory(opts.file) && !opts.file.starts_with("file:")) RestrictCompanions(opts.file);
    return c;
  }

  void CloseAll() {
    writer->CloseAll();
    if (readers) readers->CloseAll();
  }

  // The writer waits in line for its turn, however long the line: only its owner's end (the
  // request of the thread's scope went away) ends the wait. SQLite's busy timeout is another
  // wait: for a lock that another process (another connection to the file) holds.
  Result<detail::Connection*> AcquireWriter() {
    if (WritingOn(writer.get())) {
      return Fail("sql: this thread's transaction holds the write connection; write through the transaction");
    }
    return writer->Acquire({.owner = ScopeOwner()});
  }

  // The owner that the thread's scope waits for, if it named one.
  ContextPtr ScopeOwner() const {
    const Pin* pin = FindPin(this);
    return pin != nullptr ? pin->owner : nullptr;
  }

  Result<Outcome> Write(std::string_view sql, const Args& args, Loc loc) {
    auto c = AcquireWriter();
    if (!c) return std::unexpected(c.error());
    WriterLease lease(*writer, *c);
    return Run(lease.get(), sql, args, loc);
  }

  // A read on the scope's connection (or a pooled one without a scope); a statement that turns
  // out to write goes to the writer.
  Result<Outcome> Read(std::string_view sql, const Args& args, Loc loc, const RowVisitor* visit = nullptr) {
    if (!readers) return ReadOnWriter(sql, args, loc, visit);
    Pin* pin = FindPin(this);
    detail::Connection* c = nullptr;
    if (pin != nullptr && pin->conn != nullptr && detail::Pool::Unpark(pin->conn, pin->token)) {
      c = pin->conn;
    } else {
      auto got = readers->Acquire({.owner = ScopeOwner()});
      if (!got) return std::unexpected(got.error());
      c = *got;
    }
    bool needs_writer = false;
    Result<Outcome> r = [&] {
      ReaderLease lease(*readers, this, c);
      return Run(lease.get(), sql, args, loc, &needs_writer, visit);
    }();
    return Counted(std::move(r), needs_writer, sql, args, loc, visit);
  }

  // A read of an in-memory database, on its one connection.
  Result<Outcome> ReadOnWriter(std::string_view sql, const Args& args, Loc loc, const RowVisitor* visit) {
    if (WritingOn(writer.get())) {
      return Fail("sql: this thread's transaction holds the only connection; read through the transaction");
    }
    auto c = writer->Acquire({.owner = ScopeOwner()});
    if (!c) return std::unexpected(c.error());
    bool needs_writer = false;
    Result<Outcome> r = [&] {
      WriterLease lease(*writer, *c);
      return Run(lease.get(), sql, args, loc, &needs_writer, visit);
    }();
    return Counted(std::move(r), needs_writer, sql, args, loc, visit);
  }

  // A read's outcome counted, or the statement sent to the writer when it turned out to write.
  Result<Outcome> Counted(Result<Outcome> r, bool needs_writer, std::string_view sql, const Args& args, Loc loc,
                          const RowVisitor* visit) {
    if (needs_writer && visit != nullptr) return Fail("sql: a scan only reads");
    if (needs_writer) return Write(sql, args, loc);
    if (r) {
      rows_read.fetch_add(visit != nullptr ? static_cast<uint64_t>(r->changes) : r->rows.size(),
                          std::memory_order_relaxed);
      read_steps.fetch_add(r->steps, std::memory_order_relaxed);
    }
    return r;
  }

  Result<Outcome> Statement(std::string_view sql, const Args& args, Loc loc) {
    return MayBeRead(sql) ? Read(sql, args, loc) : Write(sql, args, loc);
  }

  bool Wants(std::string_view table, Op op) const {
    std::lock_guard lock(hooks_mu);
    auto it = hooks.find(std::make_pair(std::string(table), op));
    return it != hooks.end() && !it->second.empty();
  }

  void Fire(const HookEvent& e) const {
    std::vector<Hook> fns;
    {
      std::lock_guard lock(hooks_mu);
      auto it = hooks.find(std::make_pair(e.table, e.op));
      if (it == hooks.end()) return;
      fns = it->second;
    }
    for (const auto& fn : fns) {
      try {
        fn(e);
      } catch (const std::exception& ex) {
        log::Out(fmt::format("after-commit hook of {} failed: {}", e.table, ex.what()));
      } catch (...) {
        log::Out(fmt::format("after-commit hook of {} failed", e.table));
      }
    }
  }

  Result<> RunTx(const std::function<Result<>(Tx&)>& fn, const std::string& begin, Loc loc);
};

namespace {

class TxImpl final : public Tx {
 public:
  TxImpl(Database::Impl& impl, detail::Connection& c) : impl_(impl), c_(c) {}

  Result<int64_t> Exec(std::string_view sql, const Args& args, Loc loc) override {
    auto r = Run(c_, sql, args, loc);
    if (!r) return std::unexpected(r.error());
    return r->changes;
  }
  Result<std::vector<Row>> Query(std::string_view sql, const Args& args, Loc loc) override {
    auto r = Run(c_, sql, args, loc);
    if (!r) return std::unexpected(r.error());
    return std::move(r->rows);
  }
  Result<int64_t> Insert(std::string_view sql, const Args& args, Loc loc) override {
    auto r = Run(c_, sql, args, loc);
    if (!r) return std::unexpected(r.error());
    return r->last_id;
  }
  void NotifyCommitted(HookEvent event) override { queued_.push_back(std::move(event)); }
  bool WantsHooks(std::string_view table, Op op) const override { return impl_.Wants(table, op); }

  std::vector<HookEvent> TakeQueued() { return std::move(queued_); }

 private:
  Database::Impl& impl_;
  detail::Connection& c_;
  std::vector<HookEvent> queued_;
};

Result<> CallGuarded(const std::function<Result<>(Tx&)>& fn, Tx& tx) {
  try {
    return fn(tx);
  } catch (const std::exception& e) {
    return Fail(std::string("transaction: ") + e.what());
  } catch (...) {
    return Fail("transaction: unknown exception");
  }
}

}  // namespace

Result<> Database::Impl::RunTx(const std::function<Result<>(Tx&)>& fn, const std::string& begin, Loc loc) {
  auto c = AcquireWriter();
  if (!c) return std::unexpected(c.error());
  std::vector<HookEvent> committed;
  {
    WriterLease lease(*writer, *c);
    auto started = Run(lease.get(), begin, {}, loc);
    if (!started) return std::unexpected(started.error());

    TxImpl tx(*this, lease.get());
    Result<> result = CallGuarded(fn, tx);
    if (result) {
      auto commit = Run(lease.get(), "COMMIT", {}, loc);
      if (commit) committed = tx.TakeQueued();
      else result = std::unexpected(commit.error());
    }
    // A failed COMMIT may already have ended the transaction.
    if (!result && !sqlite3_get_autocommit(lease.get().handle)) (void)Run(lease.get(), "ROLLBACK", {}, loc);
    if (!result) return result;
  }
  // The writer is free again: hooks may write through the handle.
  for (const auto& e : committed) Fire(e);
  return {};
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database() = default;

namespace {
// SQLite counts every allocation under one process-wide mutex unless told not to; with many
// request threads that mutex is where they queue. Takes effect only before SQLite's first use.
void ConfigureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}
}  // namespace

Result<DB> Database::Open(std::string_view path_with_options) {
  ConfigureLibrary();
  auto opts = ParseOptions(path_with_options);
  if (!opts) return std::unexpected(opts.error());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(*opts);
  const bool memory = InMemory(impl->opts.file);
  if (!memory && !impl->opts.file.starts_with("file:")) {
    if (auto made = PrepareFile(impl->opts.file); !made) return std::unexpected(made.error());
  }
  Impl* self = impl.get();
  auto connect = [self] { return self->Connect(); };
  impl->writer = std::make_unique<detail::WriterLane>(connect);
  // Every connection to ":memory:" would be a database of its own.
  if (!memory) impl->readers = std::make_unique<detail::Pool>(kReaders, connect);

  // The writer connection shows at once whether the file can be used.
  auto first = impl->writer->Acquire();
  if (!first) return std::unexpected(first.error());
  impl->writer->Release(*first);
  return DB(new Database(std::move(impl)));
}

Result<int64_t> Database::Exec(std::string_view sql, const Args& args, Loc loc) {
  auto r = impl_->Statement(sql, args, loc);
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

Result<std::vector<Row>> Database::Query(std::string_view sql, const Args& args, Loc loc) {
  auto r = impl_->Statement(sql, args, loc);
  if (!r) return std::unexpected(r.error());
  return std::move(r->rows);
}

Result<int64_t> Database::Scan(std::string_view sql, const Args& args, const RowVisitor& visit, Loc loc) {
  auto r = impl_->Read(sql, args, loc, &visit);
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

Result<int64_t> Database::Insert(std::string_view sql, const Args& args, Loc loc) {
  auto r = impl_->Write(sql, args, loc);
  if (!r) return std::unexpected(r.error());
  return r->last_id;
}

void Database::NotifyCommitted(HookEvent event) { impl_->Fire(event); }

bool Database::WantsHooks(std::string_view table, Op op) const { return impl_->Wants(table, op); }

Result<> Database::Transaction(const std::function<Result<>(Tx&)>& fn, Loc loc) {
  return impl_->RunTx(fn, impl_->opts.begin, loc);
}

Result<> Database::ImmediateTransaction(const std::function<Result<>(Tx&)>& fn, Loc loc) {
  return impl_->RunTx(fn, "BEGIN IMMEDIATE", loc);
}

void Database::AfterCommit(std::string table, Op op, Hook hook) {
  std::lock_guard lock(impl_->hooks_mu);
  impl_->hooks[std::make_pair(std::move(table), op)].push_back(std::move(hook));
}

void Database::Close() { impl_->CloseAll(); }

void Database::ReleaseIdleMemory() {
  // The kept statements go too: those compiled during a burst sit among the burst's freed
  // memory and keep the allocator from giving any of it back. They compile again when next run.
  const auto release = [](detail::Connection& c) {
    c.statements.Clear();
    sqlite3_db_release_memory(c.handle);
  };
  impl_->writer->ForEachIdle(release);
  // The readers a crowd opened are closed: each holds its own copy of the schema, which lies
  // among the crowd's freed memory and keeps the allocator from giving it back. The first,
  // opened while the server started, serves the idle server's reads, whose connection would
  // otherwise be opened again and again among that freed memory.
  if (impl_->readers) {
    impl_->readers->CloseIdleButFirst();
    impl_->readers->ForEachIdle(release);
  }
}

const std::string& Database::Path() const { return impl_->opts.file; }

namespace {
Database::PoolStats StatsOf(const detail::Pool::Stats& c) { return {c.open, c.idle, c.acquired, c.waiting}; }
}  // namespace

Database::PoolStats Database::ReaderStats() const {
  return StatsOf(impl_->readers ? impl_->readers->Counts() : impl_->writer->Counts());
}
Database::PoolStats Database::WriterStats() const { return StatsOf(impl_->writer->Counts()); }
uint64_t Database::RowsRead() const { return impl_->rows_read.load(std::memory_order_relaxed); }
uint64_t Database::ReadSteps() const { return impl_->read_steps.load(std::memory_order_relaxed); }

// --- request scopes ------------------------------------------------------------

ConnectionScope::ConnectionScope(DB db, ContextPtr owner) : db_(std::move(db)) {
  if (Pin* pin = FindPin(db_->impl_.get())) {
    ++pin->depth;
    if (!pin->owner) pin->owner = std::move(owner);
  } else {
    t_pins.push_back(Pin{db_->impl_.get(), detail::NewScopeToken(), nullptr, 1, std::move(owner)});
  }
}

ConnectionScope::~ConnectionScope() {
  Pin* pin = FindPin(db_->impl_.get());
  if (pin == nullptr || --pin->depth > 0) return;
  if (pin->conn != nullptr && detail::Pool::Unpark(pin->conn, pin->token)) db_->impl_->readers->Release(pin->conn);
  t_pins.erase(t_pins.begin() + (pin - t_pins.data()));
}

ContextPtr ConnectionScope::SwapOwner(const DB& db, ContextPtr owner) {
  return std::exchange(FindPin(db->impl_.get())->owner, std::move(owner));
}

OwnerScope::OwnerScope(DB db, ContextPtr owner) : scope_(std::move(db)) {
  outer_ = ConnectionScope::SwapOwner(scope_.db_, std::move(owner));
}

OwnerScope::~OwnerScope() { ConnectionScope::SwapOwner(scope_.db_, std::move(outer_)); }

}  // namespace orv::db
