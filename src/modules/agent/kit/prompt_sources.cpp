#include "modules/agent/kit/prompt_sources.h"

namespace orv::agent::kit {

void PromptSourceSlot::Update(const std::function<void(PromptSources&)>& change) {
  std::lock_guard lock(mu_);
  change(sources_);
}

PromptSources PromptSourceSlot::Get() const {
  std::lock_guard lock(mu_);
  return sources_;
}

}  // namespace orv::agent::kit
