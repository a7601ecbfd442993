#pragma once
// Readers of loosely typed JSON values: request bodies and stored channel configs.
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace orv::agent::channel {

// Missing or null: ""; text: trimmed; anything else: its printed form, trimmed (12345, true).
std::string StringValue(const Json* value);
std::string StringValue(const Json& object, std::string_view key);

// True for the boolean true or a text that is "true" in any letter case once trimmed.
bool BoolValue(const Json* value);
bool BoolValue(const Json& object, std::string_view key);

}  // namespace orv::agent::channel
