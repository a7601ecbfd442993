#pragma once
// Local-agent mode and the detection of the installed external agents that the runtime list
// shows. Each server keeps its own (LocalAgentDetection, a service of the module context);
// the runtimes themselves are found through the kit's runtime registry.
//
// Lock order: the mode lock is taken before the cache lock, never the other way round.
#include <memory>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/kit/registry.h"
#include "platform/json/json.h"

namespace orv::agent::runtime {

using kit::kBuiltinName;

// The detection cache and its background tasks; ending it ends them and waits for them.
class LocalAgentDetection {
 public:
  struct State;

  LocalAgentDetection();
  ~LocalAgentDetection();
  LocalAgentDetection(const LocalAgentDetection&) = delete;
  LocalAgentDetection& operator=(const LocalAgentDetection&) = delete;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Switches local-agent mode of the server: the registry's mode (a change makes the runtimes
// anew on their next lookup); switching on starts the detection warm-up (6 seconds later),
// switching off empties the detection cache.
void ConfigureLocalAgents(const ::orv::contract::ModuleContext& ctx, bool enabled);
bool LocalAgentsAvailable(const ::orv::contract::ModuleContext& ctx);

// The runtime list: "zede" first, then (in local-agent mode) one item per agent profile, with
// what the detection cache knows of it.
std::vector<Json> RuntimeList(const ::orv::contract::ModuleContext& ctx);

// Starts a detection of the installed agents and returns the immediate items: commands looked
// up on the search path, the found ones marked "checking" while their full check runs in the
// background. While one runs, the cached items are returned and nothing starts. Empty when
// local-agent mode is off.
std::vector<Json> StartLocalAgentDetection(const ::orv::contract::ModuleContext& ctx);

// Whether switching local-agent mode on schedules the detection warm-up (on by default).
void SetLocalAgentWarmup(const ::orv::contract::ModuleContext& ctx, bool enabled);
// Drops the warm-ups that have not started their detection yet (the server stopping).
void CancelLocalAgentWarmup(const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::runtime
