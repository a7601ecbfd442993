/*
 * Turns loosely typed JSON values into trimmed text or a yes/no. The keyed forms look the member
 * up first; a missing key or a value that is no object becomes a null pointer, which the pointer
 * forms read as "" or false.
 */
#include "modules/agent/channel/values.h"

#include "platform/core/strings.h"

namespace orv::agent::channel {

namespace {

const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string StringValue(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return str::Trim(value->get_ref<const std::string&>());
  return str::Trim(json::Dump(*value));
}

std::string StringValue(const Json& object, std::string_view key) { return StringValue(Member(object, key)); }

bool BoolValue(const Json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  // Numbers are not converted, so 1 reads as false.
  if (!value->is_string()) return false;
  return str::EqualFold(str::TrimView(value->get_ref<const std::string&>()), "true");
}

bool BoolValue(const Json& object, std::string_view key) { return BoolValue(Member(object, key)); }

}  // namespace orv::agent::channel
