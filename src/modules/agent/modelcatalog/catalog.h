#pragma once
// The model catalogue compiled into the program (catalog.json): the providers and models the
// system knows out of the box, with each model's limits and reasoning controls. Loaded once per
// process on first use; read-only afterwards, so any thread may ask at any time. Nothing here
// fails: a provider or model that is not found is a normal answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_fwd.h"

namespace orv::agent::modelcatalog {

// The compaction threshold of a model the catalogue does not know.
inline constexpr int64_t kDefaultCompactThreshold = 270000;

struct ReasoningOption {
  std::string type;                 // "toggle", "effort" or "budget_tokens"
  std::vector<std::string> values;  // effort words, in order ("effort" only)
  int64_t min = 0;                  // budget bounds ("budget_tokens" only; 0: not given)
  int64_t max = 0;

  bool operator==(const ReasoningOption&) const = default;
};

struct Modalities {
  std::vector<std::string> input;
  std::vector<std::string> output;

  bool operator==(const Modalities&) const = default;
};

struct Model {
  std::string id;  // as sent to the API; may hold capitals and "/"
  std::string name;
  std::string family;
  bool reasoning = false;
  std::vector<ReasoningOption> reasoning_options;
  std::optional<std::string> default_reasoning_effort;
  std::optional<int64_t> default_reasoning_budget_tokens;
  bool tool_call = false;
  bool structured_output = false;
  bool attachment = false;
  std::optional<std::string> interleaved_field;  // {"field": ...} when present
  Modalities modalities;
  int64_t context_tokens = 0;
  int64_t max_output_tokens = 0;
  int64_t auto_compact_threshold_tokens = 0;
  std::string release_date;
  std::string last_updated;

  bool operator==(const Model&) const = default;
};

struct Provider {
  std::string id;  // lower case, e.g. "deepseek"
  std::string name;
  std::string api;       // base URL of the provider's OpenAI-compatible API
  std::string protocol;  // "openai-compatible", or "openai"
  std::vector<std::string> env;
  std::string default_model;
  std::vector<Model> models;
};

struct Catalog {
  int64_t schema_version = 1;
  std::string source;
  std::string source_sha256;
  std::string generated_at;
  std::vector<Provider> providers;
};

// The whole document, as loaded (an empty catalogue when the embedded file does not decode).
const Catalog& Get();

// The catalogue of a document: an empty catalogue (schema version 1, no providers) when the
// text is not JSON or a member has the wrong type. Get() decodes the compiled-in file with it.
Catalog Decode(std::string_view text);

// The providers in file order.
std::vector<Provider> Providers();
// The provider whose id equals id, ignoring case and surrounding blanks.
std::optional<Provider> ProviderByID(std::string_view id);

// A model by provider id (may be empty) and model id: the provider's own entry, else the bare
// id (first provider in file order), else an id that ends in "/" + a known model id.
std::optional<Model> FindModel(std::string_view provider, std::string_view model);

// The output-token budget of one request when `used` tokens of the context are taken:
// 0 when unknown, at least 1 when known.
int64_t EffectiveMaxOutput(std::string_view provider, std::string_view model, int64_t used);

// The model's default thinking settings: "thinking_enabled", and "thinking_effort" and
// "reasoning_effort", "thinking_budget_tokens" where the model has defaults. An empty object
// for a model not found or not a reasoning model.
Json ThinkingDefaults(std::string_view provider, std::string_view model);

// The model's compaction threshold, or kDefaultCompactThreshold.
int64_t CompactThreshold(std::string_view provider, std::string_view model);

// The capability map served to the front end: default_auto_compact_threshold_tokens and
// "models" keyed by "provider/model" and by the bare model id (first provider wins).
Json CapabilitiesResponse();

}  // namespace orv::agent::modelcatalog
