// The endpoint's settings, the session tokens and the JSON-RPC handler.
#include <arpa/inet.h>

#include <mutex>

#include "common/identity/user.h"
#include "common/record/schema.h"
#include "common/response/response.h"
#include "common/secret/secret.h"
#include "modules/agent/kit/platform_mcp.h"
#include "modules/agent/kit/tools.h"
#include "modules/agent/platformmcp/platformmcp.h"
#include "modules/agent/platformmcp/tools.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::platformmcp {

namespace {

using ::orv::contract::ModuleContext;

constexpr std::string_view kStateKey = "platform_mcp";

bool IsIPv6Literal(const std::string& host) {
  in6_addr addr{};
  return host.find(':') != std::string::npos && inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

Json ParseObject(std::string_view text) {
  auto parsed = json::Parse(text);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

// The token kept in a runtime state's "platform_mcp" entry, opened; "" when there is none or
// it no longer opens.
std::string StoredToken(secret::KeyCache& keys, const Json& state) {
  auto entry = state.find(std::string(kStateKey));
  if (entry == state.end() || !entry->is_object()) return "";
  const std::string sealed = json::GetString(*entry, "token");
  if (sealed.empty()) return "";
  auto token = secret::Open(keys, sealed);
  return token ? std::move(*token) : std::string();
}

Result<std::string> RandomToken() {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : *bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0f]);
  }
  return hex;
}

// --- authentication ---------------------------------------------------------------------------

std::string PresentedToken(const http::Request& r) {
  const std::string authorization = r.Header("Authorization");
  // The parser drops a header value's trailing blanks, so an empty "Bearer " arrives as "Bearer".
  std::string token = authorization.starts_with("Bearer ") ? str::Trim(authorization.substr(7))
                      : authorization == "Bearer"         ? std::string()
                                                          : str::Trim(authorization);
  if (token.empty()) token = str::Trim(r.Header(kTokenHeader));
  return token;
}

// The session that owns the token, acting for an owner who still exists and is enabled. The
// digest finds the row (one indexed look-up), the sealed token in the session's state must
// still be the same.
std::optional<model::Session> Authenticate(const ModuleContext& ctx, const http::Request& r) {
  const std::string token = PresentedToken(r);
  if (token.empty()) return std::nullopt;
  const std::string digest = crypto::Sha256Hex(token);
  auto rows = ctx.db->Query("SELECT session_id, token_sha256 FROM agent_platform_mcp_tokens WHERE token_sha256 = ?",
                            {db::V(digest)});
  if (!rows || rows->size() != 1 || !crypto::EqualConstantTime(rows->front().Text("token_sha256"), digest))
    return std::nullopt;
  auto session = db::Query(*ctx.db, model::SessionModel())
                     .Where("session_id = ?", {db::V(rows->front().Text("session_id"))})
                     .Take();
  if (!session || !*session) return std::nullopt;
  const std::string stored = StoredToken(ctx.Service<secret::KeyCache>(), ParseObject((*session)->runtime_state));
  if (stored.empty() || !crypto::EqualConstantTime(stored, token)) return std::nullopt;
  auto owner = db::Query(*ctx.db, identity::UserModel()).Where("id = ?", {db::V((*session)->user_id)}).Take();
  if (!owner || !*owner || !(*owner)->is_active) return std::nullopt;
  return std::move(**session);
}

// --- replies ----------------------------------------------------------------------------------

void WriteJSONLine(http::ResponseWriter& w, const std::string& text) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(text + "\n");
}

// id: the reply's id as JSON text.
void WriteResult(http::ResponseWriter& w, std::string_view id, const Json& result) {
  WriteJSONLine(w, "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"result\":" + json::Dump(result) + "}");
}

void WriteError(http::ResponseWriter& w, std::string_view id, int code, std::string_view message) {
  const Json error = {{"code", code}, {"message", std::string(message)}};
  WriteJSONLine(w, "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"error\":" + json::Dump(error) + "}");
}

// One message of a client, read.
struct RpcMessage {
  enum Kind {
    kRequest,       // a method and an id: answered
    kNotification,  // a method without an id: taken, never answered
    kResponse,      // the client's answer to a request (a result or an error, and an id): taken
    kNotJson,
    kInvalid,       // JSON, but no JSON-RPC 2.0 message
    kBadParams,     // a request whose params the server cannot take: problem says why
  };
  Kind kind = kInvalid;
  // The reply's id as JSON text: a number as the client wrote it, a text encoded again, null.
  std::string id = "null";
  std::string method;
  Json params = Json::object();
  std::string problem;  // kBadParams: which member, and what is wrong with it
};

// The id of a message, which is a number, a text or null; false for any other value. The text
// was read strictly, so it is given back as it was sent.
bool ReadId(const Json& id, std::string_view raw, std::string& out) {
  if (id.is_null()) return true;
  if (id.is_number()) {
    out = std::string(raw);
    return true;
  }
  if (!id.is_string()) return false;
  out = json::Dump(id);
  return true;
}

// A JSON object's message, the object's text beside it for the id as written.
RpcMessage ReadMessage(const Json& value, std::string_view body) {
  auto raw = json::RawMembers(body);
  if (!value.is_object() || !raw) return {};
  RpcMessage msg;
  const auto id = value.find("id");
  const bool has_id = id != value.end();
  if (has_id && !ReadId(*id, raw->at("id"), msg.id)) return {};
  const auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") return {};
  const auto method = value.find("method");
  if (method == value.end()) {
    if (has_id && (value.contains("result") || value.contains("error"))) return {.kind = RpcMessage::kResponse};
    return {};
  }
  if (!method->is_string()) return {};
  msg.method = method->get<std::string>();
  if (!has_id) {
    msg.kind = RpcMessage::kNotification;
    return msg;
  }
  // Null is kept for a reply to what had no readable id: it names no request.
  if (id->is_null()) return {};
  msg.kind = RpcMessage::kRequest;
  if (auto params = value.find("params"); params != value.end() && !params->is_null()) {
    if (params->is_object()) {
      msg.params = *params;
    } else {
      msg.kind = RpcMessage::kBadParams;
      msg.problem = "params must be an object";
    }
  }
  return msg;
}

bool InParams(const std::string& member) {
  return member == "params" || member.starts_with("params.") || member.starts_with("params[");
}

// A text the strict reader refused. Bytes that are no UTF-8 make no JSON text (a parse error),
// as does bad syntax. An unpaired surrogate escape or an integer beyond 64 bits cannot be taken
// as sent: in the params that is the request's params refused under its id, anywhere else
// (the id above all, which the reply could not give back as sent) no request.
RpcMessage RefusedMessage(std::string_view body, const json::StrictFault& fault) {
  if (fault.kind == json::StrictFault::kSyntax || fault.kind == json::StrictFault::kNotUTF8)
    return {.kind = RpcMessage::kNotJson};
  if (!InParams(fault.member)) return {};
  auto tolerant = json::Parse(body);
  if (!tolerant) return {.kind = RpcMessage::kNotJson};
  RpcMessage msg = ReadMessage(*tolerant, body);
  if (msg.kind != RpcMessage::kRequest && msg.kind != RpcMessage::kBadParams) return msg;
  msg.kind = RpcMessage::kBadParams;
  msg.problem = fault.member + (fault.kind == json::StrictFault::kLoneSurrogate
                                    ? " holds an unpaired surrogate escape"
                                    : " holds a number beyond 64 bits");
  return msg;
}

RpcMessage DecodeMessage(std::string_view body) {
  json::StrictFault fault;
  auto value = json::ParseStrict(body, &fault);
  if (!value) return RefusedMessage(body, fault);
  return ReadMessage(*value, body);
}

// The name and arguments of a tools/call: a text name, and arguments that are an object or
// absent (null counts as absent). Else what is wrong, for the -32602 reply's message.
struct ToolCall {
  std::string name;
  Json arguments = Json::object();
};
Result<ToolCall> ReadToolCall(const Json& params) {
  ToolCall call;
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return Fail("params.name must be text");
  call.name = name->get<std::string>();
  if (auto args = params.find("arguments"); args != params.end() && !args->is_null()) {
    if (!args->is_object()) return Fail("params.arguments must be an object");
    call.arguments = *args;
  }
  return call;
}

// Only programs of this machine, and never a web page: the socket's own peer must be loopback
// (forwarded addresses do not count) and the request carries no Origin.
bool FromLocalProgram(const http::Request& r) {
  const bool loopback = r.peer_addr.empty() || IsLoopbackAddress(r.PeerIP());
  return loopback && !r.headers.Has("Origin");
}

void Handle(const ModuleContext& ctx, http::ResponseWriter& w, const http::Request& r) {
  if (!FromLocalProgram(r)) return response::WriteError(w, response::Forbidden("forbidden"));
  auto session = Authenticate(ctx, r);
  if (!session) return response::WriteError(w, response::Unauthorized("unauthorized"));
  auto msg = DecodeMessage(r.body);
  switch (msg.kind) {
    case RpcMessage::kNotJson: return WriteError(w, "null", -32700, "parse error");
    case RpcMessage::kInvalid: return WriteError(w, "null", -32600, "invalid request");
    case RpcMessage::kBadParams: return WriteError(w, msg.id, -32602, "invalid params: " + msg.problem);
    case RpcMessage::kNotification:
    case RpcMessage::kResponse: return w.WriteHeader(202);
    case RpcMessage::kRequest: break;
  }
  const RpcMessage* req = &msg;
  if (req->method == "initialize") {
    return WriteResult(w, req->id,
                       {{"protocolVersion", std::string(kProtocolVersion)},
                        {"capabilities", {{"tools", Json::object()}}},
                        {"serverInfo", {{"name", "vantrel-platform"}, {"version", "1.0.0"}}}});
  }
  if (req->method == "ping") return WriteResult(w, req->id, Json::object());
  if (req->method == "tools/list") return WriteResult(w, req->id, {{"tools", ToolSchemas(ctx, *session)}});
  if (req->method == "tools/call") {
    auto call = ReadToolCall(req->params);
    if (!call) return WriteError(w, req->id, -32602, "invalid params: " + call.error().message);
    const ToolOutcome out = CallTool(ctx, r.ctx, call->name, call->arguments, *session);
    Json content = Json::array({Json{{"type", "text"}, {"text", out.text}}});
    return WriteResult(w, req->id, {{"content", std::move(content)}, {"isError", out.is_error}});
  }
  WriteError(w, req->id, -32601, "method not found");
}

// What the route reads and answers, for the API document.
struct RpcParamsDoc {
  std::optional<std::string> name;
  Json arguments;
  std::optional<std::string> protocol_version;
  Json capabilities;
  Json client_info;
};
BOOST_DESCRIBE_STRUCT(RpcParamsDoc, (), (name, arguments, protocol_version, capabilities, client_info))

struct McpToolDoc {
  std::string name;
  std::string description;
  Json input_schema;
};
BOOST_DESCRIBE_STRUCT(McpToolDoc, (), (name, description, input_schema))

struct McpContentDoc {
  std::string type;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(McpContentDoc, (), (type, text))

struct RpcResultDoc {
  std::optional<std::string> protocol_version;
  Json capabilities;
  Json server_info;
  std::optional<std::vector<McpToolDoc>> tools;
  std::optional<std::vector<McpContentDoc>> content;
  std::optional<bool> is_error;
};
BOOST_DESCRIBE_STRUCT(RpcResultDoc, (), (protocol_version, capabilities, server_info, tools, content, is_error))

struct RpcRequestDoc {
  std::string jsonrpc;
  Json id;
  std::string method;
  Json params;
};
BOOST_DESCRIBE_STRUCT(RpcRequestDoc, (), (jsonrpc, id, method, params))

struct RpcErrorDoc {
  int64_t code = 0;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(RpcErrorDoc, (), (code, message))

struct RpcReplyDoc {
  std::string jsonrpc;
  Json id;
  Json result;
  std::optional<RpcErrorDoc> error;
};
BOOST_DESCRIBE_STRUCT(RpcReplyDoc, (), (jsonrpc, id, result, error))

const db::RecordFields<RpcParamsDoc>& Fields(const RpcParamsDoc*) {
  static const db::RecordFields<RpcParamsDoc> f = {
      {&RpcParamsDoc::name, {.omit_absent = true, .doc = "tools/call: the tool; a tools/call without it is refused"}},
      {&RpcParamsDoc::arguments,
       {.omit_absent = true, .doc = "tools/call: the tool's arguments, as its inputSchema says", .shape = record::AnyObjectShape}},
      {&RpcParamsDoc::protocol_version,
       {.json_name = "protocolVersion", .omit_absent = true, .doc = "initialize: the client's protocol version"}},
      {&RpcParamsDoc::capabilities, {.omit_absent = true, .doc = "initialize: the client's", .shape = record::AnyObjectShape}},
      {&RpcParamsDoc::client_info,
       {.json_name = "clientInfo", .omit_absent = true, .doc = "initialize: the client's name and version",
        .shape = record::AnyObjectShape}},
  };
  return f;
}

const db::RecordFields<McpToolDoc>& Fields(const McpToolDoc*) {
  static const db::RecordFields<McpToolDoc> f = {
      {&McpToolDoc::input_schema,
       {.json_name = "inputSchema", .doc = "the JSON Schema of the tool's arguments", .shape = record::AnyObjectShape}},
  };
  return f;
}

const db::RecordFields<McpContentDoc>& Fields(const McpContentDoc*) {
  static const db::RecordFields<McpContentDoc> f = {
      {&McpContentDoc::type, {.values = {"text"}}},
      {&McpContentDoc::text, {.doc = "what the tool answered, or why it failed"}},
  };
  return f;
}

const db::RecordFields<RpcResultDoc>& Fields(const RpcResultDoc*) {
  static const db::RecordFields<RpcResultDoc> f = {
      {&RpcResultDoc::protocol_version, {.json_name = "protocolVersion", .omit_absent = true, .doc = "initialize"}},
      {&RpcResultDoc::capabilities,
       {.omit_absent = true, .doc = "initialize: {\"tools\": {}}", .shape = record::AnyObjectShape}},
      {&RpcResultDoc::server_info,
       {.json_name = "serverInfo", .omit_absent = true, .doc = "initialize: name and version", .shape = record::AnyObjectShape}},
      {&RpcResultDoc::tools, {.omit_absent = true, .doc = "tools/list"}},
      {&RpcResultDoc::content, {.omit_absent = true, .doc = "tools/call: the tool's answer"}},
      {&RpcResultDoc::is_error,
       {.json_name = "isError", .omit_absent = true, .doc = "tools/call: whether the tool failed"}},
  };
  return f;
}

const db::RecordFields<RpcRequestDoc>& Fields(const RpcRequestDoc*) {
  static const db::RecordFields<RpcRequestDoc> f = {
      {&RpcRequestDoc::jsonrpc, {.doc = "\"2.0\"", .values = {"2.0"}}},
      {&RpcRequestDoc::id,
       {.doc = "the request's id, a number or a text, given back in the reply; absent in a notification"}},
      {&RpcRequestDoc::method,
       {.values = {"initialize", "notifications/initialized", "ping", "tools/list", "tools/call"}, .required = true}},
      {&RpcRequestDoc::params,
       {.doc = "initialize: the client's protocol version, capabilities and name; tools/call: the tool's name and "
               "arguments",
        .shape = record::ObjectShape<RpcParamsDoc>}},
  };
  return f;
}

const db::RecordFields<RpcReplyDoc>& Fields(const RpcReplyDoc*) {
  static const db::RecordFields<RpcReplyDoc> f = {
      {&RpcReplyDoc::jsonrpc, {.values = {"2.0"}}},
      {&RpcReplyDoc::id, {.doc = "the request's id as sent; null when it had none or could not be read"}},
      {&RpcReplyDoc::result,
       {.omit_absent = true,
        .doc = "initialize: protocolVersion \"2024-11-05\", capabilities and serverInfo; ping: {}; tools/list: "
               "tools; tools/call: content and isError",
        .shape = record::ObjectShape<RpcResultDoc>}},
      {&RpcReplyDoc::error,
       {.omit_absent = true,
        .doc = "-32700 \"parse error\" (a body that is no JSON, or holds bytes that are no UTF-8), -32600 "
               "\"invalid request\" (no JSON-RPC 2.0 request: another version, a request id that is no number or text "
               "(null too), or "
               "one that holds an unpaired surrogate escape or an integer beyond 64 bits), -32602 \"invalid params: "
               "...\" naming the member (params that are no object or hold an unpaired surrogate escape or an "
               "integer beyond 64 bits; a tools/call without a text name, or with arguments that are no object), "
               "-32601 \"method not found\""}},
  };
  return f;
}

}  // namespace

std::string URLHost(std::string_view host) {
  std::string h = str::Trim(host);
  if (h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]") return "127.0.0.1";
  if (IsIPv6Literal(h)) return "[" + h + "]";
  return h;
}

void Settings::Configure(std::string_view host, int port, bool local) {
  std::unique_lock lock(mu_);
  enabled_ = local && port > 0;
  url_ = enabled_ ? "http://" + URLHost(host) + ":" + std::to_string(port) + std::string(kPath) : "";
}

bool Settings::Enabled() const {
  std::shared_lock lock(mu_);
  return enabled_ && !url_.empty();
}

std::string Settings::URL() const {
  std::shared_lock lock(mu_);
  return url_;
}

bool Enabled(const ModuleContext& ctx) { return ctx.Service<Settings>().Enabled(); }

std::string EndpointURL(const ModuleContext& ctx) { return ctx.Service<Settings>().URL(); }

Result<std::string> EnsureSessionToken(const ModuleContext& ctx, model::Session& session) {
  auto& keys = ctx.Service<secret::KeyCache>();
  std::string token;
  std::string written;
  // Read and written in one transaction from the stored row, so that a runtime writing its own
  // keys at the same moment loses nothing and two callers hand out one token.
  auto done = ctx.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto rows = tx.Query("SELECT runtime_state FROM agent_sessions WHERE session_id = ?", {db::V(session.session_id)});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(db::NotFoundError());
    Json state = ParseObject(rows->front().Text("runtime_state"));
    token = StoredToken(keys, state);
    if (token.empty()) {
      auto fresh = RandomToken();
      if (!fresh) return Fail(fresh.error());
      token = std::move(*fresh);
    }
    auto sealed = secret::Seal(keys, token);
    if (!sealed) return Fail(sealed.error());
    Json entry = Json::object();
    entry["enabled"] = true;
    entry["token"] = std::move(*sealed);
    entry["updated_at"] = Time::Now().RFC3339Nano();
    state[std::string(kStateKey)] = std::move(entry);
    written = json::Dump(state);
    if (auto r = tx.Exec("UPDATE agent_sessions SET runtime_state = ? WHERE session_id = ?",
                         {db::V(written), db::V(session.session_id)});
        !r)
      return Fail(r.error());
    auto r = tx.Exec(
        "INSERT INTO agent_platform_mcp_tokens (session_id, token_sha256) VALUES (?, ?) "
        "ON CONFLICT(session_id) DO UPDATE SET token_sha256 = excluded.token_sha256",
        {db::V(session.session_id), db::V(crypto::Sha256Hex(token))});
    if (!r) return Fail(r.error());
    return Ok();
  });
  if (!done) return Fail(done.error());
  session.runtime_state = std::move(written);
  return token;
}

Result<> Migrate(db::Executor& ex) {
  for (const char* sql : {
           "CREATE TABLE IF NOT EXISTS agent_platform_mcp_tokens ("
           "session_id TEXT PRIMARY KEY, token_sha256 TEXT NOT NULL)",
           "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_mcp_tokens_sha256 "
           "ON agent_platform_mcp_tokens (token_sha256)",
           // A deleted session takes its token with it, however it was deleted.
           "CREATE TRIGGER IF NOT EXISTS trg_agent_sessions_platform_mcp_token AFTER DELETE ON agent_sessions "
           "BEGIN DELETE FROM agent_platform_mcp_tokens WHERE session_id = OLD.session_id; END",
       }) {
    if (auto r = ex.Exec(sql); !r) return Fail(r.error());
  }
  return Ok();
}

void Register(::orv::contract::Group root, const ModuleContext& ctx) {
  ctx.Service<Settings>().Configure(ctx.settings.Sys.Host, ctx.settings.Sys.Port, ctx.local_mode);
  ctx.Service<kit::PlatformMCPSlot>().Set(
      {.enabled = [&ctx] { return Enabled(ctx); },
       .endpoint_url = [&ctx] { return EndpointURL(ctx); },
       .ensure_session_token = [&ctx](model::Session& session) { return EnsureSessionToken(ctx, session); }});
  if (!ctx.local_mode) return;
  root.Post(kPath, ::orv::contract::Access::kOpen,
            [](const ModuleContext& c, http::ResponseWriter& w, const http::Request& r) { Handle(c, w, r); })
      .Does("Call", "One JSON-RPC 2.0 request of an MCP client to the platform's tools, and its reply")
      .Token({"PlatformMCPToken",
              "The token of one session that runs an external agent: this server hands it to the agent it starts, "
              "in the agent's MCP server entry (\"Authorization: Bearer <token>\"); X-Vantrel-MCP-Token also "
              "carries it. It acts as that session and its owner"})
      .Takes<RpcRequestDoc>()
      .Answers<RpcReplyDoc>()
      .AlsoAnswers(202, "a notification, or the client's response to a request: taken, no body")
      .Fails(401, "No token, or one that no session holds")
      .Fails(403, "Not from a program of this machine: a peer that is not loopback, or a request with an Origin "
                  "(a web page)")
      .NeverFails(400);
}

}  // namespace orv::agent::platformmcp
