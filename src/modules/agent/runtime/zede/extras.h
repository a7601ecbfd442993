#pragma once
// The provider-specific keys of a chat-completions request: the output limit and the
// reasoning ("thinking") switches, in the form each provider understands. Pure functions over
// the request body, the run record and the compiled-in catalogue.
//
// A model turn builds {"model", "messages", "stream", "tools", "tool_choice", "stream_options"},
// then calls ApplyOutputLimit and ApplyRequestExtras; the compaction's summary request calls
// ApplyRequestExtras alone.
#include <cstdint>
#include <string_view>

#include "modules/agent/runtime/zede/model_choice.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::zede {

// The thinking settings of the run's model, later layers replacing single keys: the
// catalogue's defaults, the "extra" object of the provider's first model record with this
// model id, then the session config's own thinking keys (a null there replaces too).
Json ThinkingSettings(const RunRecord& run);

// Adds the reasoning keys the run's provider understands (by its catalogue id). Nothing when
// the settings hold no boolean "thinking_enabled".
void ApplyRequestExtras(Json& body, const RunRecord& run);

// "max_completion_tokens" for the "openai" catalogue id, "max_tokens" for any other.
std::string_view OutputLimitKey(std::string_view catalog_id);
// The output limit the catalogue allows for the run's model when the messages take their
// estimated tokens; 0 when the catalogue gives the model no limit.
int64_t OutputBudget(const Json& messages, const RunRecord& run);
// Sets the output limit the catalogue allows for the run's model when the body's "messages"
// take their estimated tokens; nothing when the catalogue gives the model no limit. Returns the
// limit set (0: none).
int64_t ApplyOutputLimit(Json& body, const RunRecord& run);

// A JSON value as a number: any JSON number gives its value, anything else (text "12" too) 0.
double NumberValue(const Json& value);

}  // namespace orv::agent::zede
