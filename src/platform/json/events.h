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

}  // namespace orv::json
