/*
 * Guards the gateway's step with a mutex and returns copies, so a step can run unlocked.
 */
#include "modules/agent/kit/model_gateway.h"

namespace orv::agent::kit {

void ModelGatewaySlot::Install(GatewayStep step) {
  std::lock_guard lock(mu_);
  step_ = std::move(step);
}

GatewayStep ModelGatewaySlot::Step() const {
  std::lock_guard lock(mu_);
  return step_;
}

}  // namespace orv::agent::kit
