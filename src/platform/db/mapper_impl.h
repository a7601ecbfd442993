#pragma once
// Template part of the mapper; included by mapper.h only.
#include <algorithm>
#include <type_traits>
#include <utility>

namespace orv::db {

using ColumnValues = std::vector<std::pair<std::string, Value>>;

namespace detail {

template <class X>
struct OptionalOf : std::false_type {};
template <class X>
struct OptionalOf<std::optional<X>> : std::true_type {
  using type = X;
};

template <class F>
inline constexpr bool kIntegral = std::is_integral_v<F> && !std::is_same_v<F, bool>;

// Non-template pieces, in mapper.cpp.
Value EncodeTime(const Time& t);
Time DecodeTime(const Value& v);
Value EncodeJson(const Json& j);
Json DecodeJson(const Value& v);
int64_t DecodeInt(const Value& v);
double DecodeReal(const Value& v);
bool DecodeBool(const Value& v);
std::string DecodeText(const Value& v);
std::string DefaultLiteral(std::string_view given);
std::string RealLiteral(double v);
std::string QuoteIdent(std::string_view name);

Result<Row> InsertRow(Executor& ex, const std::string& table, const ColumnValues& values,
                      const std::vector<std::string>& returning, Loc loc);
// Updates or deletes; with notify, collects the ids and hands them to the after-commit hooks.
Result<int64_t> UpdateRows(Executor& ex, const std::string& table, const ColumnValues& set, std::string_view where,
                           const Args& args, bool notify, Loc loc);
Result<int64_t> DeleteRows(Executor& ex, const std::string& table, std::string_view where, const Args& args,
                           bool notify, Loc loc);

struct Select {
  std::string where;
  Args args;
  std::string order;
  int64_t limit = -1;
  int64_t offset = -1;
};
// What an empty result of a select means: an answer (a list, or a lookup that may find
// nothing) or the not-found error. Neither is a failed statement, so neither is logged.
enum class NoRow { Fine, Fail };
Result<std::vector<Row>> SelectRows(Executor& ex, const TableDef& def, const Select& q, NoRow no_row, Loc loc);
Result<int64_t> CountRows(Executor& ex, const std::string& table, const Select& q, Loc loc);
Result<bool> AnyRow(Executor& ex, const std::string& table, const Select& q, Loc loc);

template <class F>
std::string SqlTypeOf() {
  if constexpr (OptionalOf<F>::value) {
    return SqlTypeOf<typename OptionalOf<F>::type>();
  } else if constexpr (std::is_same_v<F, bool>) {
    return "numeric";
  } else if constexpr (kIntegral<F>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<F>) {
    return "real";
  } else if constexpr (std::is_same_v<F, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<F, Time>) {
    return "datetime";
  } else if constexpr (std::is_same_v<F, Json>) {
    return "text";
  } else {
    static_assert(sizeof(F) == 0, "unsupported field type");
  }
}

template <class F>
Value Encode(const F& v) {
  if constexpr (OptionalOf<F>::value) {
    if (!v) return Null{};
    return Encode(*v);
  } else if constexpr (std::is_same_v<F, bool>) {
    return V(v);
  } else if constexpr (kIntegral<F>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<F>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<F, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<F, Time>) {
    return EncodeTime(v);
  } else {
    return EncodeJson(v);
  }
}

template <class F>
F Decode(const Value& v) {
  if constexpr (OptionalOf<F>::value) {
    if (std::holds_alternative<Null>(v)) return std::nullopt;
    return Decode<typename OptionalOf<F>::type>(v);
  } else if constexpr (std::is_same_v<F, bool>) {
    return DecodeBool(v);
  } else if constexpr (kIntegral<F>) {
    return static_cast<F>(DecodeInt(v));
  } else if constexpr (std::is_floating_point_v<F>) {
    return static_cast<F>(DecodeReal(v));
  } else if constexpr (std::is_same_v<F, std::string>) {
    return DecodeText(v);
  } else if constexpr (std::is_same_v<F, Time>) {
    return DecodeTime(v);
  } else {
    return DecodeJson(v);
  }
}

// The type's empty value, or an absent optional.
template <class F>
bool IsEmpty(const F& v) {
  if constexpr (OptionalOf<F>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<F, Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<F, Json>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<F, std::string>) {
    return v.empty();
  } else {
    return v == F{};
  }
}

// A value as the SQL literal after DEFAULT; nothing for a type that has no such literal.
template <class F>
std::optional<std::string> LiteralOf(const F& v) {
  if constexpr (std::is_same_v<F, bool>) {
    return v ? "true" : "false";
  } else if constexpr (kIntegral<F>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<F>) {
    return RealLiteral(v);
  } else if constexpr (std::is_same_v<F, std::string>) {
    return DefaultLiteral("\"" + v + "\"");
  } else {
    return std::nullopt;
  }
}

inline bool Contains(const ColumnValues& values, std::string_view name) {
  return std::any_of(values.begin(), values.end(), [&](const auto& p) { return p.first == name; });
}

}  // namespace detail

template <class T>
struct Model<T>::Field {
  enum Kind { kPlain, kId, kCreated, kUpdated };
  Kind kind = kPlain;
  std::string name;
  bool has_default = false;
  bool optional = false;
  std::function<Value(const T&)> get;
  std::function<void(T&, const Value&)> set;
  std::function<bool(const T&)> empty;
};

template <class T>
Model<T>::Model(std::string table) : table_(std::move(table)) {
  def_.name = table_;
}

template <class T>
Model<T> Model<T>::Described(std::string table) {
  static_assert(DescribedRecord<T>, "Model::Described needs a BOOST_DESCRIBE_STRUCT record");
  Model<T> m(std::move(table));
  const RecordFields<T>& fields = FieldsOf<T>();
  const T defaults{};
  ForEachMember<T>([&](std::string_view name, auto member) {
    using F = std::remove_cvref_t<decltype(defaults.*member)>;
    if constexpr (!kRelation<F>) {
      if constexpr (std::is_same_v<F, int64_t>) {
        if (name == "id") return void(m.Id(member));
      }
      if constexpr (std::is_same_v<F, Time>) {
        if (name == "created_at") return void(m.Created(member));
        if (name == "updated_at") return void(m.Updated(member));
      }
      const db::Field& f = fields.Of(name);
      ColOpts opts{.sql_type = f.sql_type,
                   .not_null = f.not_null,
                   .default_sql = f.default_sql,
                   .index = f.index,
                   .unique_index = f.unique_index,
                   .index_name = f.index_name,
                   .unique = f.unique};
      if (f.has_default && !opts.default_sql) opts.default_sql = detail::LiteralOf(defaults.*member);
      m.Col(std::string(name), member, std::move(opts));
    }
  });
  return m;
}

template <class T>
Model<T>& Model<T>::Id(int64_t T::*member) {
  auto f = std::make_shared<Field>();
  f->kind = Field::kId;
  f->name = "id";
  f->get = [member](const T& r) { return Value(r.*member); };
  f->set = [member](T& r, const Value& v) { r.*member = detail::DecodeInt(v); };
  f->empty = [member](const T& r) { return r.*member == 0; };
  fields_.push_back(f);
  def_.columns.push_back(ColumnDef{.name = "id", .sql_type = "integer", .primary_key = true});
  return *this;
}

template <class T>
template <class F>
Model<T>& Model<T>::Col(std::string name, F T::*member, ColOpts opts) {
  auto f = std::make_shared<Field>();
  f->name = name;
  f->has_default = opts.default_sql.has_value();
  f->optional = detail::OptionalOf<F>::value;
  f->get = [member](const T& r) { return detail::Encode<F>(r.*member); };
  f->set = [member](T& r, const Value& v) { r.*member = detail::Decode<F>(v); };
  f->empty = [member](const T& r) { return detail::IsEmpty<F>(r.*member); };
  fields_.push_back(f);

  ColumnDef c;
  c.name = name;
  c.sql_type = opts.sql_type.empty() ? detail::SqlTypeOf<F>() : opts.sql_type;
  c.not_null = opts.not_null;
  c.nullable = f->optional;
  if (opts.default_sql) c.default_sql = detail::DefaultLiteral(*opts.default_sql);
  c.unique = opts.unique;
  def_.columns.push_back(std::move(c));

  if (opts.index || opts.unique_index || !opts.index_name.empty()) {
    std::string index = opts.index_name.empty() ? "idx_" + table_ + "_" + name : opts.index_name;
    auto it = std::find_if(def_.indexes.begin(), def_.indexes.end(), [&](const IndexDef& d) { return d.name == index; });
    if (it == def_.indexes.end()) {
      def_.indexes.push_back(IndexDef{index, {name}, opts.unique_index});
    } else {
      it->columns.push_back(name);
      it->unique = it->unique || opts.unique_index;
    }
  }
  return *this;
}

template <class T>
Model<T>& Model<T>::Created(Time T::*member) {
  Col("created_at", member);
  fields_.back()->kind = Field::kCreated;
  return *this;
}

template <class T>
Model<T>& Model<T>::Updated(Time T::*member) {
  Col("updated_at", member);
  fields_.back()->kind = Field::kUpdated;
  return *this;
}

template <class T>
Model<T>& Model<T>::Standard(int64_t T::*id, Time T::*created, Time T::*updated) {
  return Id(id).Created(created).Updated(updated);
}

template <class T>
Model<T>& Model<T>::RetiredIndex(std::string name) {
  def_.retired_indexes.push_back(std::move(name));
  return *this;
}

template <class T>
Model<T>& Model<T>::Index(std::string name, std::vector<std::string> columns, bool unique) {
  // A name already given through ColOpts::index_name gets the further columns.
  auto it = std::find_if(def_.indexes.begin(), def_.indexes.end(), [&](const IndexDef& d) { return d.name == name; });
  if (it == def_.indexes.end()) {
    def_.indexes.push_back(IndexDef{std::move(name), std::move(columns), unique});
    return *this;
  }
  for (auto& c : columns) {
    if (std::find(it->columns.begin(), it->columns.end(), c) == it->columns.end()) it->columns.push_back(std::move(c));
  }
  it->unique = it->unique || unique;
  return *this;
}

template <class T>
Model<T>& Model<T>::ForeignKey(ForeignKeyDef fk) {
  def_.foreign_keys.push_back(std::move(fk));
  return *this;
}

template <class T>
Model<T>& Model<T>::BeforeCreate(std::function<void(T&)> fn) {
  before_create_ = std::move(fn);
  return *this;
}

template <class T>
const TableDef& Model<T>::Def() const {
  return def_;
}

template <class T>
const std::string& Model<T>::Table() const {
  return table_;
}

template <class T>
void Model<T>::Assign(T& rec, const Row& row) const {
  for (const auto& f : fields_) {
    if (const Value* v = row.Find(f->name)) f->set(rec, *v);
  }
}

template <class T>
T Model<T>::FromRow(const Row& row) const {
  T rec{};
  Assign(rec, row);
  return rec;
}

template <class T>
ColumnValues Model<T>::InsertValues(const T& rec) const {
  ColumnValues out;
  for (const auto& f : fields_) {
    if (f->kind == Field::kId) {
      if (!f->empty(rec)) out.emplace_back(f->name, f->get(rec));
      continue;
    }
    if (f->has_default && f->empty(rec)) continue;
    out.emplace_back(f->name, f->get(rec));
  }
  return out;
}

template <class T>
ColumnValues Model<T>::AllValues(const T& rec) const {
  ColumnValues out;
  for (const auto& f : fields_) out.emplace_back(f->name, f->get(rec));
  return out;
}

template <class T>
int64_t Model<T>::GetId(const T& rec) const {
  for (const auto& f : fields_) {
    if (f->kind == Field::kId) return detail::DecodeInt(f->get(rec));
  }
  return 0;
}

template <class T>
void Model<T>::SetId(T& rec, int64_t id) const {
  for (const auto& f : fields_) {
    if (f->kind == Field::kId) f->set(rec, Value(id));
  }
}

template <class T>
void Model<T>::Stamp(T& rec, const Time& now, bool created) const {
  Value v = detail::EncodeTime(now);
  for (const auto& f : fields_) {
    if (created && (f->kind == Field::kCreated || f->kind == Field::kUpdated)) {
      if (f->empty(rec)) f->set(rec, v);
    } else if (!created && f->kind == Field::kUpdated) {
      f->set(rec, v);
    }
  }
}

template <class T>
Value Model<T>::ColumnValue(const T& rec, std::string_view column) const {
  for (const auto& f : fields_) {
    if (f->name == column) return f->get(rec);
  }
  return Null{};
}

template <class T>
ColumnValues Model<T>::ValuesOf(const T& rec, const std::vector<std::string>& columns) const {
  db::ColumnValues out;
  for (const auto& c : columns) out.emplace_back(c, ColumnValue(rec, c));
  return out;
}

template <class T>
bool Model<T>::HasColumn(std::string_view column) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f->name == column; });
}

template <class T>
void Model<T>::RunBeforeCreate(T& rec) const {
  if (before_create_) before_create_(rec);
}

namespace detail {

// Inserts the values and reads the id and every column left out back into rec (those took
// their defaults).
template <class T>
Result<> InsertValues(Executor& ex, const Model<T>& m, T& rec, const ColumnValues& values, WriteOptions o, Loc loc) {
  std::vector<std::string> back{"id"};
  for (const auto& c : m.Def().columns) {
    if (!c.primary_key && !Contains(values, c.name)) back.push_back(c.name);
  }
  auto row = InsertRow(ex, m.Table(), values, back, loc);
  if (!row) return std::unexpected(row.error());
  m.Assign(rec, *row);
  if (!o.skip_hooks) ex.NotifyCommitted(HookEvent{m.Table(), Op::Create, {m.GetId(rec)}, o.settings});
  return {};
}

inline Result<> CheckColumns(const std::string& table, const std::vector<std::string>& names,
                             const std::function<bool(std::string_view)>& has) {
  for (const auto& n : names) {
    if (!has(n)) return Fail("unknown column " + n + " of table " + table);
  }
  return {};
}

}  // namespace detail

template <class T>
Result<> Insert(Executor& ex, const Model<T>& m, T& rec, WriteOptions o, Loc loc) {
  m.RunBeforeCreate(rec);
  m.Stamp(rec, Time::Now(), true);
  return detail::InsertValues(ex, m, rec, m.InsertValues(rec), o, loc);
}

template <class T>
Result<> InsertColumns(Executor& ex, const Model<T>& m, T& rec, const std::vector<std::string>& columns,
                       WriteOptions o, Loc loc) {
  auto known = detail::CheckColumns(m.Table(), columns, [&](std::string_view c) { return m.HasColumn(c); });
  if (!known) return known;
  m.RunBeforeCreate(rec);
  m.Stamp(rec, Time::Now(), true);
  ColumnValues values;
  for (const auto& c : columns) {
    if (!detail::Contains(values, c)) values.emplace_back(c, m.ColumnValue(rec, c));
  }
  for (const char* stamp : {"created_at", "updated_at"}) {
    if (m.HasColumn(stamp) && !detail::Contains(values, stamp)) values.emplace_back(stamp, m.ColumnValue(rec, stamp));
  }
  return detail::InsertValues(ex, m, rec, values, o, loc);
}

template <class T>
Result<> Update(Executor& ex, const Model<T>& m, T& rec, WriteOptions o, Loc loc) {
  const int64_t id = m.GetId(rec);
  if (id == 0) return Fail(NotFoundError());
  m.Stamp(rec, Time::Now(), false);
  ColumnValues set;
  for (auto& [name, value] : m.AllValues(rec)) {
    if (name == "id") continue;
    if (name == "created_at" && detail::DecodeTime(value).IsZero()) continue;
    set.emplace_back(name, std::move(value));
  }
  auto n = detail::UpdateRows(ex, m.Table(), set, "id = ?", {V(id)}, false, loc);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return Fail(NotFoundError());
  if (!o.skip_hooks) ex.NotifyCommitted(HookEvent{m.Table(), Op::Update, {id}, o.settings});
  return {};
}

template <class T>
Result<T> Modify(Tx& tx, const Model<T>& m, std::string_view where, const Args& args,
                 const std::function<Result<>(T&)>& change, WriteOptions o, Loc loc) {
  auto found = Query(tx, m).Where(std::string(where), args).Order("\"id\"").Take(loc);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Fail(NotFoundError());
  T rec = std::move(**found);
  if (auto changed = change(rec); !changed) return std::unexpected(changed.error());
  if (auto written = Update(tx, m, rec, o, loc); !written) return std::unexpected(written.error());
  return rec;
}

template <class T>
Result<T> Modify(Database& db, const Model<T>& m, std::string_view where, const Args& args,
                 const std::function<Result<>(T&)>& change, WriteOptions o, Loc loc) {
  std::optional<T> written;
  auto done = db.ImmediateTransaction(
      [&](Tx& tx) -> Result<> {
        auto rec = Modify(tx, m, where, args, change, o, loc);
        if (!rec) return std::unexpected(rec.error());
        written = std::move(*rec);
        return {};
      },
      loc);
  if (!done) return std::unexpected(done.error());
  return std::move(*written);
}

template <class T>
Result<int64_t> UpdateWhere(Executor& ex, const Model<T>& m, const ColumnValues& set, std::string_view where,
                            const Args& args, WriteOptions o, Loc loc) {
  std::vector<std::string> names;
  for (const auto& [name, value] : set) names.push_back(name);
  auto known = detail::CheckColumns(m.Table(), names, [&](std::string_view c) { return m.HasColumn(c); });
  if (!known) return std::unexpected(known.error());
  ColumnValues all = set;
  if (m.HasColumn("updated_at") && !detail::Contains(all, "updated_at")) {
    all.emplace_back("updated_at", detail::EncodeTime(Time::Now()));
  }
  bool notify = !o.skip_hooks && ex.WantsHooks(m.Table(), Op::Update);
  return detail::UpdateRows(ex, m.Table(), all, where, args, notify, loc);
}

template <class T>
Result<int64_t> UpdateById(Executor& ex, const Model<T>& m, int64_t id, const ColumnValues& set, WriteOptions o,
                           Loc loc) {
  return UpdateWhere(ex, m, set, "id = ?", {V(id)}, o, loc);
}

template <class T>
Result<int64_t> DeleteWhere(Executor& ex, const Model<T>& m, std::string_view where, const Args& args,
                            WriteOptions o, Loc loc) {
  bool notify = !o.skip_hooks && ex.WantsHooks(m.Table(), Op::Delete);
  return detail::DeleteRows(ex, m.Table(), where, args, notify, loc);
}

template <class T>
QueryBuilder<T>::QueryBuilder(Executor& ex, const Model<T>& m) : ex_(ex), m_(m) {}

template <class T>
QueryBuilder<T>& QueryBuilder<T>::Where(std::string where, Args args) {
  if (!where_.empty()) where_ += " AND ";
  where_ += "(" + where + ")";
  for (auto& a : args) args_.push_back(std::move(a));
  return *this;
}

template <class T>
QueryBuilder<T>& QueryBuilder<T>::WhereIn(std::string_view column, const Args& values) {
  if (values.empty()) return Where("1 = 0");
  std::string cond = detail::QuoteIdent(column) + " IN (";
  for (size_t i = 0; i < values.size(); ++i) cond += i == 0 ? "?" : ", ?";
  cond += ")";
  return Where(std::move(cond), values);
}

template <class T>
QueryBuilder<T>& QueryBuilder<T>::Order(std::string order_by) {
  order_ = std::move(order_by);
  return *this;
}

template <class T>
QueryBuilder<T>& QueryBuilder<T>::Limit(int64_t n) {
  limit_ = n;
  return *this;
}

template <class T>
QueryBuilder<T>& QueryBuilder<T>::Offset(int64_t n) {
  offset_ = n;
  return *this;
}

template <class T>
Result<std::vector<T>> QueryBuilder<T>::All(Loc loc) const {
  auto rows = detail::SelectRows(ex_, m_.Def(), {where_, args_, order_, limit_, offset_}, detail::NoRow::Fine, loc);
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(m_.FromRow(r));
  return out;
}

template <class T>
Result<T> QueryBuilder<T>::First(Loc loc) const {
  std::string order = order_.empty() ? "\"id\"" : order_;
  auto rows = detail::SelectRows(ex_, m_.Def(), {where_, args_, order, 1, offset_}, detail::NoRow::Fail, loc);
  if (!rows) return std::unexpected(rows.error());
  return m_.FromRow(rows->front());
}

template <class T>
Result<std::optional<T>> QueryBuilder<T>::Take(Loc loc) const {
  auto rows = detail::SelectRows(ex_, m_.Def(), {where_, args_, order_, 1, offset_}, detail::NoRow::Fine, loc);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(m_.FromRow(rows->front()));
}

template <class T>
Result<int64_t> QueryBuilder<T>::Count(Loc loc) const {
  return detail::CountRows(ex_, m_.Table(), {where_, args_, "", -1, -1}, loc);
}

template <class T>
Result<bool> QueryBuilder<T>::Exists(Loc loc) const {
  return detail::AnyRow(ex_, m_.Table(), {where_, args_, "", -1, -1}, loc);
}

}  // namespace orv::db
