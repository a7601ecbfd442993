// Chat-record import: an exported chat history becomes a session in which AI roles speak as the
// chat's members. The preview reads the upload and stores nothing; the import makes (or reuses)
// the user's roles, the session and its messages with their original times in one transaction.
// What the user said in the exported chat is kept as an outside record, never as an
// instruction to the agent.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/model/role.h"
#include "modules/agent/session/import_export.h"
#include "modules/agent/session/push_message.h"
#include "modules/agent/session/records_config.h"
#include "modules/agent/session/session.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/http/multipart.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using orv::contract::Access;
using identity::User;
using model::Role;
using model::Session;

constexpr size_t kMaxUploadBytes = 128ull * 1024 * 1024;
constexpr std::string_view kImportPlatform = "weixin";

struct Upload {
  std::string file;
  std::string session_name;
  std::string user_sender_id;
};

Result<Upload> ReadUpload(const http::Request& r) {
  if (r.body.size() > kMaxUploadBytes) return Fail(response::BadRequest("上传文件过大或格式错误"));
  auto form = http::ParseMultipart(r, kMaxUploadBytes);
  if (!form) return Fail(response::BadRequest("上传文件过大或格式错误"));
  const http::UploadedFile* file = (*form)->File("file");
  if (!file) return Fail(response::BadRequest("请选择聊天记录 JSON 文件"));
  auto bytes = file->ReadAll();
  if (!bytes) return Fail(bytes.error());
  return Upload{std::move(*bytes), str::Trim((*form)->Value("session_name")), str::Trim((*form)->Value("user_sender_id"))};
}

Result<ParsedImport> ReadExport(const Upload& upload, int64_t user_id) {
  auto parsed = ParseChatExport(upload.file);
  if (!parsed) return Fail(response::BadRequest(parsed.error().message));
  for (auto& member : parsed->members) member.role_id = ImportRoleID(user_id, member.sender_id);
  return parsed;
}

Json MembersJson(const ParsedImport& p) {
  Json out = Json::array();
  for (const auto& m : p.members) {
    Json j = Json::object();
    j["sender_id"] = m.sender_id;
    j["name"] = m.name;
    j["message_count"] = m.message_count;
    j["role_id"] = m.role_id;
    out.push_back(std::move(j));
  }
  return out;
}

Result<Json> Preview(const Module&, http::Request& r, const User& user) {
  auto upload = ReadUpload(r);
  if (!upload) return Fail(upload.error());
  auto p = ReadExport(*upload, user.id);
  if (!p) return Fail(p.error());
  Json j = Json::object();
  j["chat_name"] = p->chat_name;
  j["chat_type"] = p->chat_type;
  j["member_count"] = p->members.size();
  j["message_count"] = p->total;
  j["text_count"] = p->messages.size();
  j["skipped_count"] = p->total - static_cast<int64_t>(p->messages.size());
  j["members"] = MembersJson(*p);
  j["private_possible"] = p->members.size() == 2;
  return j;
}

Role NewImportRole(const ImportMember& member, int64_t user_id) {
  Role role;
  role.role_id = member.role_id;
  role.name = member.name;
  role.description = "从聊天记录导入的角色：" + member.name;
  role.prompt = fmt::format(
      "你正在 AI 对话中扮演“{}”。\n\n这是一个从历史聊天记录导入的角色。回复时尽量延续该成员在历史对话中的表达习惯、"
      "关注点和语气。\n不要声称你就是现实中的本人；如果缺少信息，就基于当前上下文如实说明。",
      member.name);
  role.color = ImportRoleColor(member.sender_id);
  role.created_by = user_id;
  role.enabled_skills_json = "[]";
  role.is_active = true;
  return role;
}

// The user's role for the member: the one made by an earlier import of theirs, else a new one.
Result<Role> EnsureImportRole(db::Tx& tx, const ImportMember& member, int64_t user_id) {
  auto found = db::Query(tx, model::RoleModel()).Where("role_id = ?", {db::V(member.role_id)}).Take();
  if (!found) return Fail(found.error());
  if (*found) {
    if ((*found)->created_by != user_id) return Fail(response::BadRequest("导入角色与已有角色冲突"));
    return std::move(**found);
  }
  Role role = NewImportRole(member, user_id);
  if (auto ok = db::Insert(tx, model::RoleModel(), role); !ok) return Fail(ok.error());
  return role;
}

Json TextBlock(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

Json RoleSenderMeta(const Role& role) {
  Json meta = Json::object();
  meta["type"] = "sender_meta";
  meta["role_id"] = role.role_id;
  meta["name"] = role.name;
  meta["avatar_url"] = role.avatar_url;
  meta["color"] = role.color;
  return meta;
}

// What the user wrote in the exported chat: an outside record naming the chat and the sender.
Json UserSenderMeta(const ParsedImport& p, const ImportMember& user_member, bool group) {
  Json meta = Json::object();
  meta["type"] = "sender_meta";
  meta["external_message"] = true;
  meta["display_formatted"] = false;
  meta["platform"] = std::string(kImportPlatform);
  meta["platform_name"] = PushPlatformName(kImportPlatform);
  meta["conversation_type"] = group ? "group" : "private";
  meta["conversation_name"] = group ? p.chat_name : "";
  meta["sender_id"] = user_member.sender_id;
  meta["sender_name"] = user_member.name;
  return meta;
}

Json GroupConfig(Json config, const std::vector<Role>& roles) {
  Json participants = Json::array();
  for (const auto& role : roles) {
    Json p = Json::object();
    p["role_id"] = role.role_id;
    p["name"] = role.name;
    p["avatar_url"] = role.avatar_url.empty() ? Json(nullptr) : Json(role.avatar_url);
    p["color"] = role.color;
    p["mention_key"] = role.name;
    p["enabled"] = true;
    participants.push_back(std::move(p));
  }
  config["group_participants"] = std::move(participants);
  config["enabled_skills"] = Json::array();
  config["group_max_handoffs"] = 6;
  config["group_unread_context_max_messages"] = 1000;
  config["flow_sessions"] = Json::object();
  return config;
}

Session NewImportSession(const Json& config, const std::vector<Role>& roles, bool private_import,
                         const std::string& name, int64_t user_id) {
  Session s;
  s.session_id = crypto::RandomUUID();
  s.user_id = user_id;
  s.runtime = std::string(model::kDefaultRuntime);
  s.max_turns = model::kDefaultMaxTurns;
  s.name = name;
  s.last_activity = Time::Now();
  if (private_import) {
    const Role& role = roles.front();
    s.session_type = "ai";
    s.config_json = json::Dump(config);
    s.role_id = role.role_id;
    s.role_name = role.name;
    s.role_avatar_url = role.avatar_url;
    s.role_color = role.color;
    s.system_prompt = role.prompt;
  } else {
    s.session_type = "group";
    s.config_json = json::Dump(GroupConfig(config, roles));
    s.system_prompt = "AI 群聊会话";
  }
  return s;
}

Time MessageTime(int64_t create_time) { return create_time <= 0 ? Time::Now() : LocalUnixTime(create_time); }

struct ImportPlan {
  const ParsedImport* parsed = nullptr;
  std::string user_sender_id;
  std::string session_name;
  bool private_import = false;
};

Result<Session> StoreImport(const Module& m, const ImportPlan& plan, int64_t user_id) {
  const ParsedImport& p = *plan.parsed;
  Session session;
  auto done = m.ctx.db->Transaction([&](db::Tx& tx) -> Result<> {
    std::vector<Role> roles;
    std::map<std::string, size_t> role_of_sender;
    const ImportMember* user_member = nullptr;
    for (const auto& member : p.members) {
      if (member.sender_id == plan.user_sender_id) {
        user_member = &member;
        continue;
      }
      auto role = EnsureImportRole(tx, member, user_id);
      if (!role) return Fail(role.error());
      role_of_sender[member.sender_id] = roles.size();
      roles.push_back(std::move(*role));
    }
    if (roles.empty()) return Fail(response::BadRequest("导入后至少需要一个 AI 角色"));
    Json config = BuildInitialConfig(m.ctx, Json{{"permission_mode", "bypassPermissions"}});
    session = NewImportSession(config, roles, plan.private_import, plan.session_name, user_id);
    if (auto ok = model::InsertSession(tx, session); !ok) return Fail(ok.error());

    for (const auto& message : p.messages) {
      model::Message row;
      row.message_id = crypto::RandomUUID();
      row.session_id = session.session_id;
      row.status = "completed";
      row.created_at = row.updated_at = MessageTime(message.create_time);
      Json blocks = Json::array();
      if (user_member && message.sender_id == plan.user_sender_id) {
        row.role = "user";
        blocks.push_back(UserSenderMeta(p, *user_member, !plan.private_import));
        row.external_key = PushExternalKey(session.session_id, kImportPlatform, "import:" + row.message_id);
      } else {
        row.role = "assistant";
        if (!plan.private_import) blocks.push_back(RoleSenderMeta(roles[role_of_sender[message.sender_id]]));
      }
      blocks.push_back(TextBlock(message.text));
      row.content_json = record::JsonText(blocks);
      if (auto ok = db::Insert(tx, model::MessageModel(), row); !ok) return Fail(ok.error());
    }
    const Time now = Time::Now();
    auto updated = db::UpdateById(tx, model::SessionModel(), session.id,
                                  {{"message_count", db::V(static_cast<int64_t>(p.messages.size()))},
                                   {"last_activity", db::V(now.DBText())}});
    if (!updated) return Fail(updated.error());
    return {};
  });
  if (!done) return Fail(done.error());
  return db::FindById(*m.ctx.db, model::SessionModel(), session.id);
}

Result<Json> Execute(const Module& m, http::Request& r, const User& user) {
  auto upload = ReadUpload(r);
  if (!upload) return Fail(upload.error());
  auto p = ReadExport(*upload, user.id);
  if (!p) return Fail(p.error());
  ImportPlan plan{&*p, upload->user_sender_id, upload->session_name, false};
  if (plan.session_name.empty()) plan.session_name = p->chat_name.empty() ? "导入会话" : p->chat_name;
  if (!plan.user_sender_id.empty()) {
    bool member = std::any_of(p->members.begin(), p->members.end(),
                              [&](const ImportMember& x) { return x.sender_id == plan.user_sender_id; });
    if (!member) return Fail(response::BadRequest("选择的用户方不在聊天成员中"));
  }
  plan.private_import = !plan.user_sender_id.empty() && p->members.size() == 2;
  auto session = StoreImport(m, plan, user.id);
  if (!session) return Fail(session.error());
  Json j = Json::object();
  j["session"] = SessionResponse(*session);
  j["session_type"] = plan.private_import ? "ai" : "group";
  j["imported_messages"] = p->messages.size();
  j["members"] = MembersJson(*p);
  return j;
}

}  // namespace

void MountImport(orv::contract::Group& g, const Module& m) {
  auto bind = [m](auto fn) {
    return [m, fn](const orv::contract::ModuleContext&, http::Request& r, const User& u) { return fn(m, r, u); };
  };
  g.Post("/sessions/import/preview", Access::kSignedIn, bind(Preview));
  g.Post("/sessions/import", Access::kSignedIn, bind(Execute));
}

}  // namespace orv::agent::session
