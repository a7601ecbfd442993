#pragma once
// The table mapper: each table is defined once as a Model<T> over a record type, and that one
// definition drives migration (create table, add missing columns and indexes, never drop)
// and row reading and writing.
//
//   struct Dept { int64_t id = 0; std::string name; std::optional<int64_t> parent_id;
//                 bool is_active = true; Time created_at, updated_at; };
//   const db::Model<Dept>& DeptModel() {
//     static const auto m = db::Model<Dept>("departments")
//         .Id(&Dept::id)
//         .Col("name", &Dept::name, {.sql_type = "varchar(100)", .not_null = true, .index = true})
//         .Col("parent_id", &Dept::parent_id)                 // optional: NULL when absent
//         .Col("is_active", &Dept::is_active, {.default_sql = "true"})
//         .Created(&Dept::created_at)
//         .Updated(&Dept::updated_at);
//     return m;
//   }
//   db::Insert(*handle, DeptModel(), dept);   // fills id, created_at, updated_at
//   db::Query(*handle, DeptModel()).Where("parent_id = ?", {db::V(3)}).Order("id").All();
//
// Storage conventions: times as "2006-01-02 15:04:05.999999999-07:00" text, booleans 0/1,
// optional fields NULL when absent, a column with a default takes it when the given value is
// its type's empty value (0, false, "", a null Json), Json columns as JSON text. A zero Time is
// stored as "0001-01-01 00:00:00+00:00" and read back as zero.
//
// Columns that give the same ColOpts::index_name form one composite index, in declaration
// order. Defaults are SQL literals; a bare word such as zede or #3b82f6 is quoted as text.
// The public operations take the caller's location (defaulted) for the statement log.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::db {

struct ColumnDef {
  std::string name;
  std::string sql_type;                 // as written into CREATE TABLE ("integer", "text", ...)
  bool primary_key = false;             // the "id" key: integer primary key autoincrement
  bool not_null = false;
  bool nullable = false;                // an optional field: NULL when absent
  std::optional<std::string> default_sql;  // literal written after DEFAULT
  bool unique = false;                  // column-level UNIQUE constraint
};

struct IndexDef {
  std::string name;                     // "idx_<table>_<column>" for unnamed one-column indexes
  std::vector<std::string> columns;     // in key order
  bool unique = false;
};

struct ForeignKeyDef {
  std::string column;
  std::string ref_table;
  std::string ref_column = "id";
  std::string on_delete;                // e.g. "CASCADE"; empty for none
  std::string on_update;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<std::string> retired_indexes;  // dropped where an older database still has them
  std::string CreateSQL() const;
};

// Options of one column in Model::Col.
struct ColOpts {
  std::string sql_type;                 // empty: derived from the member type
  bool not_null = false;
  std::optional<std::string> default_sql;
  bool index = false;                   // plain one-column index "idx_<table>_<column>"
  bool unique_index = false;            // unique one-column index "idx_<table>_<column>"
  std::string index_name;               // a named index instead of the derived name
  bool unique = false;                  // column-level UNIQUE constraint
};

// Brings the table to its definition. Never drops anything. A NOT NULL column added to an
// existing table without a default gets its type's empty value as default; a UNIQUE column
// added so gets a unique index "uni_<table>_<column>" instead of the constraint.
// Whether the schema holds an entry of the type ("table", "index") by that name.
Result<bool> Exists(Executor& ex, std::string_view type, std::string_view name, Loc loc = Loc::current());
Result<> Migrate(Executor& ex, const TableDef& def, Loc loc = Loc::current());
// Migrate for each table in order; the first failure stops it.
Result<> MigrateAll(Executor& ex, const std::vector<const TableDef*>& defs, Loc loc = Loc::current());

template <class T>
class Model;

template <class T>
class Model {
 public:
  explicit Model(std::string table);
  // The table of a described record (see record.h): every member that is not a relation is a
  // column, in declaration order, with the options of its Field.
  static Model Described(std::string table);

  Model& Id(int64_t T::*member);
  template <class F>
  Model& Col(std::string name, F T::*member, ColOpts opts = {});
  Model& Created(Time T::*member);   // "created_at"
  Model& Updated(Time T::*member);   // "updated_at"
  // Id, Created and Updated in that order: the key and the two stamps most tables lead with.
  Model& Standard(int64_t T::*id, Time T::*created, Time T::*updated);
  // A named (composite) index; an index of that name declared before gets the columns added.
  // A key that is not a plain column name is an expression written as SQL, such as
  // "lower(email)": a lookup on LOWER("email") = ? then searches the index.
  Model& Index(std::string name, std::vector<std::string> columns, bool unique = false);
  // An index that older versions made and this one replaced: the migration drops it.
  Model& RetiredIndex(std::string name);
  Model& ForeignKey(ForeignKeyDef fk);
  // Runs on the record before every Insert / InsertColumns of this model.
  Model& BeforeCreate(std::function<void(T&)> fn);

  const TableDef& Def() const;
  const std::string& Table() const;

  T FromRow(const Row& row) const;
  // Sets the fields of rec whose columns the row holds.
  void Assign(T& rec, const Row& row) const;
  // Column values of a record, in declared order; for inserts the default-on-empty rule and
  // NULL-for-absent are applied.
  std::vector<std::pair<std::string, Value>> InsertValues(const T& rec) const;
  std::vector<std::pair<std::string, Value>> AllValues(const T& rec) const;
  int64_t GetId(const T& rec) const;
  void SetId(T& rec, int64_t id) const;
  void Stamp(T& rec, const Time& now, bool created) const;  // created_at / updated_at
  // The stored value of one named column of the record.
  Value ColumnValue(const T& rec, std::string_view column) const;
  // The stored values of the named columns, in the order given.
  std::vector<std::pair<std::string, Value>> ValuesOf(const T& rec, const std::vector<std::string>& columns) const;
  bool HasColumn(std::string_view column) const;
  void RunBeforeCreate(T& rec) const;

 private:
  struct Field;
  std::string table_;
  TableDef def_;
  std::vector<std::shared_ptr<Field>> fields_;
  std::function<void(T&)> before_create_;
};

struct WriteOptions {
  bool skip_hooks = false;   // suppress after-commit hooks for this statement
  // Named settings of this statement that its after-commit hooks read (HookEvent::settings):
  // unlike skip_hooks, the hooks still run and each decides what a setting means to it.
  std::vector<std::string> settings;
};

// Inserts with the convention rules; sets id, created_at, updated_at on rec (the two times
// only when zero, so a given time is kept), and reads back the columns that took their
// default. A non-zero id is inserted as given.
template <class T>
Result<> Insert(Executor& ex, const Model<T>& m, T& rec, WriteOptions o = {}, Loc loc = Loc::current());
// Inserts exactly the named columns (plus created_at / updated_at), values taken as given
// (a false into a column whose default is true stays false). Sets id on rec.
template <class T>
Result<> InsertColumns(Executor& ex, const Model<T>& m, T& rec, const std::vector<std::string>& columns,
                       WriteOptions o = {}, Loc loc = Loc::current());
// Writes every column of rec by id (created_at only when set); updated_at set to now. An update
// never inserts: a record without id, or whose id matches no row (deleted meanwhile), fails with
// the not-found error (IsNotFound) and nothing is written.
template <class T>
Result<> Update(Executor& ex, const Model<T>& m, T& rec, WriteOptions o = {}, Loc loc = Loc::current());
// A read-change-write of one record: inside one immediate transaction, reads the first row that
// where matches (the first by id), lets change alter it and writes it back whole
// (Update), so a concurrent writer's change is never overwritten by a stale copy and a row
// deleted meanwhile is not brought back. No row: the not-found error, nothing written. An error
// of change rolls back and is answered unchanged. The result is the record as written.
template <class T>
Result<T> Modify(Database& db, const Model<T>& m, std::string_view where, const Args& args,
                 const std::function<Result<>(T&)>& change, WriteOptions o = {}, Loc loc = Loc::current());
// The same inside the caller's transaction, for a change that other writes join.
template <class T>
Result<T> Modify(Tx& tx, const Model<T>& m, std::string_view where, const Args& args,
                 const std::function<Result<>(T&)>& change, WriteOptions o = {}, Loc loc = Loc::current());
// Updates the given columns of the rows matched by where; updated_at set too. Rows affected.
// An empty where is refused.
template <class T>
Result<int64_t> UpdateWhere(Executor& ex, const Model<T>& m, const std::vector<std::pair<std::string, Value>>& set,
                            std::string_view where, const Args& args, WriteOptions o = {},
                            Loc loc = Loc::current());
template <class T>
Result<int64_t> UpdateById(Executor& ex, const Model<T>& m, int64_t id,
                           const std::vector<std::pair<std::string, Value>>& set, WriteOptions o = {},
                           Loc loc = Loc::current());
// An empty where is refused.
template <class T>
Result<int64_t> DeleteWhere(Executor& ex, const Model<T>& m, std::string_view where, const Args& args,
                            WriteOptions o = {}, Loc loc = Loc::current());

// Selects of one model.
template <class T>
class QueryBuilder {
 public:
  QueryBuilder(Executor& ex, const Model<T>& m);
  QueryBuilder& Where(std::string where, Args args = {});  // ANDed with earlier conditions
  // "column IN (?, ?, ...)" from the values; an empty list matches nothing.
  QueryBuilder& WhereIn(std::string_view column, const Args& values);
  QueryBuilder& Order(std::string order_by);
  QueryBuilder& Limit(int64_t n);
  QueryBuilder& Offset(int64_t n);

  Result<std::vector<T>> All(Loc loc = Loc::current()) const;
  // The first row (by id unless ordered), or an error for which IsNotFound() is true (and
  // which is logged).
  Result<T> First(Loc loc = Loc::current()) const;
  // The first row or nothing; nothing found is no error here, but is logged as a lookup that
  // found no row.
  Result<std::optional<T>> Take(Loc loc = Loc::current()) const;
  Result<int64_t> Count(Loc loc = Loc::current()) const;
  Result<bool> Exists(Loc loc = Loc::current()) const;

 private:
  Executor& ex_;
  const Model<T>& m_;
  std::string where_;
  Args args_;
  std::string order_;
  int64_t limit_ = -1;
  int64_t offset_ = -1;
};

template <class T>
QueryBuilder<T> Query(Executor& ex, const Model<T>& m) { return QueryBuilder<T>(ex, m); }

template <class T>
Result<T> FindById(Executor& ex, const Model<T>& m, int64_t id, Loc loc = Loc::current()) {
  return Query(ex, m).Where("id = ?", {V(id)}).First(loc);
}

// A JSON text column that several writers change key by key: reads the object, lets fn change
// it, writes it back whole, all inside one immediate transaction, so concurrent writers never
// lose each other's keys. A missing or invalid stored text starts as an empty object.
// The result is the object written. A missing row fails with the not-found error; updated_at
// is set when the table has it; the Update hooks of the table fire after the commit.
Result<Json> UpdateJSONColumn(Database& db, std::string_view table, std::string_view column, int64_t id,
                              const std::function<Result<>(Json&)>& fn, Loc loc = Loc::current());
// The same inside the caller's transaction, for a change that must commit or fail together with
// other writes.
Result<Json> UpdateJSONColumn(Tx& tx, std::string_view table, std::string_view column, int64_t id,
                              const std::function<Result<>(Json&)>& fn, Loc loc = Loc::current());

}  // namespace orv::db

#include "platform/db/mapper_impl.h"
