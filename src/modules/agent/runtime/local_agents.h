#pragma once
// The process-wide runtime registry: every caller (session streaming, scheduled tasks, channel
// turns) finds a session's runtime here by name. It also holds the local-agent mode switch and
// the detection cache of installed external agents that the runtime list shows.
//
// Lock order: the registry lock is taken before the cache lock, never the other way round.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/agent/runtime/acp/profiles/profiles.h"
#include "modules/agent/kit/contract.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace orv::agent::runtime {

inline constexpr std::string_view kBuiltinName = "zede";

class Registry {
 public:
  explicit Registry(std::map<std::string, std::shared_ptr<contract::Runtime>> runtimes)
      : runtimes_(std::move(runtimes)) {}

  // The runtime of a session: an empty name means "zede"; a name without a runtime gets the
  // unavailable runtime, which reports itself through events and never fails a lookup.
  std::shared_ptr<contract::Runtime> Get(const std::string& name) const;
  // The runtime list: "zede" first, then (in local-agent mode) one item per agent profile,
  // with what the detection cache knows of it.
  std::vector<Json> List() const;

 private:
  std::map<std::string, std::shared_ptr<contract::Runtime>> runtimes_;
};

// The registry, built on first use over `db`; later calls' handles are ignored until a mode
// change drops it.
std::shared_ptr<Registry> NewRegistry(const db::DB& db);

// Switches local-agent mode. A change drops the registry so that the next NewRegistry builds
// a new one; switching on starts the detection warm-up (6 seconds later), switching off
// empties the detection cache.
void ConfigureLocalAgents(bool enabled);
bool LocalAgentsAvailable();

// Starts a detection of the installed agents and returns the immediate items: commands looked
// up on the search path, the found ones marked "checking" while their full check runs in the
// background. While one runs, the cached items are returned and nothing starts. Empty when
// local-agent mode is off.
std::vector<Json> StartLocalAgentDetection();

// Makes the built-in runtime over the database. Until one is set, "zede" answers as an
// unavailable runtime (it still heads the runtime list). Drops the current registry, so the
// next NewRegistry uses it.
using BuiltinRuntimeFactory = std::function<std::shared_ptr<contract::Runtime>(db::DB)>;
void SetBuiltinRuntimeFactory(BuiltinRuntimeFactory factory);
// Makes the runtime of one external agent; until one is set, profile names resolve to the
// unavailable runtime. Drops the current registry, like the built-in factory.
using ExternalRuntimeFactory = std::function<std::shared_ptr<contract::Runtime>(db::DB, const acp::Profile&)>;
void SetExternalRuntimeFactory(ExternalRuntimeFactory factory);

// Whether switching local-agent mode on schedules the detection warm-up (on by default).
void SetLocalAgentWarmup(bool enabled);
// Drops the warm-ups that have not started their detection yet (the server stopping).
void CancelLocalAgentWarmup();

// Tests: ends the background detection tasks (waiting for them) and starts over with the mode
// off, no registry, an empty cache and the warm-up on; the factories are kept.
void ResetForTests();

// The runtime that answers for a name without a runtime.
std::shared_ptr<contract::Runtime> UnavailableRuntime(std::string name);

}  // namespace orv::agent::runtime
