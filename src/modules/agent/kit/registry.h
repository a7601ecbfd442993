#pragma once
// The runtimes of one server (a service of the module context): every caller (session
// streaming, scheduled tasks, channel turns) finds a session's runtime here by name. The agent
// mount installs the makers of the runtimes; they are made on first use and made anew after a
// change of the makers or of local-agent mode.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/kit/contract.h"
#include "modules/agent/profiles/profiles.h"

namespace orv::agent::kit {

inline constexpr std::string_view kBuiltinName = "zede";

class RuntimeRegistry {
 public:
  using BuiltinFactory = std::function<std::shared_ptr<contract::Runtime>()>;
  using ExternalFactory = std::function<std::shared_ptr<contract::Runtime>(const acp::Profile& profile)>;

  // The runtime of a session: an empty name means "zede"; a name without a runtime gets the
  // unavailable runtime, which reports itself through events and never fails a lookup.
  std::shared_ptr<contract::Runtime> Get(const std::string& name);

  // The maker of the built-in runtime. Until one is set, "zede" answers as an unavailable
  // runtime. Drops the runtimes made so far.
  void SetBuiltinFactory(BuiltinFactory factory);
  // The maker of one external agent's runtime, asked for every agent profile while local-agent
  // mode is on; until one is set, profile names resolve to the unavailable runtime. Drops the
  // runtimes made so far.
  void SetExternalFactory(ExternalFactory factory);

  // Switches local-agent mode; true when it changed, which drops the runtimes made so far.
  bool SetLocalAgents(bool enabled);
  bool LocalAgents() const;

  // Ends the agent process of a session in every runtime made so far that keeps one, and drops
  // the latest turn every runtime keeps of it (the session is deleted).
  void CloseSession(const std::string& session_id);
  // Ends the agent process of a session in every runtime made so far that keeps one; the next
  // turn starts it again (the session's owner was disabled).
  void CloseAgent(const std::string& session_id);
  // Ends every agent process of the runtimes made so far (the server's stop).
  void CloseAgents();

 private:
  using Runtimes = std::map<std::string, std::shared_ptr<contract::Runtime>, std::less<>>;
  const Runtimes& MadeLocked();
  // The runtimes made so far that offer Part.
  template <class Part>
  std::vector<std::shared_ptr<Part>> MadeOffering();

  mutable std::mutex mu_;
  bool local_agents_ = false;
  BuiltinFactory builtin_;
  ExternalFactory external_;
  std::unique_ptr<Runtimes> runtimes_;  // made on first use
};

// The runtime that answers for a name without a runtime.
std::shared_ptr<contract::Runtime> UnavailableRuntime(std::string name);

}  // namespace orv::agent::kit
