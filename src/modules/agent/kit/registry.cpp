/*
 * Makes the whole set of runtimes on the first Get that needs it and answers later lookups by name
 * from that map. The two setters and a real change of mode reset the map under mu_, so the next
 * Get runs the makers again, while a caller that already has a runtime keeps it through its shared
 * pointer. The closing calls reach only the runtimes in the map at that moment and never make one.
 */
#include "modules/agent/kit/registry.h"

#include <vector>

namespace orv::agent::kit {

std::shared_ptr<contract::Runtime> RuntimeRegistry::Get(const std::string& name) {
  std::string key = name.empty() ? std::string(kBuiltinName) : name;
  {
    std::lock_guard lock(mu_);
    const Runtimes& runtimes = MadeLocked();
    if (auto it = runtimes.find(key); it != runtimes.end()) return it->second;
  }
  return UnavailableRuntime(std::move(key));
}

// Needs mu_ held. The makers run under it too, so a maker must not call back into this registry:
// std::mutex is not recursive.
const RuntimeRegistry::Runtimes& RuntimeRegistry::MadeLocked() {
  if (runtimes_) return *runtimes_;
  // Filled before runtimes_ is set, so a maker that throws leaves no half-made map and the next
  // Get tries again.
  std::vector<std::shared_ptr<contract::Runtime>> made;
  if (builtin_) made.push_back(builtin_());
  if (local_agents_ && external_)
    for (const auto& p : acp::Profiles()) made.push_back(external_(p));
  runtimes_ = std::make_unique<Runtimes>();
  for (auto& r : made)
    if (r) (*runtimes_)[r->Name()] = r;  // a later runtime of the same name replaces an earlier one
  return *runtimes_;
}

void RuntimeRegistry::SetBuiltinFactory(BuiltinFactory factory) {
  std::lock_guard lock(mu_);
  builtin_ = std::move(factory);
  runtimes_.reset();
}

void RuntimeRegistry::SetExternalFactory(ExternalFactory factory) {
  std::lock_guard lock(mu_);
  external_ = std::move(factory);
  runtimes_.reset();
}

bool RuntimeRegistry::SetLocalAgents(bool enabled) {
  std::lock_guard lock(mu_);
  if (enabled == local_agents_) return false;
  local_agents_ = enabled;
  runtimes_.reset();
  return true;
}

bool RuntimeRegistry::LocalAgents() const {
  std::lock_guard lock(mu_);
  return local_agents_;
}

template <class Part>
std::vector<std::shared_ptr<Part>> RuntimeRegistry::MadeOffering() {
  std::vector<std::shared_ptr<Part>> out;
  std::lock_guard lock(mu_);
  if (!runtimes_) return out;  // nothing made, nothing started
  for (const auto& [name, runtime] : *runtimes_)
    if (auto part = std::dynamic_pointer_cast<Part>(runtime)) out.push_back(std::move(part));
  return out;
}

void RuntimeRegistry::CloseAgent(const std::string& session_id) {
  // MadeOffering has let go of mu_ by now, so a slow close does not hold up Get.
  for (const auto& agents : MadeOffering<contract::AgentProcesses>()) agents->CloseSession(session_id);
}

void RuntimeRegistry::CloseSession(const std::string& session_id) {
  CloseAgent(session_id);
  for (const auto& turns : MadeOffering<contract::RecentTurns>()) turns->ForgetSession(session_id);
}

void RuntimeRegistry::CloseAgents() {
  for (const auto& agents : MadeOffering<contract::AgentProcesses>()) agents->CloseAll();
}

}  // namespace orv::agent::kit
