#pragma once
// The JSON types of a body's members, checked against the schema the API document gives the
// body (record::Schema, Purpose::kBody): a member sent as another type than declared (a name
// as an array, a permission mode as a number) is the client's mistake, named before the
// handler runs. Nested members are checked where the schema describes them (a session's
// config keys); a member the schema leaves free takes any value. null stands for a member not
// sent and is taken everywhere (a route that requires the member refuses it as missing); the
// document marks the members that may be null.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/record/schema.h"
#include "platform/json/json.h"

namespace orv::record {

// A member of another type: its JSON path ("config.permission_mode", "models[1].name") and the
// type or types the schema names.
struct WrongType {
  std::string member;
  std::string expected;
};

// A member the server sets itself ("readOnly"): a body's value is dropped, whatever its type.
bool IsReadOnly(const Json& member_schema);

// The first place where value does not have the type schema declares, the components
// resolving references; where names the value.
std::optional<WrongType> FindTypeMismatch(const Json& value, const Json& schema, const Components& components,
                                          const std::string& where);

// The first member of the body (a JSON object) of another type than T's body schema declares;
// with keys given, only the members of those JSON names (the ones the route reads).
template <db::DescribedRecord T>
std::optional<WrongType> FindWrongType(const Json& body, const std::vector<std::string>& only_keys = {}) {
  struct Described {
    Components components;
    Json schema;
  };
  // Built once per type: the schema is the description's and never changes.
  static const Described described = [] {
    Described d;
    d.schema = Schema<T>(d.components, Purpose::kBody);
    return d;
  }();
  if (!body.is_object()) return std::nullopt;
  const Json& props = described.schema["properties"];
  for (const auto& [key, value] : body.items()) {
    auto prop = props.find(key);
    if (prop == props.end() || IsReadOnly(*prop)) continue;
    if (!only_keys.empty() && std::find(only_keys.begin(), only_keys.end(), key) == only_keys.end()) continue;
    if (auto wrong = FindTypeMismatch(value, *prop, described.components, key)) return wrong;
  }
  return std::nullopt;
}

}  // namespace orv::record
