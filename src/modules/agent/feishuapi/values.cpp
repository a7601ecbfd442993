/*
 * Reads loosely typed JSON by falling back to a neutral value. The keyed forms look a member up
 * through Member, where a non-object and a missing key both give nullptr, and pass what they find
 * to the one-argument forms.
 */
#include "modules/agent/feishuapi/values.h"

#include <cmath>
#include <limits>

namespace orv::agent::feishuapi {

namespace {

// The pointer refers into the object passed in, so it is good only while that object lives
// unchanged.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string StringValue(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::PlainText(value);
}

std::string StringValue(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  return v ? StringValue(*v) : std::string();
}

int64_t IntValue(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    // Cuts toward zero, so -2.7 gives -2. NaN must be caught before the range tests, as its
    // comparisons are false and the cast would be undefined.
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return 0;
    // The bound is 2^63, one past the largest int64_t, so equality has to clamp too.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

int64_t IntValue(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  return v ? IntValue(*v) : 0;
}

std::string UpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool IsPlaceholderStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsPlaceholderChar(char c) { return IsPlaceholderStart(c) || (c >= '0' && c <= '9'); }

const Json* ObjectMember(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  return v && v->is_object() ? v : nullptr;
}

}  // namespace orv::agent::feishuapi
