#pragma once
// Records declared once. A record is a plain struct whose data members are listed once with
// BOOST_DESCRIBE_STRUCT, in declaration order, plus a short table of what its members declare
// beyond their types (column type and constraints, JSON name and form). That one description
// drives the table (db::Model<T>::Described), the JSON of the record (ToJson in the record
// helpers) and the request-body readers.
//
//   struct Dept { int64_t id = 0; Time created_at, updated_at; std::string name;
//                 std::string config_json; bool is_active = true; std::vector<Dept> children; };
//   BOOST_DESCRIBE_STRUCT(Dept, (), (id, created_at, updated_at, name, config_json, is_active, children))
//   const db::RecordFields<Dept>& Fields(const Dept*);           // found by argument lookup
//
//   const db::RecordFields<Dept>& Fields(const Dept*) {
//     static const db::RecordFields<Dept> f = {
//         {&Dept::name, {.sql_type = "varchar(100)", .not_null = true, .index = true}},
//         {&Dept::config_json, {.sql_type = "text", .json = db::JsonAs::kObject}},   // "config"
//         {&Dept::is_active, {.has_default = true}},                  // DEFAULT true
//     };
//     return f;
//   }
//   static const auto m = db::Model<Dept>::Described("departments");
//
// Member rules: "id" is the integer key; Time members named created_at and updated_at are the
// stamps; a std::vector or std::shared_ptr of another record is a loaded relation (not a
// column; in JSON a list, or an object left out while absent); every other member is a column
// named after the member.
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstddef>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/json_fwd.h"

namespace orv::db {

// How a member appears in the record's JSON.
enum class JsonAs {
  kValue,   // by its type: text, number, switch; times as record times; an absent optional null
  kObject,  // JSON text: the stored object; {} when empty, invalid or not an object
  kArray,   // JSON text: the stored list; [] when empty, invalid or not a list
  kAny,     // JSON text: the stored value; null when empty, the text itself when not JSON
  kHidden,  // never written (secrets, internal keys)
};

// What one member declares beyond its type. Members left out of the table take the defaults.
struct Field {
  // The column.
  std::string sql_type;                    // empty: derived from the member type
  bool not_null = false;
  bool has_default = false;                // DEFAULT is the member's value in a default-constructed record
  std::optional<std::string> default_sql;  // a DEFAULT the member's value does not give (a bare word is text)
  bool index = false;                      // plain one-column index "idx_<table>_<column>"
  bool unique_index = false;               // unique one-column index "idx_<table>_<column>"
  std::string index_name;                  // a named (composite) index instead of the derived name
  bool unique = false;                     // column-level UNIQUE constraint
  // The JSON.
  JsonAs json = JsonAs::kValue;
  std::string json_name;                   // empty: the member name, without "_json" for JSON text
  bool omit_absent = false;                // an absent optional (or a null JSON member) is left out
  // The API document.
  std::string doc;                         // what the member means to a caller
  std::vector<std::string> values;         // the texts the member takes, when it takes only these
  bool open_values = false;                // values are the named ones among any text it takes
  bool required = false;                   // a request body must carry it
  bool read_only = false;                  // the server sets it: a request body's value is ignored
  bool nullable = false;                   // a request body may send null for it (doc says what null does);
                                           // an optional member may by its type
  // The member's schema when its type does not tell it (JSON text or a JSON value of known
  // keys): made from the components it refers to, which it adds (record::ObjectShape).
  Json (*shape)(std::map<std::string, Json>& components) = nullptr;
  // The most characters a text member takes from a request body (each item of a list of
  // texts): 0 takes the column's size ("varchar(100)"), else kDefaultTextLimit. See TextLimit.
  size_t max_length = 0;
};

// What a text member of a request body takes when it declares no limit and has no sized column:
// room for a long description or a pasted paragraph, while names, prompts and contents declare
// limits of their own. Lengths count characters (Unicode code points), as JSON Schema's
// maxLength does: a limit of N takes N characters of any script, up to 4 N bytes of UTF-8.
inline constexpr size_t kDefaultTextLimit = 10000;
// A member that carries a whole file (its text, or its bytes in Base64): as much as a JSON body
// may hold by default (the server's max_json_body_bytes, 16 MiB), so the body cap decides.
inline constexpr size_t kFileTextLimit = 16u << 20;

// The most characters a text member takes from a request body: its declared max_length, else
// the size of its "varchar(N)" column, else kDefaultTextLimit.
inline size_t TextLimit(const Field& f) {
  if (f.max_length > 0) return f.max_length;
  std::string_view type = f.sql_type;
  if (type.starts_with("varchar(") && type.ends_with(")")) {
    size_t n = 0;
    for (char c : type.substr(8, type.size() - 9)) {
      if (c < '0' || c > '9') return kDefaultTextLimit;
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (n > 0) return n;
  }
  return kDefaultTextLimit;
}

template <class T>
using MembersOf = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value;

// Calls fn(name, member pointer) for every described member of T, in declaration order.
template <class T, class Fn>
void ForEachMember(Fn&& fn) {
  boost::mp11::mp_for_each<MembersOf<T>>([&](auto d) { fn(std::string_view(d.name), d.pointer); });
}

// The described name of a member; empty for a member left out of the description.
template <class T, class F>
std::string_view MemberName(F T::*member) {
  std::string_view name;
  ForEachMember<T>([&](std::string_view n, auto pointer) {
    if constexpr (std::is_same_v<decltype(pointer), F T::*>) {
      if (pointer == member) name = n;
    }
  });
  return name;
}

template <class F>
inline constexpr bool kOptional = false;
template <class F>
inline constexpr bool kOptional<std::optional<F>> = true;

// Loaded relations: a list of records, and one record that may be absent.
template <class F>
inline constexpr bool kRelationList = false;
template <class R>
inline constexpr bool kRelationList<std::vector<R>> = DescribedRecord<R>;
template <class F>
inline constexpr bool kRelationOne = false;
template <class R>
inline constexpr bool kRelationOne<std::shared_ptr<R>> = DescribedRecord<R>;
template <class F>
inline constexpr bool kRelation = kRelationList<F> || kRelationOne<F>;

// The Field table of one record, keyed by member.
template <class T>
class RecordFields {
 public:
  struct Entry {
    template <class F>
    Entry(F T::*member, Field f) : name(MemberName(member)), field(std::move(f)) {}
    std::string_view name;
    Field field;
  };

  RecordFields() = default;
  RecordFields(std::initializer_list<Entry> entries) : entries_(entries) {}
  explicit RecordFields(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // The member's Field; the defaults for a member the table leaves out.
  const Field& Of(std::string_view member) const {
    static const Field kPlain;
    for (const auto& e : entries_) {
      if (e.name == member) return e.field;
    }
    return kPlain;
  }

  // The member's name in JSON.
  std::string JsonName(std::string_view member) const {
    const Field& f = Of(member);
    if (!f.json_name.empty()) return f.json_name;
    std::string_view name = member;
    bool text = f.json == JsonAs::kObject || f.json == JsonAs::kArray || f.json == JsonAs::kAny;
    if (text && name.ends_with("_json")) name.remove_suffix(5);
    return std::string(name);
  }

 private:
  std::vector<Entry> entries_;
};

// The Field table of a described record: its Fields(const T*) overload, or an empty table.
template <DescribedRecord T>
const RecordFields<T>& FieldsOf() {
  if constexpr (requires { Fields(static_cast<const T*>(nullptr)); }) {
    return Fields(static_cast<const T*>(nullptr));
  } else {
    static const RecordFields<T> none;
    return none;
  }
}

// The limit of a record's text member, for a body member that takes the same text:
//   {&RoleBody::name, {.max_length = db::TextLimitOf(&model::Role::name)}}
template <DescribedRecord T, class F>
size_t TextLimitOf(F T::*member) {
  return TextLimit(FieldsOf<T>().Of(MemberName(member)));
}

}  // namespace orv::db
