#pragma once
// An answer that shows a stored record in an order and with rules of its own: the record's
// members listed once, in the answer's order, each with how it shows beyond its Field (an
// empty text as null, or as a default text). The one list writes the answer from a record
// (ToJson), writes it straight from the rows of a query that selects its columns (Write, for
// lists made without records), names those columns (Columns) and gives the schema (Schema).
//
//   static const record::View<Session> view = {
//       {&Session::id}, {&Session::session_type, {.empty_as = "ai"}},
//       {&Session::system_prompt, {.empty_as_null = true}}, {&Session::created_at}};
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/record/json_text.h"
#include "common/record/schema.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "platform/json/writer.h"

namespace orv::record {

// How a member shows in a view beyond its Field.
struct Shown {
  bool empty_as_null = false;  // an empty text is written as null
  std::string empty_as;        // an empty text is written as this text
};

template <db::DescribedRecord T>
class View {
 public:
  struct Entry {
    template <class F>
    Entry(F T::*member, Shown how = {})
        : name(db::MemberName(member)),
          key(db::FieldsOf<T>().JsonName(name)),
          shown(std::move(how)),
          json([member, as = db::FieldsOf<T>().Of(name).json](const T& rec, const Shown& s) {
            return ValueJson<F>(rec.*member, as, s);
          }),
          write(&WriteColumn<F>),
          schema([field = &db::FieldsOf<T>().Of(name)](Components& out, const Shown& s) {
            Json one = field->shape ? field->shape(out) : detail::MemberSchema<F>(out, Purpose::kAnswer, field->json);
            if (s.empty_as_null) one = {{"anyOf", Json::array({one, {{"type", "null"}}})}};
            return one;
          }) {}

    std::string_view name;  // the member, and its column
    std::string key;        // its JSON name
    Shown shown;
    std::function<Json(const T&, const Shown&)> json;
    void (*write)(json::TextWriter&, const db::Cursor&, int, const Shown&);
    std::function<Json(Components&, const Shown&)> schema;
  };

  View(std::initializer_list<Entry> entries) : entries_(entries) {}

  // The record's members, in the view's order, added to an object.
  void AddTo(Json& j, const T& rec) const {
    for (const auto& e : entries_) j[e.key] = e.json(rec, e.shown);
  }
  Json ToJson(const T& rec) const {
    Json j = Json::object();
    AddTo(j, rec);
    return j;
  }

  // The members, keys and values, from a row whose columns from `first` on are Columns().
  void Write(json::TextWriter& w, const db::Cursor& row, int first) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
      w.Key(entries_[i].key);
      entries_[i].write(w, row, first + static_cast<int>(i), entries_[i].shown);
    }
  }

  // "a.id, a.session_id, ...": the columns Write reads, in order.
  std::string Columns(std::string_view alias) const {
    std::string out;
    for (const auto& e : entries_) {
      if (!out.empty()) out += ", ";
      out += std::string(alias) + "." + std::string(e.name);
    }
    return out;
  }
  size_t Size() const { return entries_.size(); }
  // The place of a member's column among Columns(); -1 when the view does not show it.
  int ColumnOf(std::string_view member) const {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].name == member) return static_cast<int>(i);
    return -1;
  }

  // The properties the view writes, with the Fields' meanings and values; every one always
  // written, so required.
  void AddSchema(Components& out, Json& properties, Json& required) const {
    const db::RecordFields<T>& fields = db::FieldsOf<T>();
    for (const auto& e : entries_) {
      Json s = e.schema(out, e.shown);
      const db::Field& f = fields.Of(e.name);
      if (!f.values.empty()) s[f.open_values ? "examples" : "enum"] = f.values;
      std::string doc = f.doc;
      if (!e.shown.empty_as.empty()) doc += (doc.empty() ? "" : "; ") + ("\"" + e.shown.empty_as + "\" when not set");
      if (!doc.empty()) s["description"] = doc;
      properties[e.key] = std::move(s);
      required.push_back(e.key);
    }
  }

 private:
  template <class F>
  static Json ValueJson(const F& v, db::JsonAs as, const Shown& s) {
    if constexpr (std::is_same_v<F, std::string>) {
      if (v.empty() && s.empty_as_null) return nullptr;
      if (v.empty() && !s.empty_as.empty()) return s.empty_as;
      return detail::MemberJson(v, as);
    } else if constexpr (std::is_same_v<F, std::optional<Time>>) {
      return v ? Json(v->RFC3339Nano()) : Json(nullptr);
    } else {
      return detail::MemberJson(v, as);
    }
  }

  template <class F>
  static void WriteColumn(json::TextWriter& w, const db::Cursor& row, int c, const Shown& s) {
    if constexpr (std::is_same_v<F, std::string>) {
      std::string_view text = row.Text(c);
      if (text.empty() && s.empty_as_null) w.Null();
      else if (text.empty() && !s.empty_as.empty()) w.String(s.empty_as);
      else w.String(text);
    } else if constexpr (std::is_same_v<F, bool>) {
      w.Bool(row.Int(c) != 0);
    } else if constexpr (std::is_integral_v<F>) {
      w.Int(row.Int(c));
    } else if constexpr (std::is_floating_point_v<F>) {
      w.Double(row.Real(c));
    } else if constexpr (std::is_same_v<F, Time>) {
      w.String(TimeText(db::detail::DecodeTime(row.At(c))));
    } else if constexpr (std::is_same_v<F, std::optional<Time>>) {
      if (row.IsNull(c)) w.Null();
      else w.String(db::detail::DecodeTime(row.At(c)).RFC3339Nano());
    } else {
      static_assert(sizeof(F) == 0, "no column writer for this member type");
    }
  }

  std::vector<Entry> entries_;
};

}  // namespace orv::record
