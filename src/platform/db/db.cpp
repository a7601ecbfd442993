#include "platform/db/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "platform/core/log.h"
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

struct Outcome {
  std::vector<Row> rows;
  int64_t changes = 0;
  int64_t last_id = 0;
};

// Runs every statement of sql on the connection; the arguments belong to a single statement.
Result<Outcome> Run(sqlite3* c, std::string_view sql, const Args& args, Loc loc) {
  auto start = StatementClock::now();
  Outcome out;
  auto fail = [&](std::string message) -> Result<Outcome> {
    LogStatement(loc, message, start, static_cast<int64_t>(out.rows.size()), sql);
    return Fail(std::move(message));
  };
  const char* p = sql.data();
  const char* end = p + sql.size();
  bool first = true;
  while (p < end && !Blank(p, end)) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(c, p, static_cast<int>(end - p), 0, &st, &tail) != SQLITE_OK) {
      return fail(sqlite3_errmsg(c));
    }
    p = tail;
    if (st == nullptr) continue;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    const int want = sqlite3_bind_parameter_count(st);
    const int have = first ? static_cast<int>(args.size()) : 0;
    if (first && !args.empty() && !Blank(p, end)) return fail("sql: arguments given to several statements");
    if (want != have) return fail(fmt::format("sql: expected {} arguments, got {}", want, have));
    for (int i = 0; i < have; ++i) {
      if (Bind(st, i + 1, args[static_cast<size_t>(i)]) != SQLITE_OK) return fail(sqlite3_errmsg(c));
    }
    first = false;
    std::shared_ptr<std::vector<std::string>> names;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(c));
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
  }
  int64_t count = out.rows.empty() ? out.changes : static_cast<int64_t>(out.rows.size());
  LogStatement(loc, "", start, count, sql);
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool Word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

struct Options {
  std::string file;
  std::string begin = "BEGIN";
  std::vector<std::string> pragmas;  // statements run on every new connection
};

Result<Options> ParseOptions(std::string_view path_with_options) {
  Options o;
  size_t q = path_with_options.find('?');
  o.file = std::string(path_with_options.substr(0, q));
  if (q == std::string_view::npos) return o;
  std::string_view rest = path_with_options.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = part.find('=');
    std::string key = PercentDecode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
    if (key == "_txlock") {
      std::string lower;
      for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "immediate") o.begin = "BEGIN IMMEDIATE";
      else if (lower == "exclusive") o.begin = "BEGIN EXCLUSIVE";
      else if (lower == "deferred") o.begin = "BEGIN";
      else return Fail("invalid _txlock: " + value);
    } else if (key == "_pragma") {
      // name(value) or name=value
      size_t open = value.find('(');
      std::string name, arg;
      if (open != std::string::npos && value.ends_with(")")) {
        name = value.substr(0, open);
        arg = value.substr(open + 1, value.size() - open - 2);
      } else if (size_t e = value.find('='); e != std::string::npos) {
        name = value.substr(0, e);
        arg = value.substr(e + 1);
      } else {
        name = value;
      }
      if (!Word(name) || (!arg.empty() && !Word(arg))) return Fail("invalid _pragma: " + value);
      o.pragmas.push_back(arg.empty() ? "PRAGMA " + name : "PRAGMA " + name + " = " + arg);
    }
    // Other options are not ours and are passed over.
  }
  return o;
}

bool InMemory(const std::string& file) { return file.empty() || file == ":memory:"; }

// The file and its companions stay readable by the owner only.
Result<> PrepareFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", file, std::strerror(errno)));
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

struct Database::Impl {
  Options opts;
  size_t max_open = 8;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<sqlite3*> idle;
  size_t open = 0;
  bool closed = false;

  mutable std::mutex hooks_mu;
  std::map<std::pair<std::string, Op>, std::vector<Hook>, std::less<>> hooks;

  ~Impl() { CloseAll(); }

  Result<sqlite3*> Connect() {
    sqlite3* c = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (opts.file.starts_with("file:")) flags |= SQLITE_OPEN_URI;
    int rc = sqlite3_open_v2(opts.file.c_str(), &c, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = c ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
      sqlite3_close_v2(c);
      return Fail(message);
    }
    for (const auto& pragma : opts.pragmas) {
      auto r = Run(c, pragma, {}, Loc::current());
      if (!r) {
        sqlite3_close_v2(c);
        return std::unexpected(r.error());
      }
    }
    if (!InMemory(opts.file) && !opts.file.starts_with("file:")) RestrictCompanions(opts.file);
    return c;
  }

  Result<sqlite3*> Acquire() {
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) return Fail("sql: database is closed");
      if (!idle.empty()) {
        sqlite3* c = idle.back();
        idle.pop_back();
        return c;
      }
      if (open < max_open) break;
      cv.wait(lock);
    }
    ++open;
    lock.unlock();
    auto c = Connect();
    if (!c) {
      lock.lock();
      --open;
      cv.notify_all();
    }
    return c;
  }

  void Release(sqlite3* c) {
    std::lock_guard lock(mu);
    idle.push_back(c);
    cv.notify_all();
  }

  void CloseAll() {
    std::unique_lock lock(mu);
    closed = true;
    cv.notify_all();
    cv.wait(lock, [&] { return idle.size() == open; });
    for (sqlite3* c : idle) sqlite3_close_v2(c);
    idle.clear();
    open = 0;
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

class Lease {
 public:
  Lease(Database::Impl& impl, sqlite3* c) : impl_(impl), c_(c) {}
  ~Lease() { impl_.Release(c_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  sqlite3* get() const { return c_; }

 private:
  Database::Impl& impl_;
  sqlite3* c_;
};

class TxImpl final : public Tx {
 public:
  TxImpl(Database::Impl& impl, sqlite3* c) : impl_(impl), c_(c) {}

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
  sqlite3* c_;
  std::vector<HookEvent> queued_;
};

}  // namespace

Result<> Database::Impl::RunTx(const std::function<Result<>(Tx&)>& fn, const std::string& begin, Loc loc) {
  auto c = Acquire();
  if (!c) return std::unexpected(c.error());
  Lease lease(*this, *c);
  auto started = Run(*c, begin, {}, loc);
  if (!started) return std::unexpected(started.error());

  TxImpl tx(*this, *c);
  Result<> result;
  try {
    result = fn(tx);
  } catch (const std::exception& e) {
    result = Fail(std::string("transaction: ") + e.what());
  } catch (...) {
    result = Fail("transaction: unknown exception");
  }
  if (result) {
    auto committed = Run(*c, "COMMIT", {}, loc);
    if (committed) {
      for (const auto& e : tx.TakeQueued()) Fire(e);
      return {};
    }
    result = std::unexpected(committed.error());
  }
  // A failed COMMIT may already have ended the transaction.
  if (!sqlite3_get_autocommit(*c)) (void)Run(*c, "ROLLBACK", {}, loc);
  return result;
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database() = default;

Result<DB> Database::Open(std::string_view path_with_options) {
  auto opts = ParseOptions(path_with_options);
  if (!opts) return std::unexpected(opts.error());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(*opts);
  // Every connection to ":memory:" would be a database of its own.
  if (InMemory(impl->opts.file)) {
    impl->max_open = 1;
  } else if (!impl->opts.file.starts_with("file:")) {
    if (auto made = PrepareFile(impl->opts.file); !made) return std::unexpected(made.error());
  }

  // The first connection shows at once whether the file can be used.
  auto first = impl->Acquire();
  if (!first) return std::unexpected(first.error());
  impl->Release(*first);
  return DB(new Database(std::move(impl)));
}

Result<int64_t> Database::Exec(std::string_view sql, const Args& args, Loc loc) {
  auto c = impl_->Acquire();
  if (!c) return std::unexpected(c.error());
  Lease lease(*impl_, *c);
  auto r = Run(*c, sql, args, loc);
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

Result<std::vector<Row>> Database::Query(std::string_view sql, const Args& args, Loc loc) {
  auto c = impl_->Acquire();
  if (!c) return std::unexpected(c.error());
  Lease lease(*impl_, *c);
  auto r = Run(*c, sql, args, loc);
  if (!r) return std::unexpected(r.error());
  return std::move(r->rows);
}

Result<int64_t> Database::Insert(std::string_view sql, const Args& args, Loc loc) {
  auto c = impl_->Acquire();
  if (!c) return std::unexpected(c.error());
  Lease lease(*impl_, *c);
  auto r = Run(*c, sql, args, loc);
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

const std::string& Database::Path() const { return impl_->opts.file; }

}  // namespace orv::db
