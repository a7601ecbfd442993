// The MCP server records under /api/agent/mcp-servers. Each signed-in user keeps their own
// list: the owner is always the caller, and the id, owner and times are the store's.
#include <charconv>

#include "common/auth/request.h"
#include "common/handler/body.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/mcp/mcp.h"
#include "platform/core/log.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "platform/json/writer.h"

namespace orv::agent::mcp {

using orv::contract::Access;
using orv::contract::ModuleContext;
using identity::User;
using model::McpServer;

namespace {

constexpr std::string_view kNotFound = "MCP 服务不存在";

// The members a body may set; is_enabled only on update (a new server starts enabled).
const handler::Binder<McpServer>& FieldsBinder() {
  using S = McpServer;
  static const auto b = handler::Binder<S>::Of(&S::name, &S::description, &S::server_type, &S::command,
                                               &S::args_json, &S::env_json, &S::url);
  return b;
}

const handler::Binder<McpServer>& UpdateBinder() {
  using S = McpServer;
  static const auto b = handler::Binder<S>::Of(&S::name, &S::description, &S::server_type, &S::command,
                                               &S::args_json, &S::env_json, &S::url, &S::is_enabled);
  return b;
}

// A server record as the routes answer it. "args" and "env" travel as the JSON text they are
// stored as.
struct ServerAnswer {
  int64_t id = 0;
  Time created_at, updated_at;
  std::optional<int64_t> user_id;
  std::string name, description, server_type, command, args, env, url;
  bool is_enabled = true;
};
BOOST_DESCRIBE_STRUCT(ServerAnswer, (), (id, created_at, updated_at, user_id, name, description, server_type, command,
                                         args, env, url, is_enabled))

// What a create or an update body may carry (is_enabled on update only).
struct ServerBody {
  std::string name, description, server_type, command, args, env, url;
  std::optional<bool> is_enabled;
};
BOOST_DESCRIBE_STRUCT(ServerBody, (), (name, description, server_type, command, args, env, url, is_enabled))
const db::RecordFields<ServerBody>& Fields(const ServerBody*) {
  using S = McpServer;
  static const db::RecordFields<ServerBody> f = {
      {&ServerBody::name, {.max_length = db::TextLimitOf(&S::name)}},
      {&ServerBody::description, {.max_length = db::TextLimitOf(&S::description)}},
      {&ServerBody::server_type, {.doc = "\"stdio\" when empty", .max_length = db::TextLimitOf(&S::server_type)}},
      {&ServerBody::command, {.doc = "the program a stdio server starts with", .max_length = db::TextLimitOf(&S::command)}},
      {&ServerBody::args, {.doc = "a text holding a JSON list of the arguments, e.g. \"[\\\"-y\\\", \\\"server\\\"]\""}},
      {&ServerBody::env, {.doc = "a text holding a JSON object of environment variables, e.g. \"{\\\"KEY\\\": \\\"v\\\"}\""}},
      {&ServerBody::url, {.doc = "the address of a server that is not stdio", .max_length = db::TextLimitOf(&S::url)}},
  };
  return f;
}

ServerAnswer AnswerOf(const McpServer& s) {
  ServerAnswer a = record::Project<ServerAnswer>(s);
  a.args = s.args_json;
  a.env = s.env_json;
  return a;
}

Json ToResponse(const McpServer& s) { return record::ToJson(AnswerOf(s)); }

// The path's id; text that is not a whole number names no record.
std::optional<int64_t> PathId(const http::Request& r) {
  const std::string v = r.Param("server_id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id, 10);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || id <= 0) return std::nullopt;
  return id;
}

// The caller's record of the path's id; another user's record is as missing as no record.
Result<McpServer> LoadOwned(db::Executor& ex, const http::Request& r, const User& user) {
  auto id = PathId(r);
  if (!id) return Fail(response::NotFound(std::string(kNotFound)));
  auto row = db::Query(ex, model::McpServerModel())
                 .Where("\"id\" = ? AND \"user_id\" = ?", {db::V(*id), db::V(user.id)})
                 .Take();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(response::NotFound(std::string(kNotFound)));
  return std::move(**row);
}

// Written record by record: the answer is the one copy of the records beside the rows.
Result<json::EncodedText> List(const ModuleContext& mc, http::Request&, const User& user) {
  auto rows = db::Query(*mc.db, model::McpServerModel())
                  .Where("\"user_id\" = ?", {db::V(user.id)})
                  .Order("\"id\" asc")
                  .All();
  if (!rows) return Fail(rows.error());
  json::EncodedText list;
  json::TextWriter w(list.text);
  w.BeginArray();
  for (const auto& s : *rows) record::WriteJson(w, AnswerOf(s));
  w.EndArray();
  return list;
}

Result<Json> Create(const ModuleContext& mc, http::Request& r, const User& user) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  McpServer s;
  if (auto ok = FieldsBinder().Apply(*body, s); !ok) return Fail(ok.error());
  s.user_id = user.id;
  s.is_enabled = true;
  if (s.server_type.empty()) s.server_type = "stdio";
  if (auto inserted = db::Insert(*mc.db, model::McpServerModel(), s); !inserted) return Fail(inserted.error());
  return ToResponse(s);
}

// Members present replace the stored ones; a member of the wrong type is passed over and the
// others still apply.
void ApplyEachMember(const Json& body, McpServer& s) {
  for (const auto& key : UpdateBinder().Keys()) {
    auto it = body.find(key);
    if (it == body.end()) continue;
    Json one = Json::object();
    one[key] = *it;
    (void)UpdateBinder().Apply(one, s);
  }
}

Result<Json> Update(const ModuleContext& mc, http::Request& r, const User& user) {
  auto found = LoadOwned(*mc.db, r, user);
  if (!found) return Fail(found.error());
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto written = db::Modify<McpServer>(*mc.db, model::McpServerModel(), "\"id\" = ? AND \"user_id\" = ?",
                                       {db::V(found->id), db::V(user.id)}, [&](McpServer& rec) -> Result<> {
                                         ApplyEachMember(*body, rec);
                                         return Ok();
                                       });
  if (!written && db::IsRowMissing(written.error())) return Fail(response::NotFound(std::string(kNotFound)));
  if (!written) return Fail(written.error());
  return ToResponse(*written);
}

Result<Json> Delete(const ModuleContext& mc, http::Request& r, const User& user) {
  if (auto id = PathId(r)) {
    auto removed = db::DeleteWhere(*mc.db, model::McpServerModel(), "\"id\" = ? AND \"user_id\" = ?",
                                   {db::V(*id), db::V(user.id)});
    if (!removed) return Fail(removed.error());
  }
  return record::ToJson(record::Success{});
}

void AddTools(const ModuleContext& ctx) {
  if (!ctx.db) return;
  auto& registry = ctx.Service<kit::ToolRegistry>();
  for (auto& tool : ToolDefinitions(ctx.db)) {
    const std::string name = tool.name;
    if (auto added = registry.Add(std::move(tool)); !added) log::Out("[MCP] " + name + ": " + added.error().message);
  }
}

}  // namespace

void Register(orv::contract::Group group, const ModuleContext& ctx) {
  group.Get("/mcp-servers", Access::kSignedIn, List)
      .Does("List", "The caller's MCP servers")
      .AnswersList<ServerAnswer>();
  group.Post("/mcp-servers", Access::kSignedIn, Create)
      .Does("Create", "Adds an MCP server")
      .Takes<ServerBody>().Answers<ServerAnswer>();
  group.Put("/mcp-servers/{server_id}", Access::kSignedIn, Update)
      .Does("Update", "Changes an MCP server")
      .Takes<ServerBody>().Answers<ServerAnswer>();
  group.Delete("/mcp-servers/{server_id}", Access::kSignedIn, Delete)
      .Does("Delete", "Removes an MCP server")
      .Answers<record::Success>();
  AddTools(ctx);
}

}  // namespace orv::agent::mcp
