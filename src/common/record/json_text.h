#pragma once
// JSON text columns: stored as the text given, read into JSON values by the record views.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/time.h"
#include "platform/json/json_fwd.h"

namespace orv::record {

// The stored object; {} when the text is empty, invalid, null or not an object.
Json JsonTextObject(std::string_view text);
// The stored list; [] when the text is empty, invalid, null or not a list.
Json JsonTextArray(std::string_view text);
// The stored value; null when the text is empty, the text itself when it is not JSON.
Json JsonTextValue(std::string_view text);
// Compact text of a value for a JSON text column.
std::string JsonText(const Json& value);

// A time column as JSON; a zero time (never set) is written as the year-1 instant that the
// database keeps for it, not as the Unix epoch.
Json TimeJson(const Time& t);

// The members a stored record's JSON leads with: id, created_at and updated_at (times as
// TimeJson writes them). The record's own members follow.
Json RecordJson(int64_t id, const Time& created_at, const Time& updated_at);

}  // namespace orv::record
