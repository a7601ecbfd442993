#pragma once
// The JSON Schema of a described record as record::ToJson writes it, for the API document.
#include <boost/core/demangle.hpp>

#include <algorithm>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/core/time.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::record {

namespace detail {

template <class F>
Json MemberSchema(db::JsonAs as) {
  if constexpr (db::kOptional<F>) {
    Json inner = MemberSchema<typename F::value_type>(as);
    return {{"anyOf", Json::array({inner, {{"type", "null"}}})}};
  } else if constexpr (db::kRelation<F>) {
    // A loaded relation: described as an open object, so that a record holding a list of
    // its own kind (a tree) stays finite.
    if constexpr (db::kRelationList<F>) return {{"type", "array"}, {"items", {{"type", "object"}}}};
    else return {{"type", "object"}};
  } else if constexpr (std::is_same_v<F, Time>) {
    return {{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (std::is_same_v<F, std::string>) {
    switch (as) {
      case db::JsonAs::kObject: return {{"type", "object"}};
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

}  // namespace detail

// "base.model.Department" for orv::base::model::Department: the name of the record's schema.
template <db::DescribedRecord T>
std::string SchemaName() {
  std::string name = boost::core::demangle(typeid(T).name());
  if (name.starts_with("orv::")) name.erase(0, 5);
  for (size_t i; (i = name.find("::")) != std::string::npos;) name.replace(i, 2, ".");
  return name;
}

// Every member ToJson writes, under its JSON name, in declaration order. With keys given, only
// the members of those JSON names (the body a request may send).
template <db::DescribedRecord T>
Json Schema(const std::vector<std::string>& only_keys = {}) {
  const db::RecordFields<T>& fields = db::FieldsOf<T>();
  Json props = Json::object();
  db::ForEachMember<T>([&](std::string_view name, auto member) {
    const db::Field& f = fields.Of(name);
    if (f.json == db::JsonAs::kHidden) return;
    const std::string key = fields.JsonName(name);
    if (!only_keys.empty() && std::find(only_keys.begin(), only_keys.end(), key) == only_keys.end()) return;
    using F = std::remove_cvref_t<decltype(std::declval<const T&>().*member)>;
    props[key] = detail::MemberSchema<F>(f.json);
  });
  return {{"type", "object"}, {"properties", std::move(props)}};
}

}  // namespace orv::record
