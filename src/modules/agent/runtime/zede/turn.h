#pragma once
// One streamed model turn against an OpenAI-compatible chat-completions endpoint: the request
// is built from inputs the caller has resolved, every fragment of reasoning, answer text and
// tool call goes to the sink as soon as its line is read, and the turn returns what it
// accumulated.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/kit/contract.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::zede {

// One tool-call fragment as a chunk carries it.
struct ToolCallDelta {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

// One call accumulated over the fragments of its index.
struct ToolCall {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;  // the raw JSON text the model streamed
};

// What one chunk ("data:" payload) adds.
struct OpenAIDelta {
  std::string content;
  std::string reasoning;
  std::vector<ToolCallDelta> tool_calls;
};

// Reads the first choice's "delta" of a chunk. A chunk that is not JSON, has a key of the
// wrong type, or has no choices gives an empty delta.
OpenAIDelta ParseOpenAIDelta(std::string_view chunk);

// The inputs of one turn, resolved by the caller.
struct TurnRequest {
  std::string session_id;  // for the timing lines
  std::string catalog_id;  // the provider's catalogue id: picks the token-limit key and stream quirks
  std::string base_url;
  std::string api_key;     // empty: no Authorization header
  std::string model;
  Json messages = Json::array();
  Json tools = Json::array();  // ToolRegistry::ToolSchemas; sent also when empty
  // The output budget (EffectiveMaxOutput of the catalogue id, the model and the token
  // estimate of the messages' JSON text); 0 sends no limit key.
  int64_t output_budget = 0;
  // Keys merged into the body last (the reasoning settings of the provider), replacing any
  // key of the same name.
  Json extras = Json::object();
};

struct TurnOptions {
  // The provider may stay silent this long, before the headers or between two pieces of the
  // stream; a long answer that keeps streaming is never cut.
  std::chrono::milliseconds idle_timeout{120'000};
  std::chrono::milliseconds connect_timeout{10'000};
};

struct TurnResult {
  std::string text;
  std::string reasoning;
  std::vector<ToolCall> tool_calls;  // by index; empty when the turn failed
  std::string finish_reason;         // the last one the provider sent
  Json usage;                        // the provider's usage object, null when it sent none
  std::optional<Error> error;        // the turn failed; text and reasoning hold what came before

  bool ok() const { return !error.has_value(); }
};

// Runs one turn. Emits "thinking_start", "thinking_delta", "message_delta",
// "tool_call_started" and "tool_call_delta" synchronously from the calling task. Cancelling ctx
// ends the request at once (the error is the context's). An error object inside the stream
// ends the turn with that error.
TurnResult ModelTurn(const ContextPtr& ctx, const contract::EmitFunc& emit, const TurnRequest& request,
                     const TurnOptions& options = {});

// The endpoint of a base URL: trailing "/" removed, "/chat/completions" added unless present.
std::string ChatCompletionsURL(std::string_view base_url);

// A duration as the timing lines print it: "0s", "850ns", "12.5µs", "230ms", "1.5s", "2m3.5s".
std::string TimingDuration(std::chrono::nanoseconds d);

}  // namespace orv::agent::zede
