#pragma once
// The Feishu tools an agent can be offered: five meta tools that browse, document and call the
// open-platform API, five document helpers and the authorisation prompt, five messaging tools,
// and the catalogue proper, one tool per open-platform endpoint, decoded from lark_catalog.json
// (compiled in). The catalogue is decoded once per process; every list handed out is the
// caller's own copy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace orv::agent::feishuapi {

struct ToolDefinition {
  std::string name;
  // "openapi" (meta tools), "docx" or "auth" (helpers), "im" (messaging), or a catalogue module.
  std::string module;
  std::string description;
  std::string method;  // upper case; empty for a tool that is not one endpoint
  std::string path;    // "/open-apis/..." with ":name" placeholders; empty likewise
  std::vector<std::string> token_types;  // "tenant" and/or "user"; empty allows both
  Json input_schema = Json::object();
};

// The meta tools, then the helpers, then the catalogue's tools (180 with the embedded
// catalogue, 63 with the fallback rows). The messaging tools are not among them.
std::vector<ToolDefinition> AllTools();
// The meta tools followed by the helpers (11).
std::vector<ToolDefinition> RuntimeTools();
// The messaging tools followed by RuntimeTools (16): the Feishu tools a session is offered.
std::vector<ToolDefinition> FeishuRuntimeTools();
// The first tool of AllTools with exactly that name.
std::optional<ToolDefinition> FindTool(std::string_view name);

// The catalogue's tools, deduplicated, with their token types normalised.
const std::vector<ToolDefinition>& CatalogItems();
// The same read from a given catalogue text: its tools, or the 52 fallback rows when it is
// empty, not a JSON array, or yields no named entry.
std::vector<ToolDefinition> LoadCatalog(std::string_view text);

// The schema of the fallback rows and of a catalogue entry that brings none.
Json GenericCallSchema();
// Gives the schema "properties" (made when missing), mirrors "data" and "body" into each
// other when one is missing, and sets the identity switches; "required" is left as it is.
Json NormalizeSchema(Json schema);
// Paths under base, bitable, docx and sheets take both kinds of token whatever was declared.
std::vector<std::string> NormalizeTokenTypes(std::string_view path, std::vector<std::string> declared);

// The twelve catalogue modules: display name and aliases ("" and none for another module).
struct ModuleInfo {
  std::string_view key;
  std::string_view name;
  std::vector<std::string_view> aliases;
};
const std::vector<ModuleInfo>& Modules();
const ModuleInfo* FindModule(std::string_view key);

// The embedded catalogue text.
std::string_view EmbeddedCatalogText();

}  // namespace orv::agent::feishuapi
