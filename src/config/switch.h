#pragma once
// The switches of the settings file, read as a user writes them.
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace orv::config {

// A switch's value: on, true, yes, 1 (and t) or off, false, no, 0 (and f), in any case and
// trimmed; none for anything else. GetBool reads values this way.
std::optional<bool> ParseSwitch(std::string_view value);

// A further value of [sys] read as a switch; def when it is absent, empty or none. The switches
// the start knows (reload, log_debug, lan_mdns, local_agent_warmup) are checked when the file
// is read: one that is no switch stops the start.
bool Switch(const SysSettings& sys, const std::string& key, bool def);

}  // namespace orv::config
