#pragma once
// Context compaction: when the estimated prompt of a session passes its threshold (or the user
// asks with "/compact"), the older messages are replaced, for the model only, by a summary kept
// in the session's runtime_state with the id of the last message it covers. Stored messages
// are never changed. The summary comes from the run's own model in one plain request, or from
// a deterministic digest when that is switched off or fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/model/session.h"
#include "modules/agent/kit/contract.h"
#include "modules/agent/runtime/zede/model_choice.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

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
// The same read from the store: only the rows after the boundary are read, so a turn costs what
// its model request holds, not what the session ever stored.
Result<std::vector<model::Message>> LoadMessagesForModel(db::Database& db, const model::Session& session);
// The stored summary; empty when there is none.
std::string CompactSummary(const model::Session& session);
// The configured tail: compact_preserve_messages when at least 1, else 12 (before the floor of 2).
int64_t CompactPreserveMessages(const model::Session& session);

// The "compact" object of the session's runtime_state; {} when absent or not an object.
Json CompactState(const model::Session& session);

// The steps of a compaction, each usable on its own.

// auto_compact_threshold_tokens of the session when above 0, else the catalogue's threshold of
// the model.
int64_t AutoCompactThreshold(std::string_view catalog_id, std::string_view model, const model::Session& session);

// The reasoning and tool blocks of a message's content as text, one line per block object:
// "[thinking] ...", "[tool_use <name>] <input JSON>", "[tool_result <name>] ...".
std::string BlocksText(std::string_view content_json);

// The prompt estimate: system prompt + summary + every message's history text + the block text
// of every assistant message.
int64_t EstimatePromptTokensWithSummary(std::string_view system_prompt, std::string_view summary,
                                        std::span<const model::Message> messages);
// The same with the summary stored in the session.
int64_t EstimatePromptTokens(std::string_view system_prompt, std::span<const model::Message> messages,
                             const model::Session& session);

// Tokens the summary request may spend on its input: 80% of the model's context when the
// catalogue knows it, else 8/9 of the compaction threshold.
int64_t CompactInputTokenBudget(std::string_view catalog_id, std::string_view model);

// The newest messages whose rows fit the input budget (the newest one always does); all of
// them when the budget is 0 or less.
std::span<const model::Message> LatestCompactRows(std::string_view previous_summary,
                                                  std::span<const model::Message> messages, int64_t budget);

// The conversation text the summary request asks the model to compress, headed by the previous
// summary when there is one. Rows without text are left out.
std::string CompactTranscript(std::string_view previous_summary, std::span<const model::Message> rows);

// The summary made without a model: the previous summary, then one line per message with
// text (the last 60 lines), at most 12,000 bytes.
std::string DeterministicSummary(std::string_view previous_summary, std::span<const model::Message> messages);

struct CompactSummaryResult {
  std::string summary;
  std::string source;  // "llm", "local" or "existing"
};
// The new summary of the previous one and the messages to compact: from the run's model, or
// deterministic when the session switched that off. Fails when the model request fails.
Result<CompactSummaryResult> SummarizeForCompact(const ContextPtr& ctx, const RunRecord& run,
                                                 std::string_view previous_summary,
                                                 std::span<const model::Message> messages,
                                                 const CompactionDeps& deps);

}  // namespace orv::agent::zede
