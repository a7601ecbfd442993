#pragma once
// The JSON Schema of a described type, for the API document. The same description that writes
// a record (record::ToJson) and reads a request body (handler::Decode) gives its schema: each
// member under its JSON name in declared order, its JSON type, whether it may be absent, the
// texts it takes and what it means (db::Field::values and doc), and in a body the most
// characters each text takes (maxLength, db::TextLimit). Described members become
// components of their own, referenced by name.
#include <boost/core/demangle.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/core/time.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::record {

// Whether a schema describes what a route answers or the body it reads. An answer lists its
// always-written members as required; a body only those its Fields mark required, and its
// component's name ends in "Body".
enum class Purpose { kAnswer, kBody };

// Component schemas by name.
using Components = std::map<std::string, Json>;

// "base.model.Department" for orv::base::model::Department; template arguments joined with
// "_" ("response.Page_base.model.User"), so that the name stays a valid component name.
template <class T>
std::string SchemaName() {
  std::string name = boost::core::demangle(typeid(T).name());
  for (size_t i; (i = name.find("(anonymous namespace)::")) != std::string::npos;) name.erase(i, 23);
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 5, "orv::") == 0) {
      i += 4;
    } else if (name.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else if (name[i] == '<' || name[i] == ',') {
      out += '_';
    } else if (std::isalnum(static_cast<unsigned char>(name[i])) || name[i] == '_' || name[i] == '.') {
      out += name[i];
    }
  }
  return out;
}

template <db::DescribedRecord T>
std::string ComponentName(Purpose purpose) {
  std::string name = SchemaName<T>();
  if (purpose == Purpose::kBody && !name.ends_with("Body")) name += "Body";
  return name;
}

template <db::DescribedRecord T>
Json SchemaRef(Components& out, Purpose purpose);

namespace detail {

template <class F>
inline constexpr bool kListOf = false;
template <class X>
inline constexpr bool kListOf<std::vector<X>> = true;

template <class F>
Json MemberSchema(Components& out, Purpose purpose, db::JsonAs as) {
  if constexpr (db::kOptional<F>) {
    Json inner = MemberSchema<typename F::value_type>(out, purpose, as);
    if (inner.empty()) return inner;  // any value, null included
    return {{"anyOf", Json::array({inner, {{"type", "null"}}})}};
  } else if constexpr (db::kRelationOne<F>) {
    return SchemaRef<typename F::element_type>(out, purpose);
  } else if constexpr (kListOf<F>) {
    return {{"type", "array"}, {"items", MemberSchema<typename F::value_type>(out, purpose, db::JsonAs::kValue)}};
  } else if constexpr (db::DescribedRecord<F>) {
    return SchemaRef<F>(out, purpose);
  } else if constexpr (std::is_same_v<F, Json>) {
    return Json::object();  // any JSON value
  } else if constexpr (std::is_same_v<F, Time>) {
    return {{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (std::is_same_v<F, std::string>) {
    switch (as) {
      case db::JsonAs::kObject: return {{"type", "object"}, {"additionalProperties", true}};
      case db::JsonAs::kArray: return {{"type", "array"}};
      case db::JsonAs::kAny: return Json::object();
      default: return {{"type", "string"}};
    }
  } else if constexpr (std::is_same_v<F, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<F>) {
    return {{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<F>) {
    return {{"type", "number"}};
  } else {
    return Json::object();
  }
}

// A body's text member shows its limit (db::TextLimit) as maxLength, on each text of a list.
template <class F>
void AddMaxLength(Json& s, size_t limit) {
  if constexpr (std::is_same_v<F, std::string>) {
    s["maxLength"] = limit;
  } else if constexpr (db::kOptional<F>) {
    if (s.contains("anyOf")) AddMaxLength<typename F::value_type>(s["anyOf"][0], limit);
  } else if constexpr (kListOf<F>) {
    if (s.contains("items")) AddMaxLength<typename F::value_type>(s["items"], limit);
  }
}

// The schema, or null: its description stays outside, for the member.
inline Json OrNull(Json s) {
  const Json null_type = {{"type", "null"}};
  if (s.empty()) return s;  // any value
  if (auto any = s.find("anyOf"); any != s.end() && std::find(any->begin(), any->end(), null_type) != any->end())
    return s;
  Json doc = s.contains("description") ? s["description"] : Json();
  s.erase("description");
  Json out = {{"anyOf", Json::array({std::move(s), null_type})}};
  if (!doc.is_null()) out["description"] = std::move(doc);
  return out;
}

// Members an answer may leave out or write as null: optionals and single relations. A JSON
// value is always written (null is one of its values).
template <class F>
inline constexpr bool kMayBeAbsent = db::kOptional<F> || db::kRelationOne<F>;

}  // namespace detail

// Every member ToJson writes, under its JSON name, in declaration order. With keys given, only
// the members of those JSON names (the body a request may send).
template <db::DescribedRecord T>
Json Schema(Components& out, Purpose purpose, const std::vector<std::string>& only_keys = {}) {
  const db::RecordFields<T>& fields = db::FieldsOf<T>();
  Json props = Json::object();
  Json required = Json::array();
  db::ForEachMember<T>([&](std::string_view name, auto member) {
    const db::Field& f = fields.Of(name);
    if (f.json == db::JsonAs::kHidden) return;
    const std::string key = fields.JsonName(name);
    if (!only_keys.empty() && std::find(only_keys.begin(), only_keys.end(), key) == only_keys.end()) return;
    using F = std::remove_cvref_t<decltype(std::declval<const T&>().*member)>;
    Json s = f.shape ? f.shape(out) : detail::MemberSchema<F>(out, purpose, f.json);
    if (!f.values.empty()) s[f.open_values ? "examples" : "enum"] = f.values;
    if (!f.doc.empty()) s["description"] = f.doc;
    if (f.read_only) s["readOnly"] = true;
    if (purpose == Purpose::kBody && !f.shape && f.json == db::JsonAs::kValue)
      detail::AddMaxLength<F>(s, db::TextLimit(f));
    if (purpose == Purpose::kBody && f.nullable) s = detail::OrNull(std::move(s));
    props[key] = std::move(s);
    bool always = !f.omit_absent && !detail::kMayBeAbsent<F>;
    if (purpose == Purpose::kBody ? f.required : always) required.push_back(key);
  });
  Json schema = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Adds the type's component (and those of its described members) and returns the reference.
template <db::DescribedRecord T>
Json SchemaRef(Components& out, Purpose purpose) {
  const std::string name = ComponentName<T>(purpose);
  if (!out.contains(name)) {
    out[name] = Json::object();  // a type that holds itself (a tree) refers back to this entry
    out[name] = Schema<T>(out, purpose);
  }
  return {{"$ref", "#/components/schemas/" + name}};
}

// Shapes of JSON members (db::Field::shape): any JSON object, whatever its keys; the described
// type's component, one that may hold keys beyond the described ones, or a list of the type
// (that may be null). An object of any keys says so (additionalProperties): a bare "object"
// reads as one that must be empty to some client generators.
inline Json AnyObjectShape(Components&) { return {{"type", "object"}, {"additionalProperties", true}}; }
template <db::DescribedRecord T>
Json ObjectShape(Components& out) {
  return SchemaRef<T>(out, Purpose::kAnswer);
}
template <db::DescribedRecord T>
Json OpenObjectShape(Components& out) {
  Json ref = SchemaRef<T>(out, Purpose::kAnswer);
  out[ComponentName<T>(Purpose::kAnswer)]["additionalProperties"] = true;
  return ref;
}
template <db::DescribedRecord T>
Json ListShape(Components& out) {
  return {{"type", "array"}, {"items", SchemaRef<T>(out, Purpose::kAnswer)}};
}
// A list of the type, or null where it was not loaded.
template <db::DescribedRecord T>
Json ListOrNullShape(Components& out) {
  return {{"anyOf", Json::array({ListShape<T>(out), {{"type", "null"}}})}};
}

}  // namespace orv::record
