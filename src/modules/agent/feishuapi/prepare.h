#pragma once
// Turns a model's tool arguments into the three parts of an open-platform request (path
// parameters, query, JSON body), mending the shapes models commonly get wrong for a few
// endpoints (the document root block, the child-block batch delete, bitable batch creates and
// table creates, docx block keys and text styles).
#include "modules/agent/feishuapi/catalog.h"
#include "platform/json/json.h"

namespace orv::agent::feishuapi {

struct CallParams {
  Json path = Json::object();
  Json query = Json::object();
  Json body;  // null when the call has no body
};

// Only "path_params", "path", "query_params", "query", "body" and "data" (and, for the
// child-block batch delete, the top-level "start_index" and "end_index") feed the parts; only
// the tool's name and path are read. Never fails.
CallParams PrepareCallParams(const Json& arguments, const ToolDefinition& tool);

// The ":name" placeholders of a path, in order (repeats kept; "{name}" ones not listed).
std::vector<std::string> CallPathParamNames(std::string_view path);

}  // namespace orv::agent::feishuapi
