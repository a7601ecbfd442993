#pragma once
// Reading a JSON text as a stream of events, for readers that keep a few members of a large
// document instead of a value of all of it.
#include <string_view>

#include "platform/json/json.h"

namespace orv::json {

// Reads text as Parse reads it (invalid UTF-8 and lone surrogate escapes as U+FFFD, the value
// the whole text) but hands each event to handler instead of building a value. The handler
// bounds the depth it accepts. False when the text is not one JSON value or the handler
// stopped the reading.
bool ReadEvents(std::string_view text, nlohmann::json_sax<Json>& handler);

// The most values (each scalar, array and object counts one) a client's document may hold: the
// bytes of a body bound its size, not what it builds (a megabyte of "[]," is 300,000 arrays).
inline constexpr size_t kMaxClientValues = 500'000;

// False when the text is a JSON document of more than limit values, counted from its events as
// ReadEvents reads it; nothing is built. A text that is not JSON is left to whoever parses it:
// true, unless what was read before the fault is already over the limit.
bool ValuesWithin(std::string_view text, size_t limit);

}  // namespace orv::json
