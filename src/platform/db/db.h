#pragma once
// SQLite behind a small connection pool. Every value is bound as a parameter; SQL text is
// always written by the code, never spliced from outside input.
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.h"

namespace orv::db {

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, int64_t, double, std::string, Blob>;

Value V(int64_t v);
Value V(int v);
Value V(uint64_t v);
Value V(bool v);
Value V(double v);
Value V(std::string v);
Value V(const char* v);
Value V(std::string_view v);

class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);
  bool Has(std::string_view column) const;
  const Value* Find(std::string_view column) const;
  bool IsNull(std::string_view column) const;
  int64_t Int(std::string_view column, int64_t def = 0) const;
  double Real(std::string_view column, double def = 0) const;
  std::string Text(std::string_view column) const;  // integers and reals formatted, NULL empty
  const std::vector<std::string>& Columns() const;
  const std::vector<Value>& Values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

using Args = std::vector<Value>;

// The longest pattern a LIKE or GLOB takes, in bytes, on every connection: a statement with a
// longer one fails. Callers that make a pattern from a user's text refuse a longer text first.
inline constexpr int kLikePatternBytes = 50'000;

// The row a scan stands on, read by column position without copying; a text stays valid until
// the visitor returns.
class Cursor {
 public:
  explicit Cursor(void* statement) : st_(statement) {}
  int ColumnCount() const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;  // NULL gives 0
  double Real(int i) const;  // NULL gives 0
  std::string_view Text(int i) const;  // NULL gives ""
  Value At(int i) const;              // a copy, as Query gives it

 private:
  void* st_;
};
// Called once per row. One that throws ends the scan: the exception reaches Scan's caller, and
// the connection is given back (a writer's turn included) as on every other way out.
using RowVisitor = std::function<void(const Cursor&)>;

enum class Op { Create, Update, Delete };

// What an after-commit hook is told: the table, the operation and the row ids concerned.
struct HookEvent {
  std::string table;
  Op op;
  std::vector<int64_t> ids;
  // The per-statement settings the writer set (WriteOptions::settings), for hooks that look
  // for one of their own.
  std::vector<std::string> settings;

  bool Has(std::string_view setting) const {
    for (const auto& s : settings)
      if (s == setting) return true;
    return false;
  }
};
using Hook = std::function<void(const HookEvent&)>;

using Loc = std::source_location;

// Runs statements on a connection: the handle (reads on a reader connection, the one of the
// thread's ConnectionScope when there is one; writes on the writer connection) or a
// transaction (the writer connection). loc is the caller's location, shown in the statement log.
class Executor {
 public:
  virtual ~Executor() = default;
  // Rows affected.
  virtual Result<int64_t> Exec(std::string_view sql, const Args& args = {}, Loc loc = Loc::current()) = 0;
  virtual Result<std::vector<Row>> Query(std::string_view sql, const Args& args = {},
                                         Loc loc = Loc::current()) = 0;
  // Inserts and returns the new row id.
  virtual Result<int64_t> Insert(std::string_view sql, const Args& args = {}, Loc loc = Loc::current()) = 0;
  // Queues (inside a transaction) or fires (outside one) the after-commit hooks of table/op.
  virtual void NotifyCommitted(HookEvent event) = 0;
  // Whether any after-commit hook listens to table/op (writers skip collecting ids otherwise).
  virtual bool WantsHooks(std::string_view /*table*/, Op /*op*/) const { return true; }
};

class Database;
using DB = std::shared_ptr<Database>;

class Tx : public Executor {
 public:
  virtual ~Tx() = default;
};

class Database : public Executor {
 public:
  // path: file path; a "?query" part may carry "_txlock=immediate", "_pragma=busy_timeout(N)"
  // (how long a statement waits for a lock that another connection to the file holds, as
  // another process would), "_pragma=journal_mode(WAL)". The file is created with mode 0600.
  // A failure of the store itself (locked, I/O, full, cannot open, no memory) is kUnavailable.
  static Result<DB> Open(std::string_view path_with_options);
  ~Database() override;

  Result<int64_t> Exec(std::string_view sql, const Args& args = {}, Loc loc = Loc::current()) override;
  Result<std::vector<Row>> Query(std::string_view sql, const Args& args = {}, Loc loc = Loc::current()) override;
  Result<int64_t> Insert(std::string_view sql, const Args& args = {}, Loc loc = Loc::current()) override;
  // Runs a statement that only reads and hands each row to visit as it comes, for long lists
  // written straight out. The result is the number of rows; a statement that would write fails.
  Result<int64_t> Scan(std::string_view sql, const Args& args, const RowVisitor& visit, Loc loc = Loc::current());
  void NotifyCommitted(HookEvent event) override;
  bool WantsHooks(std::string_view table, Op op) const override;

  // BEGIN IMMEDIATE with "_txlock=immediate" (else BEGIN); commits when fn succeeds, rolls
  // back when it fails. Hooks queued inside fire after the commit. Runs on the writer
  // connection, one transaction at a time, waiting in line for its turn (until the owner of the
  // thread's ConnectionScope ends, when it named one); a write through the handle itself inside
  // fn fails at once (reads through it see the last commit).
  Result<> Transaction(const std::function<Result<>(Tx&)>& fn, Loc loc = Loc::current());
  // The same, always with BEGIN IMMEDIATE.
  Result<> ImmediateTransaction(const std::function<Result<>(Tx&)>& fn, Loc loc = Loc::current());

  // After-commit hooks per table and operation.
  void AfterCommit(std::string table, Op op, Hook hook);

  void Close();
  const std::string& Path() const;

  // Gives back what the idle connections hold in their page caches (each keeps its pages for
  // good otherwise) and their kept statements, for a server whose work has settled. A
  // connection in use keeps its own.
  void ReleaseIdleMemory();

  // How the connections are used: those open and idle now, how often one was handed out, and
  // how many ask for one now.
  struct PoolStats {
    size_t open = 0;
    size_t idle = 0;
    uint64_t acquired = 0;
    size_t waiting = 0;
  };
  PoolStats ReaderStats() const;
  PoolStats WriterStats() const;
  // Rows that reads have handed out (listed or scanned) since the database was opened: what a
  // piece of work read, told apart from how long it took.
  uint64_t RowsRead() const;
  // The steps SQLite's virtual machine took for those reads: every row a read visited, sorted
  // or computed on the way, however few it handed out.
  uint64_t ReadSteps() const;

  struct Impl;

 private:
  friend class ConnectionScope;
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Failed statements and statements slower than 200 ms are logged with the caller's location and
// the SQL text with its placeholders. A lookup that finds nothing is an answer, not a failure:
// it is not logged, whether or not the caller treats it as the not-found error.
struct NotFoundTag {};
inline constexpr std::string_view kRecordNotFound = "record not found";
// The error of a lookup that finds no row: code kNotFound, text "record not found".
inline Error NotFoundError() { return Error{0, std::string(kRecordNotFound), ErrorCode::kNotFound}; }
// True for the not-found error and for wrappings of it ("load user: record not found"): the
// code tells, never the text.
inline bool IsNotFound(const Error& e) { return e.Is(ErrorCode::kNotFound); }
// True for the store's own not-found error only, not for an HTTP 404 that a caller's step
// answered: a route turns the first into its own not-found answer and keeps the second.
inline bool IsRowMissing(const Error& e) { return e.status == 0 && IsNotFound(e); }

}  // namespace orv::db
