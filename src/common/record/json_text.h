#pragma once
// The JSON of stored records, and JSON text columns: stored as the text given, read into JSON
// values when a record is written as JSON.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/core/time.h"
#include "platform/db/record.h"
#include "platform/json/json.h"
#include "platform/json/writer.h"

namespace orv::record {

// The stored object; {} when the text is empty, invalid, null or not an object.
Json JsonTextObject(std::string_view text);
// The stored list; [] when the text is empty, invalid, null or not a list.
Json JsonTextArray(std::string_view text);
// The stored value; null when the text is empty, the text itself when it is not JSON.
Json JsonTextValue(std::string_view text);
// Compact text of a value for a JSON text column. "<", ">" and "&" stay as they are: the text is
// read back by a JSON reader, never shown as a page, and markup would take six bytes a bracket.
std::string JsonText(const Json& value);

// A time column as JSON; a zero time (never set) is written as the year-1 instant that the
// database keeps for it, not as the Unix epoch.
Json TimeJson(const Time& t);
// The text of TimeJson.
std::string TimeText(const Time& t);

// The members a stored record's JSON leads with: id, created_at and updated_at (times as
// TimeJson writes them). The record's own members follow.
Json RecordJson(int64_t id, const Time& created_at, const Time& updated_at);

// The JSON of a described record (see platform/db/record.h): every member in declaration
// order under its JSON name; times as TimeJson writes them, an absent optional as null (an
// optional time as RFC 3339 text) or left out when its Field says omit_absent, JSON text
// members decoded as their Field says, hidden members left out; a loaded list of records as a
// list, a loaded record as an object (left out while absent). Answer types use the same
// description: a Json member goes out as it is, a described member as its own object, a
// std::vector as a list.
template <db::DescribedRecord T>
Json ToJson(const T& rec);

// A JSON array of described values, each as ToJson writes it.
template <class List>
Json ListJson(const List& list) {
  Json out = Json::array();
  for (const auto& x : list) out.push_back(ToJson(x));
  return out;
}

// The text of ToJson(rec), written straight from the record: no value is built, so a record of
// long texts is copied once, into the text.
template <db::DescribedRecord T>
void WriteJson(json::TextWriter& w, const T& rec);

// The text of ListJson(list), written record by record: a list answer of long texts holds its
// records and this one text, not a JSON value of them beside it.
template <class List>
json::EncodedText ListText(const List& list) {
  json::EncodedText out;
  json::TextWriter w(out.text);
  w.BeginArray();
  for (const auto& x : list) WriteJson(w, x);
  w.EndArray();
  return out;
}

namespace detail {

Json JsonTextAs(std::string_view text, db::JsonAs as);

template <class F>
inline constexpr bool kList = false;
template <class X>
inline constexpr bool kList<std::vector<X>> = true;

template <class F>
Json MemberJson(const F& v, db::JsonAs as) {
  if constexpr (std::is_same_v<F, std::string>) {
    return as == db::JsonAs::kValue ? Json(v) : JsonTextAs(v, as);
  } else if constexpr (std::is_same_v<F, Time>) {
    return TimeJson(v);
  } else if constexpr (std::is_same_v<F, Json>) {
    return v;
  } else if constexpr (db::kOptional<F>) {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<typename F::value_type, Time>) return json::FromTime(*v);
    else return MemberJson(*v, as);
  } else if constexpr (db::DescribedRecord<F>) {
    return ToJson(v);
  } else if constexpr (kList<F>) {
    Json list = Json::array();
    for (const auto& x : v) list.push_back(MemberJson(x, db::JsonAs::kValue));
    return list;
  } else {
    return Json(v);
  }
}

template <class F>
bool Absent(const F& v) {
  if constexpr (db::kOptional<F>) return !v.has_value();
  else if constexpr (std::is_same_v<F, Json>) return v.is_null();
  else return false;
}

// MemberJson's value, written as text.
template <class F>
void WriteMember(json::TextWriter& w, const F& v, db::JsonAs as) {
  if constexpr (std::is_same_v<F, std::string>) {
    if (as == db::JsonAs::kValue) w.String(v);
    else w.Value(JsonTextAs(v, as));
  } else if constexpr (std::is_same_v<F, Time>) {
    w.String(TimeText(v));
  } else if constexpr (std::is_same_v<F, Json>) {
    w.Value(v);
  } else if constexpr (db::kOptional<F>) {
    if (!v) return w.Null();
    if constexpr (std::is_same_v<typename F::value_type, Time>) w.String(v->RFC3339Nano());
    else WriteMember(w, *v, as);
  } else if constexpr (db::DescribedRecord<F>) {
    WriteJson(w, v);
  } else if constexpr (kList<F>) {
    w.BeginArray();
    for (const auto& x : v) WriteMember(w, x, db::JsonAs::kValue);
    w.EndArray();
  } else if constexpr (std::is_same_v<F, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
    w.Int(v);
  } else {
    w.Value(Json(v));
  }
}

}  // namespace detail

template <db::DescribedRecord T>
void WriteJson(json::TextWriter& w, const T& rec) {
  const db::RecordFields<T>& fields = db::FieldsOf<T>();
  w.BeginObject();
  db::ForEachMember<T>([&](std::string_view name, auto member) {
    const db::Field& f = fields.Of(name);
    if (f.json == db::JsonAs::kHidden) return;
    const auto& v = rec.*member;
    using F = std::remove_cvref_t<decltype(v)>;
    if constexpr (db::kRelationOne<F>) {
      if (!v) return;
      w.Key(fields.JsonName(name));
      WriteJson(w, *v);
    } else {
      if constexpr (!db::kRelation<F>) {
        if (f.omit_absent && detail::Absent(v)) return;
      }
      w.Key(fields.JsonName(name));
      detail::WriteMember(w, v, f.json);
    }
  });
  w.EndObject();
}

template <db::DescribedRecord T>
Json ToJson(const T& rec) {
  const db::RecordFields<T>& fields = db::FieldsOf<T>();
  Json j = Json::object();
  db::ForEachMember<T>([&](std::string_view name, auto member) {
    const db::Field& f = fields.Of(name);
    if (f.json == db::JsonAs::kHidden) return;
    const auto& v = rec.*member;
    using F = std::remove_cvref_t<decltype(v)>;
    if constexpr (db::kRelation<F>) {
      if constexpr (db::kRelationList<F>) {
        Json list = Json::array();
        for (const auto& r : v) list.push_back(ToJson(r));
        j[fields.JsonName(name)] = std::move(list);
      } else if (v) {
        j[fields.JsonName(name)] = ToJson(*v);
      }
    } else {
      if (f.omit_absent && detail::Absent(v)) return;
      j[fields.JsonName(name)] = detail::MemberJson(v, f.json);
    }
  });
  return j;
}

}  // namespace orv::record
