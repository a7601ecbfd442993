#pragma once
// The external coding agents the system can drive over ACP. The first nine fields are fixed
// per profile; the rest are filled only by detection.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace orv::agent::acp {

struct Profile {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Logo;
  std::string InstallGuide;
  std::string Homepage;
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // name=value entries added to the agent's environment

  std::string ResolvedCommand;
  bool Available = false;
  std::string Version;
  std::optional<Json> ProtocolVersion;
  std::optional<Json> AgentInfo;
  std::optional<Json> AgentCapabilities;
  std::string Error;

  // Env is never serialised.
  Json ToJson() const;
};

// A fresh copy of the built-in table, in its fixed order.
std::vector<Profile> Profiles();

std::optional<Profile> FindProfile(std::string_view id);

}  // namespace orv::agent::acp
