// The API document against the routes it describes: every body and JSON answer declared with a
// type (or said to be free-form), every query parameter a handler reads declared, streams
// declared as server-sent events, each operation named and summed up, the errors and the
// token the routes really answer with declared, and the document itself well-formed OpenAPI 3.1.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/http/http_fixture.h"
#include "support/backoffice_fixture.h"
#include "support/recording_writer.h"

namespace orv::test {
namespace {

using contract::Payload;
using contract::RouteInfo;

bool Documented(const RouteInfo& r) {
  return r.pattern.find('*') == std::string::npos && !r.method.empty() && r.method != "*";
}
bool MayTakeBody(const RouteInfo& r) { return r.method == "POST" || r.method == "PUT" || r.method == "PATCH"; }

class OpenAPITest : public BackofficeTest {
 protected:
  const std::vector<RouteInfo>& Routes() { return server_.server().Routes().All(); }
  Json Document() {
    auto r = Get(server_.URL("/openapi.json"));
    EXPECT_EQ(r.status, 200);
    return json::Parse(r.body).value_or(Json());
  }
};

TEST_F(OpenAPITest, EveryRouteDeclaresItsBodyAndItsAnswer) {
  int declared = 0, free_form = 0, streams = 0;
  for (const auto& r : Routes()) {
    if (!Documented(r)) continue;
    const std::string route = r.method + " " + r.pattern;
    bool undeclared = r.answer.kind == Payload::kUndeclared || (MayTakeBody(r) && r.request.kind == Payload::kUndeclared);
    EXPECT_FALSE(undeclared) << route << " declares no " << (r.answer.kind == Payload::kUndeclared ? "answer" : "body");
    ++declared;
    if (r.answer.kind == Payload::kFreeForm || r.request.kind == Payload::kFreeForm) ++free_form;
    if (r.answer.kind == Payload::kEvents) ++streams;
  }
  std::cout << "[ openapi  ] " << declared << " operations declared (" << free_form << " with a free-form body or answer, "
            << streams << " event streams)\n";
}

// A route that takes a request without a body reads it as {}: such a body requires no member,
// or the document would refuse what the route takes.
TEST_F(OpenAPITest, ABodyThatMayBeLeftOutRequiresNoMember) {
  Json doc = Document();
  Json& schemas = doc["components"]["schemas"];
  int optional = 0;
  for (auto& [path, item] : doc["paths"].items()) {
    for (auto& [method, op] : item.items()) {
      if (!op.contains("requestBody") || op["requestBody"]["required"].get<bool>()) continue;
      if (!op["requestBody"]["content"].contains("application/json")) continue;
      Json schema = op["requestBody"]["content"]["application/json"]["schema"];
      if (schema.contains("$ref")) {
        const std::string ref = schema["$ref"];
        schema = schemas[ref.substr(ref.rfind('/') + 1)];
      }
      EXPECT_FALSE(schema.contains("required")) << method << " " << path << " requires " << schema["required"];
      ++optional;
    }
  }
  EXPECT_GT(optional, 5);
}

TEST_F(OpenAPITest, StreamingRoutesAreServerSentEvents) {
  // The routes that answer with an event stream, known by their handlers flushing early.
  for (const auto& r : Routes()) {
    if (!Documented(r)) continue;
    if (r.pattern.ends_with("/events") || r.pattern.ends_with("-stream") || r.pattern.ends_with("/stream") ||
        r.pattern == "/api/agent/session-events") {
      // The voice streams are raw audio and a WebSocket, not events.
      if (r.pattern.starts_with("/api/agent/voice/")) continue;
      EXPECT_EQ(r.answer.kind, Payload::kEvents) << r.method << " " << r.pattern;
    }
  }
  Json doc = Document();
  for (const auto& r : Routes()) {
    if (!Documented(r) || r.answer.kind != Payload::kEvents) continue;
    const Json& content = doc["paths"][r.pattern][str::ToLower(r.method)]["responses"]["200"]["content"];
    EXPECT_TRUE(content.contains("text/event-stream")) << r.pattern;
  }
}

// Walks every GET and DELETE route as the administrator with a request that records the query
// parameters the handler reads (path parameters "1", a short deadline for streams), and
// compares them with the declared ones.
TEST_F(OpenAPITest, EveryQueryParameterAHandlerReadsIsDeclared) {
  int walked = 0;
  for (const auto& r : Routes()) {
    if (!Documented(r) || (r.method != "GET" && r.method != "DELETE")) continue;
    std::vector<std::string> reads;
    http::Request req;
    req.method = r.method;
    req.path = std::regex_replace(r.pattern, std::regex(R"(\{[^}]+\})"), "1");
    req.raw_path = req.path;
    req.target = req.path;
    std::smatch m;
    std::string rest = r.pattern;
    while (std::regex_search(rest, m, std::regex(R"(\{([^}]+)\})"))) {
      req.params[m[1]] = "1";
      rest = m.suffix();
    }
    req.headers.Set("Authorization", "Bearer " + admin_);
    req.ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    req.remote_addr = req.peer_addr = "127.0.0.1:1";
    req.host = "127.0.0.1";
    req.query_reads = &reads;
    RecordingWriter w;
    r.handler(w, req);
    ++walked;
    std::set<std::string> declared;
    for (const auto& q : r.query) declared.insert(q.name);
    for (const auto& name : reads)
      EXPECT_TRUE(declared.contains(name)) << r.method << " " << r.pattern << " reads \"" << name << "\" undeclared";
  }
  EXPECT_GT(walked, 0);
}

// The structure of an OpenAPI 3.1 document as far as this server writes it, checked without
// a validator from outside: required members, operations, parameters, responses, and every
// reference resolving to a component that has properties (or says it is free-form).
TEST_F(OpenAPITest, TheDocumentIsWellFormedOpenAPI31) {
  Json doc = Document();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["openapi"], "3.1.0");
  ASSERT_TRUE(doc["info"].is_object());
  EXPECT_TRUE(doc["info"]["title"].is_string());
  EXPECT_TRUE(doc["info"]["version"].is_string());
  ASSERT_TRUE(doc["paths"].is_object());
  const Json& schemas = doc["components"]["schemas"];
  ASSERT_TRUE(schemas.is_object());
  const std::regex component_name(R"([A-Za-z0-9._-]+)");
  for (const auto& [name, s] : schemas.items()) EXPECT_TRUE(std::regex_match(name, component_name)) << name;

  std::set<std::string> operation_ids;
  std::vector<std::string> refs;
  const std::set<std::string> methods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  const std::set<std::string> types = {"object", "array", "string", "integer", "number", "boolean", "null"};
  std::function<void(const Json&, const std::string&)> walk = [&](const Json& v, const std::string& where) {
    if (v.is_object()) {
      // An object of no declared members says that it may hold any: typed clients generated
      // from the document read a bare {"type": "object"} as one that must stay empty.
      if (auto type = v.find("type"); type != v.end() && *type == "object" && !where.ends_with("/properties")) {
        EXPECT_TRUE(v.contains("properties") || v.contains("additionalProperties")) << where << ": " << v;
      }
      for (const auto& [k, x] : v.items()) {
        if (k == "$ref") {
          ASSERT_TRUE(x.is_string()) << where;
          refs.push_back(x.get<std::string>());
        } else if (k == "type" && x.is_string() && where.find("/properties/type") == std::string::npos) {
          EXPECT_TRUE(types.contains(x.get<std::string>())) << where << ": " << x;
        }
        walk(x, where + "/" + k);
      }
    } else if (v.is_array()) {
      for (const auto& x : v) walk(x, where + "[]");
    }
  };
  int operations = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    EXPECT_TRUE(path.starts_with("/")) << path;
    std::set<std::string> in_path;
    const std::regex param(R"(\{([^}]+)\})");
    for (std::sregex_iterator it(path.begin(), path.end(), param), end; it != end; ++it) in_path.insert((*it)[1]);
    for (const auto& [method, op] : item.items()) {
      ASSERT_TRUE(methods.contains(method)) << path << " " << method;
      ++operations;
      const std::string where = method + " " + path;
      EXPECT_TRUE(operation_ids.insert(op["operationId"].get<std::string>()).second) << where;
      ASSERT_TRUE(op["responses"].is_object() && !op["responses"].empty()) << where;
      for (const auto& [code, resp] : op["responses"].items()) {
        EXPECT_TRUE(code == "default" || std::regex_match(code, std::regex("[1-5][0-9X]{2}"))) << where;
        EXPECT_TRUE(resp["description"].is_string()) << where;
      }
      std::set<std::string> declared_path;
      std::set<std::pair<std::string, std::string>> seen;
      for (const auto& p : op.value("parameters", Json::array())) {
        const std::string in = p["in"], name = p["name"];
        EXPECT_TRUE(in == "path" || in == "query" || in == "header" || in == "cookie") << where;
        EXPECT_TRUE(seen.emplace(in, name).second) << where << " repeats " << name;
        EXPECT_TRUE(p.contains("schema")) << where << " " << name;
        if (in == "path") {
          EXPECT_EQ(p["required"], true) << where << " " << name;
          declared_path.insert(name);
        }
      }
      EXPECT_EQ(declared_path, in_path) << where;
      if (op.contains("requestBody")) {
        EXPECT_TRUE(op["requestBody"]["content"].is_object()) << where;
      }
      walk(op, where);
    }
  }
  walk(schemas, "components");
  std::set<std::string> used;
  for (const auto& ref : refs) {
    ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
    std::string name = ref.substr(std::string("#/components/schemas/").size());
    ASSERT_TRUE(schemas.contains(name)) << ref << " does not resolve";
    used.insert(name);
  }
  // A referenced component is an object with members, one of several such (anyOf), a map or
  // object of keys its description names, a free-form value, or the open object of the routes
  // still undeclared.
  for (const auto& name : used) {
    const Json& s = schemas[name];
    bool described = s.contains("properties") && !s["properties"].empty();
    bool alternatives = s.contains("anyOf") && !s["anyOf"].empty();
    bool keyed = s.contains("additionalProperties") && s.contains("description");
    EXPECT_TRUE(described || alternatives || keyed || s.value("x-free-form", false) || name == "Object") << name;
  }
  std::cout << "[ openapi  ] " << operations << " operations, " << schemas.size() << " component schemas\n";
  EXPECT_GE(schemas.size(), 2u);
}

// What is not JSON is declared as it comes: a file's bytes as binary, each media type the route
// may answer with (the Word export: a .docx, or a PDF).
TEST_F(OpenAPITest, AnswersThatAreNoJsonAreDeclaredWithEachMediaTypeAndBinary) {
  Json doc = Document();
  const Json& exported = doc["paths"]["/api/agent/md2word/export"]["post"]["responses"]["200"]["content"];
  for (const char* type : {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/pdf"}) {
    ASSERT_TRUE(exported.contains(type)) << exported;
    EXPECT_EQ(exported[type]["schema"].value("format", ""), "binary") << type;
  }
  for (const auto& [path, item] : doc["paths"].items())
    for (const auto& [method, op] : item.items())
      for (const auto& [status, answer] : op.at("responses").items()) {
        if (!status.starts_with("2") || !answer.contains("content")) continue;
        for (const auto& [type, content] : answer.at("content").items())
          if (!type.starts_with("text/") && !type.starts_with("application/json")) {
            EXPECT_EQ(content.at("schema").value("format", ""), "binary") << method << " " << path << " " << type;
          }
      }
}

TEST_F(OpenAPITest, EachOperationIsNamedSummedUpAndTagged) {
  Json doc = Document();
  std::map<std::string, std::string> tags;
  for (const auto& t : doc["tags"]) tags[t["name"]] = json::GetString(t, "description");
  const std::regex url_safe("[a-z][A-Za-z0-9]*");
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      const std::string where = method + " " + path;
      const std::string summary = json::GetString(op, "summary");
      EXPECT_FALSE(summary.empty()) << where;
      EXPECT_EQ(summary.find(path), std::string::npos) << where << " says its path again: " << summary;
      EXPECT_TRUE(std::regex_match(json::GetString(op, "operationId"), url_safe)) << where << ": " << op["operationId"];
      ASSERT_EQ(op["tags"].size(), 1u) << where;
      EXPECT_FALSE(tags[op["tags"][0]].empty()) << where << ": tag " << op["tags"][0] << " has no purpose";
    }
  }
  // Two ids the handlers' names make, as a client generator shows them.
  EXPECT_EQ(doc["paths"]["/api/agent/sessions"]["post"]["operationId"], "agentSessionsCreate");
  EXPECT_EQ(doc["paths"]["/api/auth/login"]["post"]["operationId"], "authLogin");
  ASSERT_EQ(doc["servers"].size(), 1u);
  EXPECT_EQ(doc["servers"][0]["url"], "http://127.0.0.1:8006");
}

// The platform MCP endpoint as the document gives it to an outside agent's developer: a bearer
// token of its own (a sign-in token is refused there), a JSON-RPC request of the MCP methods.
TEST_F(OpenAPITest, ThePlatformMCPEndpointDeclaresItsOwnTokenAndItsJsonRpc) {
  Json doc = Document();
  const Json& op = doc["paths"]["/api/agent/platform-mcp"]["post"];
  ASSERT_EQ(op["security"].size(), 1u) << op;
  const std::string scheme = op["security"][0].begin().key();
  EXPECT_NE(scheme, "HTTPBearer");
  EXPECT_EQ(doc["components"]["securitySchemes"][scheme]["scheme"], "bearer");
  auto r = Call("POST", "/api/agent/platform-mcp", user_, std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(r.status, 401) << "a sign-in token is no session's token";
  EXPECT_TRUE(op["responses"]["401"]["content"].contains("application/json"));
  EXPECT_EQ(Detail(r), "unauthorized") << r.body;
  const std::string ref = op["requestBody"]["content"]["application/json"]["schema"]["$ref"];
  const Json& request = doc["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
  std::set<std::string> methods;
  for (const auto& m : request["properties"]["method"]["enum"]) methods.insert(m.get<std::string>());
  EXPECT_EQ(methods, (std::set<std::string>{"initialize", "notifications/initialized", "ping", "tools/list", "tools/call"}));
  EXPECT_TRUE(op["responses"].contains("202"));
}

// Every operation, called with bad input: as a caller without a token, as a signed-in user with
// a body that is no JSON, one over the server's limit, path parameters that name nothing, that
// are empty or hold a bad percent escape, no query, and a header holding a control byte. Every
// status the server answers is one the document lists for the operation (500 too, not left to
// "default"), an error's media type is one listed for its status, and below /api an error is
// JSON {"detail": text} in plain words (but for the payment platform's own protocol); an
// operation whose access check wants a token answers 401 without one.
TEST_F(OpenAPITest, TheErrorsTheRoutesAnswerAreDeclared) {
  Json doc = Document();
  std::set<std::string> checked_first;  // "get /api/users/": the token is checked before anything else
  for (const auto& r : Routes())
    if (r.access == contract::Access::kSignedIn || r.access == contract::Access::kAdmin)
      checked_first.insert(str::ToLower(r.method) + " " + r.pattern);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
  auto raw = [&](const std::string& request) {
    http::test::RawClient client(static_cast<uint16_t>(server_.port()));
    EXPECT_TRUE(client.Send(request));
    auto answer = client.ReadResponse();
    HttpResponse out;
    if (!answer) return out;
    out.status = answer->status;
    out.body = answer->body;
    out.headers.emplace_back("Content-Type", answer->Header("content-type"));
    return out;
  };
  // Answers in the shape the calling party's protocol sets ({"code", "message"} of the payment
  // platform), errors too.
  const std::set<std::string> other_protocol = {"post /api/agent/recharge/wechat/notify"};
  int calls = 0;
  std::map<long, int> statuses;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      if (op["responses"].contains("200") && op["responses"]["200"]["content"].contains("text/event-stream")) continue;
      const std::string where = method + " " + path;
      const bool open = op["security"].empty();
      const bool api = path.starts_with("/api/");
      std::string upper = method;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      auto declared = [&](const HttpResponse& r, const std::string& as) {
        ++calls;
        ++statuses[r.status];
        if (r.status < 400) return;
        const std::string code = std::to_string(r.status);
        const std::string said = where + " " + as + " answers " + code + " " + r.body.substr(0, 200);
        if (!op["responses"].contains(code)) {
          ADD_FAILURE() << said << ", undeclared";
          return;
        }
        std::string media = r.Header("Content-Type");
        media = media.substr(0, media.find(';'));
        EXPECT_TRUE(op["responses"][code].value("content", Json::object()).contains(media))
            << said << ": " << media << " is not declared";
        if (!api || other_protocol.contains(where)) return;
        ASSERT_EQ(media, "application/json") << said << ": an error under /api is JSON";
        auto body = json::Parse(r.body);
        ASSERT_TRUE(body && body->is_object() && (*body)["detail"].is_string()) << said;
        EXPECT_EQ((*body)["detail"].get<std::string>().find("json.exception"), std::string::npos) << said;
      };
      auto with_params = [&](const std::string& value) {
        return std::regex_replace(path, std::regex(R"(\{[^}]+\})"), value);
      };
      const std::string nothing = with_params("nothing-here");
      const bool json_body = op.contains("requestBody") && op["requestBody"]["content"].contains("application/json");
      if (!open) {
        auto r = Call(upper, nothing, "", std::string("{}"));
        if (checked_first.contains(where)) {
          EXPECT_EQ(r.status, 401) << where << " without a token";
        }
        declared(r, "without a token");
      }
      if (json_body) declared(Call(upper, nothing, user_, std::string("{not json")), "with a body that is no JSON");
      if (path != nothing && (upper == "GET" || upper == "DELETE")) declared(Call(upper, nothing, user_), "naming nothing");
      if (path != nothing) {
        // Unless that names an operation of the same method on another path ("GET /api/users/"
        // of "GET /api/users/{id}"); another method of that path is no answer for it.
        std::string emptied = with_params("");
        while (emptied.size() > 1 && emptied.ends_with("/")) emptied.pop_back();
        if (!doc["paths"].contains(emptied) || !doc["paths"][emptied].contains(method))
          declared(Call(upper, with_params(""), user_), "with empty path parameters");
        declared(raw(upper + " " + with_params("%zz") + " HTTP/1.1\r\n" + host + "\r\n"), "with a bad percent escape");
      }
      declared(raw(upper + " " + nothing + " HTTP/1.1\r\n" + host + "X-Note: a\x01z\r\n\r\n"),
               "with a control byte in a header");
      if (op.contains("requestBody"))
        declared(raw(upper + " " + nothing + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
                     "Content-Length: 999999999\r\n\r\n"),
                 "with a body over the limit");
    }
  }
  std::cout << "[ openapi  ] " << calls << " answers to bad input:";
  for (auto [status, n] : statuses) std::cout << " " << status << " x" << n;
  std::cout << "\n";
  EXPECT_GT(calls, 200);
}

}  // namespace
}  // namespace orv::test
