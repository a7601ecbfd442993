#pragma once
// The model gateway's place in a run's model choice. The gateway module installs its step;
// a runtime that chooses a provider for a run asks it after the remote platform and before the
// locally stored providers.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "modules/agent/model/provider.h"
#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace orv::agent::kit {

// A provider that a source outside the stored providers offers for one run.
struct ClaimedProvider {
  model::Provider provider;
  std::string model;
};
// nullopt: the source does not serve this run. A value: it does, and its provider or its error
// is the outcome of the choice.
using Claim = std::optional<Result<ClaimedProvider>>;

// The gateway's step of the choice (session user and chosen model in; the gateway's provider
// and model out).
using GatewayStep = std::function<Claim(const ContextPtr& ctx, const model::Session& session, const std::string& model)>;

// Where the gateway module installs its step (a service of the module context). Empty until
// then, and an empty step never applies.
class ModelGatewaySlot {
 public:
  void Install(GatewayStep step);
  GatewayStep Step() const;

 private:
  mutable std::mutex mu_;
  GatewayStep step_;
};

}  // namespace orv::agent::kit
