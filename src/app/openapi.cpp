#include "app/openapi.h"

#include <algorithm>
#include <map>

#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::app {

namespace {

constexpr const char* kDocsTag = "帮助文档";
constexpr const char* kLanTag = "局域网协作";

// Routes that answer without a bearer token.
bool IsOpenRoute(const std::string& method, const std::string& pattern) {
  static const std::vector<std::string> open_exact = {
      "/health", "/openapi.json", "/api/auth/login", "/api/auth/register", "/api/auth/send-code",
      "/api/auth/password-reset/send-code", "/api/auth/password-reset"};
  if (std::find(open_exact.begin(), open_exact.end(), pattern) != open_exact.end()) return true;
  (void)method;
  return str::StartsWith(pattern, "/api/docs");
}

// Tag: the module a route belongs to; the administration modules carry Chinese names, the agent
// modules "agent-<module>".
std::string TagOf(const std::string& pattern) {
  static const std::map<std::string, std::string> admin_tags = {
      {"auth", "认证"},         {"users", "用户管理"},       {"roles", "角色管理"},
      {"permissions", "权限管理"}, {"departments", "部门管理"}, {"dictionary", "字典管理"},
      {"config", "系统配置"},    {"file", "文件管理"},        {"scheduled-tasks", "定时任务"},
      {"docs", kDocsTag},        {"lan", kLanTag}};
  std::vector<std::string> segs;
  for (auto& p : str::Split(pattern, "/"))
    if (!p.empty()) segs.push_back(p);
  if (segs.size() < 2 || segs[0] != "api") return "系统";
  if (segs[1] == "agent" && segs.size() >= 3) return "agent-" + segs[2];
  auto it = admin_tags.find(segs[1]);
  return it == admin_tags.end() ? segs[1] : it->second;
}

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

Json Operation(const RouteInfo& route) {
  Json op = Json::object();
  op["tags"] = Json::array({TagOf(route.pattern)});
  op["summary"] = route.method + " " + route.pattern;
  op["operationId"] = str::ToLower(route.method) + route.pattern;
  Json params = Json::array();
  for (const auto& name : PathParameters(route.pattern))
    params.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
  if (!params.empty()) op["parameters"] = params;
  if (route.method == "POST" || route.method == "PUT" || route.method == "PATCH")
    op["requestBody"] = {{"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Object"}}}}}}}};
  op["responses"] = {
      {"200", {{"description", "OK"}, {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Object"}}}}}}}}},
      {"default", {{"description", "Error"}, {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/ErrorBody"}}}}}}}}}};
  if (!IsOpenRoute(route.method, route.pattern)) op["security"] = Json::array({{{"HTTPBearer", Json::array()}}});
  return op;
}

}  // namespace

std::string BuildOpenAPIDocument(const std::vector<RouteInfo>& routes) {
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
  doc["components"] = {
      {"schemas",
       {{"ErrorBody", {{"type", "object"}, {"properties", {{"detail", {{"type", "string"}}}}}, {"required", {"detail"}}}},
        {"Object", {{"type", "object"}}}}},
      {"securitySchemes", {{"HTTPBearer", {{"type", "http"}, {"scheme", "bearer"}}}}}};
  return json::DumpIndent(doc);
}

}  // namespace orv::app
