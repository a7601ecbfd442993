#pragma once
// Finding one's way through the catalogue before a call: the modules, one module's tools page
// by page, a keyword search with synonyms and module aliases, and one tool's whole definition.
// Each answers a JSON object for the model; none fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/feishuapi/catalog.h"
#include "platform/json/json.h"

namespace orv::agent::feishuapi {

// {"total", "count", "modules": [{"module", "name", "aliases", "api_count"}]}: the modules whose
// key, name or aliases contain the trimmed, lower-cased filter (all when empty), by key.
Json ListModules(std::string_view filter);
// {"module", "page", "page_size", "total", "items"}: one page of the module's tools (exact
// module key) whose text contains the filter. A page below 1 is 1; a size outside 1..100 is 20.
Json ListModuleAPIs(std::string_view module, int64_t page, int64_t page_size, std::string_view filter);
// {"keyword", "terms", "total", "count", "items"}: the tools holding any term of the keyword,
// most terms first, then by module and name; at most limit (outside 1..100: 20) items.
Json SearchAPIs(std::string_view keyword, std::string_view module, int64_t limit);
// The tool's summary with its "input_schema"; nullopt for a name no tool bears exactly.
std::optional<Json> Documentation(std::string_view name);

// The words a keyword is searched by: its fields, their synonyms, and the modules they name.
std::vector<std::string> SearchTerms(std::string_view keyword);

// {"name", "module", "description", "method", "path", "token_types" (null when none)}.
Json SummarizeTool(const ToolDefinition& tool);

}  // namespace orv::agent::feishuapi
