#include "common/record/member_types.h"

#include <cmath>

namespace orv::record {

namespace {

// References among the components form no longer chains than this; a schema that refers to
// itself (a tree) is followed as deep as the value goes.
constexpr int kMaxReferenceHops = 32;

const Json& Resolved(const Json& schema, const Components& components) {
  const Json* s = &schema;
  for (int hops = 0; hops < kMaxReferenceHops && s->is_object() && s->contains("$ref"); ++hops) {
    const std::string& ref = (*s)["$ref"].get_ref<const std::string&>();
    auto found = components.find(ref.substr(ref.rfind('/') + 1));
    if (found == components.end()) break;
    s = &found->second;
  }
  return *s;
}

bool HasType(const Json& v, const std::string& type) {
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") {
    if (!v.is_number_float()) return v.is_number_integer();
    const double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;  // 2.0 is an integer, as JSON Schema counts
  }
  if (type == "number") return v.is_number();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "null") return v.is_null();
  return true;
}

// The types an alternative of anyOf names at its top ("string", or "object" for a reference).
std::string TypesOf(const Json& alternatives, const Components& components) {
  std::string out;
  for (const auto& alt : alternatives) {
    const Json& s = Resolved(alt, components);
    if (!s.is_object() || !s.contains("type")) continue;
    const std::string& t = s["type"].get_ref<const std::string&>();
    if (t == "null") continue;
    if (!out.empty()) out += " | ";
    out += t;
  }
  return out;
}

}  // namespace

bool IsReadOnly(const Json& member_schema) {
  auto flag = member_schema.find("readOnly");
  return flag != member_schema.end() && flag->is_boolean() && flag->get<bool>();
}

std::optional<WrongType> FindTypeMismatch(const Json& value, const Json& schema, const Components& components,
                                          const std::string& where) {
  // null stands for "not sent", as the readers take it: a member a route requires is refused
  // absent or null by its own check.
  if (value.is_null()) return std::nullopt;
  const Json& s = Resolved(schema, components);
  if (!s.is_object()) return std::nullopt;
  if (auto any = s.find("anyOf"); any != s.end()) {
    std::optional<WrongType> first;
    for (const auto& alt : *any) {
      auto wrong = FindTypeMismatch(value, alt, components, where);
      if (!wrong) return std::nullopt;
      if (!first || first->member == where) first = std::move(wrong);
    }
    // A value of none of the types is named here; one that fits an alternative's type but not
    // its members is named where it breaks.
    if (first && first->member == where) first->expected = TypesOf(*any, components);
    return first;
  }
  if (auto type = s.find("type"); type != s.end() && type->is_string()) {
    if (!HasType(value, type->get_ref<const std::string&>())) return WrongType{where, type->get<std::string>()};
  }
  if (value.is_object()) {
    if (auto props = s.find("properties"); props != s.end()) {
      for (const auto& [key, member] : value.items()) {
        if (auto declared = props->find(key); declared != props->end() && !IsReadOnly(*declared)) {
          if (auto wrong = FindTypeMismatch(member, *declared, components, where + "." + key)) return wrong;
        }
      }
    }
  } else if (value.is_array()) {
    if (auto items = s.find("items"); items != s.end()) {
      size_t i = 0;
      for (const auto& item : value) {
        if (auto wrong = FindTypeMismatch(item, *items, components, where + "[" + std::to_string(i) + "]"))
          return wrong;
        ++i;
      }
    }
  }
  return std::nullopt;
}

}  // namespace orv::record
