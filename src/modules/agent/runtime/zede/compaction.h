#pragma once
// Context compaction: when the estimated prompt of a session passes its threshold (or the user
// asks with "/compact"), the older messages are replaced, for the model only, by a summary kept
// in the session's runtime_state with the id of the last message it covers. Stored messages
// are never changed. The summary comes from the run's own model in one plain request, or from
// a deterministic digest when that is switched off or fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "modules/agent/model/session.h"
#include "modules/agent/runtime/contract/contract.h"
#include "modules/agent/runtime/zede/model_choice.h"
#include "platform/core/context.h"
#include "platform/db/db.h"

namespace orv::agent::zede {

struct CompactResult {
  bool compacted = false;
  int64_t compacted_count = 0;
  int64_t preserved_tail = 0;
  int64_t tokens_before = 0;
  int64_t tokens_after = 0;
};

struct CompactionDeps {
  db::DB db;
  // The system prompt the session's run would send (part of the estimate).
  std::function<std::string(const model::Session&)> system_prompt;
  // Limit of the summary request.
  std::chrono::milliseconds summary_timeout{180'000};
};

// Compacts the session of the run when its estimate is above the threshold, or (forced) when
// it has more messages than the tail it keeps. Never fails; whenever it saved state it reads
// the session again into run.session.
CompactResult CompactContext(const ContextPtr& ctx, const contract::EmitFunc& emit, RunRecord& run, bool force,
                             const CompactionDeps& deps);
// The automatic check at the start of every run.
void CompactIfNeeded(const ContextPtr& ctx, const contract::EmitFunc& emit, RunRecord& run,
                     const CompactionDeps& deps);

// The messages after the stored boundary (all of them when there is none or it matches none).
std::vector<model::Message> MessagesForModel(std::vector<model::Message> messages, const model::Session& session);
// The stored summary; empty when there is none.
std::string CompactSummary(const model::Session& session);
// The configured tail: compact_preserve_messages when at least 1, else 12 (before the floor of 2).
int64_t CompactPreserveMessages(const model::Session& session);

}  // namespace orv::agent::zede
