#pragma once
// Reading the members of the session routes' bodies (decoded by auth::DecodeJSONBody), and the
// configuration keys that only the system writes.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_fwd.h"

namespace orv::agent::session {

// The text at key when it is a JSON string; nothing otherwise.
std::optional<std::string> BodyText(const Json& body, std::string_view key);

// A turn limit from a client: a JSON number cut toward zero; 0 and negative limits become the
// default, so a session always has at least one turn. Nothing for a value that is not a number.
std::optional<int64_t> ClientMaxTurns(const Json& body);

// Keys of a session's configuration that the system alone writes (a group's members, group and
// flow links, read cursors, LAN and external-agent bindings, IM channel bindings); a client's
// configuration change never sets them.
bool IsSystemOnlyConfigKey(std::string_view key);

// The body's "config" object moved out of the body, its system-only keys left out; {} when the
// body has no config object.
Json TakeClientConfig(Json& body);

}  // namespace orv::agent::session
