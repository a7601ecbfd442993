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

using contract::Payload;
using contract::PayloadDoc;

Json Ref(const std::string& component) { return {{"$ref", "#/components/schemas/" + component}}; }

// A JSON value whose shape the server does not decide, marked so that readers (and the
// document's own check) tell it from a forgotten declaration.
Json FreeForm(const std::string& note) {
  Json s = {{"x-free-form", true}};
  if (!note.empty()) s["description"] = note;
  return s;
}

// The content of a body or answer by what the route declared; null when there is none.
Json Content(const PayloadDoc& doc) {
  switch (doc.kind) {
    case Payload::kSchema: return {{"application/json", {{"schema", doc.schema}}}};
    case Payload::kFreeForm: return {{"application/json", {{"schema", FreeForm(doc.note)}}}};
    case Payload::kEvents: return {{"text/event-stream", {{"schema", doc.schema}}}};
    case Payload::kOther: {
      Json schema = doc.media_type.starts_with("multipart/") ? Json{{"type", "object"}}
                                                              : Json{{"type", "string"}};
      if (!doc.note.empty()) schema["description"] = doc.note;
      return {{doc.media_type, {{"schema", std::move(schema)}}}};
    }
    case Payload::kNone: return nullptr;
    case Payload::kUndeclared: break;
  }
  return {{"application/json", {{"schema", Ref("Object")}}}};
}

Json Operation(const RouteInfo& route) {
  Json op = Json::object();
  op["tags"] = Json::array({route.tag});
  op["summary"] = route.method + " " + route.pattern;
  op["operationId"] = str::ToLower(route.method) + route.pattern;
  Json params = Json::array();
  for (const auto& name : PathParameters(route.pattern))
    params.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
  for (const auto& q : route.query) {
    Json p = {{"name", q.name}, {"in", "query"}, {"required", q.required}, {"schema", {{"type", q.type}}}};
    if (!q.description.empty()) p["description"] = q.description;
    params.push_back(std::move(p));
  }
  if (!params.empty()) op["parameters"] = params;
  bool may_take = route.method == "POST" || route.method == "PUT" || route.method == "PATCH";
  if (may_take || route.request.kind != Payload::kUndeclared) {
    if (Json body = Content(route.request); !body.is_null()) op["requestBody"] = {{"required", true}, {"content", body}};
  }
  Json ok = {{"description", route.answer.kind == Payload::kEvents ? "Server-sent events" : "OK"}};
  if (Json content = Content(route.answer); !content.is_null()) ok["content"] = std::move(content);
  op["responses"] = {
      {std::to_string(route.answer.status), std::move(ok)},
      {"default", {{"description", "Error"}, {"content", {{"application/json", {{"schema", Ref("ErrorBody")}}}}}}}};
  if (contract::NeedsToken(route.access)) op["security"] = Json::array({{{"HTTPBearer", Json::array()}}});
  return op;
}

}  // namespace

std::string BuildOpenAPIDocument(const std::vector<RouteInfo>& routes, const record::Components& schemas) {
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
