/*
 * Reads JSON text columns into values and writes values and times back as text. Reading reports no
 * errors: text that does not parse or has the wrong shape turns into a fallback value, so one bad
 * row cannot fail a whole answer. JsonTextAs picks the reader by a member's JsonAs setting.
 */
#include "common/record/json_text.h"

#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::record {

Json JsonTextObject(std::string_view text) {
  if (str::TrimView(text).empty()) return Json::object();
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return Json::object();
  return *v;
}

Json JsonTextArray(std::string_view text) {
  if (str::TrimView(text).empty()) return Json::array();
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return Json::array();
  return *v;
}

// The text 12 gives the number 12, while abc gives the string "abc", untrimmed.
Json JsonTextValue(std::string_view text) {
  if (str::TrimView(text).empty()) return nullptr;
  auto v = json::Parse(text);
  if (!v) return std::string(text);
  return *v;
}

// A value that cannot be encoded is stored as "null", which JsonTextObject later reads as {}.
std::string JsonText(const Json& value) {
  auto text = json::Encode(value, {.escape_html = false});
  return text ? std::move(*text) : std::string("null");
}

Json TimeJson(const Time& t) { return TimeText(t); }

std::string TimeText(const Time& t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  return t.RFC3339Nano();
}

Json RecordJson(int64_t id, const Time& created_at, const Time& updated_at) {
  Json j = Json::object();
  j["id"] = id;
  j["created_at"] = TimeJson(created_at);
  j["updated_at"] = TimeJson(updated_at);
  return j;
}

namespace detail {

Json JsonTextAs(std::string_view text, db::JsonAs as) {
  switch (as) {
    case db::JsonAs::kObject:
      return JsonTextObject(text);
    case db::JsonAs::kArray:
      return JsonTextArray(text);
    case db::JsonAs::kAny:
      return JsonTextValue(text);
    // Plain text stays a string, even when it looks like JSON.
    default:
      return std::string(text);
  }
}

}  // namespace detail

}  // namespace orv::record
