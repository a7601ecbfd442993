#include "app/openapi.h"

#include <map>

#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::app {

namespace {

using contract::RouteInfo;

constexpr const char* kDocsTag = "帮助文档";
constexpr const char* kLanTag = "局域网协作";

std::vector<std::string> PathParameters(const std::string& pattern) {
  std::vector<std::string> names;
  for (size_t i = 0; (i = pattern.find('{', i)) != std::string::npos;) {
    size_t end = pattern.find('}', i);
    if (end == std::string::npos) break;
    names.push_back(pattern.substr(i + 1, end - i - 1));
    i = end;
  }
  return names;
}

// The schema of a route's request body or answer: the described record's schema under
// components, or an open object for a route whose records are not described.
Json BodySchema(const std::string& record) {
  return {{"$ref", "#/components/schemas/" + (record.empty() ? std::string("Object") : record)}};
}

Json Operation(const RouteInfo& route) {
  Json op = Json::object();
  op["tags"] = Json::array({route.tag});
  op["summary"] = route.method + " " + route.pattern;
  op["operationId"] = str::ToLower(route.method) + route.pattern;
  Json params = Json::array();
  for (const auto& name : PathParameters(route.pattern))
    params.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
  if (!params.empty()) op["parameters"] = params;
  if (route.method == "POST" || route.method == "PUT" || route.method == "PATCH")
    op["requestBody"] = {{"content", {{"application/json", {{"schema", BodySchema(route.request_record)}}}}}};
  op["responses"] = {
      {"200", {{"description", "OK"}, {"content", {{"application/json", {{"schema", BodySchema(route.answer_record)}}}}}}},
      {"default", {{"description", "Error"}, {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/ErrorBody"}}}}}}}}}};
  if (contract::NeedsToken(route.access)) op["security"] = Json::array({{{"HTTPBearer", Json::array()}}});
  return op;
}

}  // namespace

std::string BuildOpenAPIDocument(const std::vector<RouteInfo>& routes, const std::map<std::string, Json>& schemas) {
  std::map<std::string, std::map<std::string, RouteInfo>> by_path;
  for (const auto& r : routes) {
    if (r.pattern.find('*') != std::string::npos || r.method.empty() || r.method == "*") continue;
    by_path[r.pattern][str::ToLower(r.method)] = r;
  }
  Json paths = Json::object();
  for (const auto& [path, methods] : by_path) {
    Json item = Json::object();
    for (const auto& [method, route] : methods) item[method] = Operation(route);
    paths[path] = item;
  }
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Vantrel API"}, {"version", "1.0.0"}};
  doc["tags"] = Json::array({{{"name", kLanTag}, {"description", "局域网内桌面之间的发现、信任、会话与文件传输"}},
                             {{"name", kDocsTag}, {"description", "帮助文档的目录、内容、搜索与资源"}}});
  doc["paths"] = paths;
  Json components = {
      {"ErrorBody", {{"type", "object"}, {"properties", {{"detail", {{"type", "string"}}}}}, {"required", {"detail"}}}},
      {"Object", {{"type", "object"}}}};
  for (const auto& [name, schema] : schemas) components[name] = schema;
  doc["components"] = {{"schemas", std::move(components)},
                       {"securitySchemes", {{"HTTPBearer", {{"type", "http"}, {"scheme", "bearer"}}}}}};
  return json::DumpIndent(doc);
}

}  // namespace orv::app
