/*
 * Keeps the prompt sources and the knowledge folder lookups that modules register, each behind its
 * own mutex. Readers get copies, so later registrations don't disturb a run already using them.
 */
#include "modules/agent/kit/prompt_sources.h"

#include <algorithm>

namespace orv::agent::kit {

void PromptSources::Add(PromptSource source) {
  std::lock_guard lock(mu_);
  auto same = std::find_if(sources_.begin(), sources_.end(),
                           [&](const PromptSource& s) { return s.name == source.name; });
  if (same != sources_.end()) *same = std::move(source);
  else sources_.push_back(std::move(source));
}

std::vector<PromptSource> PromptSources::Ordered() const {
  std::vector<PromptSource> out;
  {
    std::lock_guard lock(mu_);
    out = sources_;
  }
  // Stability keeps equal keys in list order: orders 200, 100, 200 come out as the second, first,
  // third source.
  std::stable_sort(out.begin(), out.end(), [](const PromptSource& a, const PromptSource& b) { return a.order < b.order; });
  return out;
}

void KnowledgeRootSlot::Set(KnowledgeRoots roots) {
  std::lock_guard lock(mu_);
  roots_ = std::move(roots);
}

KnowledgeRoots KnowledgeRootSlot::Get() const {
  std::lock_guard lock(mu_);
  return roots_;
}

}  // namespace orv::agent::kit
