#include "app/openapi.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <span>

#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::app {

namespace {

using contract::Access;
using contract::Payload;
using contract::PayloadDoc;
using contract::RouteInfo;

constexpr const char* kUserScheme = "HTTPBearer";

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

Json Ref(const std::string& component) { return {{"$ref", "#/components/schemas/" + component}}; }

// The words of a name ("agent-sessions", "scheduled_tasks", "List") joined as one identifier,
// "agentSessions": the first word lower-case, every later one capitalised, nothing but ASCII
// letters and digits.
std::string CamelJoin(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    bool word_start = true;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c))) {
        word_start = true;
        continue;
      }
      if (out.empty()) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      else if (word_start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += c;
      word_start = false;
    }
  }
  return out;
}

bool IsAsciiName(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return !s.empty();
}

// "agentSessionsCreate": the tag's name when it is written in ASCII, else the group's last path
// segment ("/api/auth"), then the handler's name. A route that names no handler falls back to
// its method and path. The twin of a group's root written with a closing slash keeps an id of
// its own.
std::string OperationId(const RouteInfo& route) {
  std::string module = IsAsciiName(route.tag) ? route.tag : route.group_prefix.substr(route.group_prefix.rfind('/') + 1);
  std::string id = route.handler_name.empty() ? CamelJoin({module, route.method, route.pattern})
                                              : CamelJoin({module, route.handler_name});
  if (route.pattern.size() > 1 && route.pattern.ends_with("/")) id += "WithSlash";
  return id;
}

// A JSON value whose shape the server does not decide, marked so that readers (and the
// document's own check) tell it from a forgotten declaration.
Json FreeForm(const std::string& note) {
  Json s = {{"x-free-form", true}};
  if (!note.empty()) s["description"] = note;
  return s;
}

// A body or answer that is not JSON: text, or, for any type that is not text, bytes
// (format binary, which typed clients read as a Blob).
Json OtherSchema(const std::string& media_type, const std::string& note) {
  Json schema = {{"type", "string"}};
  const std::string type = str::ToLower(media_type.substr(0, media_type.find(';')));
  if (!type.starts_with("text/") && type != "application/json") schema["format"] = "binary";
  if (!note.empty()) schema["description"] = note;
  return schema;
}

// The content of a body or answer by what the route declared; null when there is none.
// The components its schema refers to are added to components.
Json Content(const PayloadDoc& doc, record::Components& components) {
  switch (doc.kind) {
    case Payload::kSchema: return {{"application/json", {{"schema", doc.Schema(components)}}}};
    case Payload::kFreeForm: return {{"application/json", {{"schema", FreeForm(doc.note)}}}};
    case Payload::kEvents: return {{"text/event-stream", {{"schema", doc.Schema(components)}}}};
    case Payload::kForm: return {{doc.media_type, {{"schema", doc.schema}}}};
    case Payload::kOther: {
      Json content = {{doc.media_type, {{"schema", OtherSchema(doc.media_type, doc.note)}}}};
      for (const auto& [media_type, note] : doc.other_media_types)
        content[media_type] = {{"schema", OtherSchema(media_type, note)}};
      return content;
    }
    case Payload::kNone: return nullptr;
    case Payload::kUndeclared: break;
  }
  return {{"application/json", {{"schema", Ref("Object")}}}};
}

bool TakesBody(const PayloadDoc& doc) {
  return doc.kind == Payload::kSchema || doc.kind == Payload::kFreeForm || doc.kind == Payload::kForm ||
         doc.kind == Payload::kOther;
}

Json ErrorContent() { return {{"application/json", {{"schema", Ref("ErrorBody")}}}}; }

Json TextContent() { return {{"text/plain", {{"schema", {{"type", "string"}}}}}}; }

// 503, which any route may answer while the server is short for a moment: a store that is busy
// or failing, descriptors or memory run out (the error body below /api, a file route's plain
// text), and, before any route is known, too many connections (plain text). Retry-After comes
// with all but the last. A route's own 503 keeps its words first.
void ShortForAMoment(Json& answer, bool api) {
  const std::string when = "The server is short for a moment: the store is busy or failing, or descriptors or memory "
                           "ran out (JSON {\"detail\"} below /api, plain text from a file route and elsewhere); or too "
                           "many connections at once (plain text)";
  answer["description"] = answer.contains("description") ? answer["description"].get<std::string>() + "; or: " + when
                                                         : when;
  if (!answer.contains("content")) answer["content"] = Json::object();
  if (api) answer["content"].update(ErrorContent());
  answer["content"].update(TextContent());
  answer["headers"] = {{"Retry-After",
                        {{"description", "the seconds to wait before trying again; on every 503 but that of too "
                                         "many connections"},
                         {"schema", {{"type", "integer"}}}}}};
}

// The error answers that follow from the declaration: 403 of the Host and Origin check every
// request passes (plain text), the token (401, and 403 for a disabled user or one who is no
// administrator), the body (400, 413, and 415 of a JSON body sent as another media type),
// required query parameters and path parameters (400: one that does not parse), a record named
// in the path (404, also for an empty segment) and 500 of any failure. The route's own Fails add
// to them or reword them. Then what the HTTP layer answers any route, before it runs: 400 a
// malformed request, 413 a body over the limit, 414 a target too long, 431 a header too large,
// 408 a body that does not arrive, 503 past the connection cap or while the server is short.
std::map<int, Json> ErrorAnswers(const RouteInfo& route) {
  std::map<int, Json> out;
  auto error = [&](int status, const std::string& when) { out[status] = {{"description", when}, {"content", ErrorContent()}}; };
  const std::string foreign = "a Host other than 127.0.0.1:<port> or localhost:<port>, or a web page of another origin "
                              "(plain text)";
  out[403] = {{"description", "Refused: " + foreign}, {"content", TextContent()}};
  if (contract::NeedsToken(route.access) && route.token_scheme.empty()) {
    error(401, "No valid token: the Authorization header holds no bearer token, or one that is invalid, expired or "
               "signed out");
    const std::string who = route.access == Access::kAdmin ? "The user is no administrator (\"仅管理员可操作\") or is disabled"
                                                           : "The user is disabled";
    out[403] = {{"description", who + "; or " + foreign}, {"content", ErrorContent()}};
    out[403]["content"].update(TextContent());
  }
  bool required_query = false;
  for (const auto& q : route.query) required_query = required_query || q.required;
  const bool path_params = !PathParameters(route.pattern).empty();
  if (TakesBody(route.request) || required_query || path_params)
    error(400, "The request is not one the route takes: a body that does not decode, a member, parameter or path "
               "segment missing, malformed or out of range");
  if (TakesBody(route.request)) error(413, "The body is larger than the server or the route takes");
  if (route.body_limits && route.body_limits->json_only)
    error(415, "The body is sent as another media type than JSON (a form, say); one sent as text/plain or "
               "without a Content-Type is read as JSON");
  if (path_params) error(404, "What the path names does not exist, or is not the caller's (or a path segment is empty)");
  error(500, "A failure of the server: the error's text");
  for (const auto& other : route.other_answers) {
    Json& answer = out[other.status];
    answer["description"] = other.when;
    if (other.status < 400) continue;
    if (!answer.contains("content")) answer["content"] = Json::object();
    answer["content"].update(other.media_type.empty() ? ErrorContent()
                                                      : Json{{other.media_type, {{"schema", {{"type", "string"}}}}}});
  }
  for (int status : route.never_fails) out.erase(status);
  // The HTTP layer's refusals, whatever the route answers itself: JSON below /api, else plain text.
  const bool api = route.pattern == kApiPrefix || route.pattern.starts_with(std::string(kApiPrefix) + "/");
  auto refusal = [&](int status, const std::string& when, bool plain = false) {
    Json& answer = out[status];
    if (!answer.contains("description")) answer["description"] = when;
    if (!answer.contains("content")) answer["content"] = Json::object();
    answer["content"].update(api && !plain ? ErrorContent() : TextContent());
  };
  refusal(400, "The request is malformed: a bad percent escape in the path, a byte a header may not hold");
  refusal(413, "The body is larger than the server takes");
  refusal(414, "The request's target (its path and query) is longer than the server takes");
  refusal(431, "The request's header is larger than the server takes: in bytes, or in fields");
  refusal(408, "The body did not arrive in time");
  ShortForAMoment(out[503], api);
  return out;
}

Json Security(const RouteInfo& route) {
  if (!route.token_scheme.empty()) return Json::array({{{route.token_scheme, Json::array()}}});
  if (contract::NeedsToken(route.access)) return Json::array({{{kUserScheme, Json::array()}}});
  return Json::array();
}

Json Operation(const RouteInfo& route, record::Components& components) {
  Json op = Json::object();
  op["tags"] = Json::array({route.tag});
  op["summary"] = route.summary.empty() ? route.method + " " + route.pattern : route.summary;
  op["operationId"] = OperationId(route);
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
    if (Json body = Content(route.request, components); !body.is_null())
      op["requestBody"] = {{"required", !route.request.optional}, {"content", body}};
  }
  Json ok = {{"description", route.answer.kind == Payload::kEvents ? "Server-sent events" : "OK"}};
  if (Json content = Content(route.answer, components); !content.is_null()) ok["content"] = std::move(content);
  Json responses = Json::object();
  responses[std::to_string(route.answer.status)] = std::move(ok);
  for (auto& [status, answer] : ErrorAnswers(route)) responses[std::to_string(status)] = std::move(answer);
  responses["default"] = {{"description", "Any other failure: 500 with the error's text, or the status of a service "
                                          "the route called"},
                          {"content", ErrorContent()}};
  op["responses"] = std::move(responses);
  op["security"] = Security(route);
  return op;
}

Json Tags(const std::vector<contract::Tag>& tags) {
  Json out = Json::array();
  for (const auto& t : tags) {
    Json tag = {{"name", t.name}};
    if (!t.purpose.empty()) tag["description"] = t.purpose;
    out.push_back(std::move(tag));
  }
  return out;
}

Json SecuritySchemes(const std::vector<contract::TokenScheme>& others) {
  Json schemes = Json::object();
  schemes[kUserScheme] = {{"type", "http"},
                          {"scheme", "bearer"},
                          {"description", "The access token of a signed-in user, from POST /api/auth/login"}};
  for (const auto& s : others)
    schemes[s.name] = {{"type", "http"}, {"scheme", "bearer"}, {"description", s.description}};
  return schemes;
}

constexpr const char* kDescription =
    "The local API of OrvaneAI, served on 127.0.0.1. Sign in with POST /api/auth/login and send the access token as "
    "\"Authorization: Bearer <token>\". Every request carries the Host 127.0.0.1:<port> or localhost:<port>, and a "
    "browser's Origin must be the server's own (or the settings' desktop_origin); anything else is answered 403 in "
    "plain text. Errors are JSON {\"detail\": text}.";

}  // namespace

std::string BuildOpenAPIDocument(const contract::RouteTable& table, size_t routes) {
  std::map<std::string, std::map<std::string, RouteInfo>> by_path;
  const auto& all = table.All();
  for (const auto& r : std::span(all).first(std::min(routes, all.size()))) {
    if (r.method.empty() || r.method == "*") continue;
    RouteInfo route = r;
    // The rest of the path, slashes included, taken by a trailing "*".
    if (route.pattern.ends_with("/*")) route.pattern.replace(route.pattern.size() - 1, 1, "{path}");
    if (route.pattern.find('*') != std::string::npos) continue;
    by_path[route.pattern][str::ToLower(route.method)] = std::move(route);
  }
  // The components the routes' schemas refer to, made as the routes are written.
  record::Components schemas;
  Json paths = Json::object();
  for (const auto& [path, methods] : by_path) {
    Json item = Json::object();
    for (const auto& [method, route] : methods) item[method] = Operation(route, schemas);
    paths[path] = item;
  }
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Vantrel API"}, {"version", "1.0.0"}, {"description", kDescription}};
  doc["servers"] = Json::array(
      {{{"url", "http://127.0.0.1:8006"},
        {"description", "The server without a settings file; with one, the port is the file's (8005 when it sets none)"}}});
  doc["tags"] = Tags(table.Tags());
  doc["paths"] = paths;
  Json components = {{"ErrorBody", {{"type", "object"},
                                     {"properties", {{"detail", {{"type", "string"}, {"description", "what went wrong"}}}}},
                                     {"required", {"detail"}}}}};
  // The open object of routes still undeclared, only while there are such routes.
  if (json::Dump(paths).find("#/components/schemas/Object\"") != std::string::npos)
    components["Object"] = {{"type", "object"}, {"additionalProperties", true}};
  for (auto& [name, schema] : schemas) components[name] = std::move(schema);
  doc["components"] = {{"schemas", std::move(components)}, {"securitySchemes", SecuritySchemes(table.TokenSchemes())}};
  return json::DumpIndent(doc);
}

}  // namespace orv::app
