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
#include "modules/agent/role/personal.h"
#include "modules/agent/role/role.h"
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
using orv::contract::FormField;
using identity::User;
using model::Role;
using model::Session;

// The limit, 134,217,728 bytes, is on the whole multipart body, so the exported file itself must
// be slightly smaller to leave room for the form's boundaries and other fields.
constexpr size_t kMaxUploadBytes = 128ull * 1024 * 1024;
// Written into the sender meta of the user's own messages and also passed to PushExternalKey, so
// both name the same platform.
constexpr std::string_view kImportPlatform = "weixin";
// One import makes at most this many roles; the members after them (fewest messages) share one.
constexpr size_t kMostImportRoles = 500;
constexpr std::string_view kSharedRoleName = "其他成员";
// Suffixed ids tried when another user holds a member's role id.

struct Upload {
  std::string file;
  // Both text fields are trimmed by ReadUpload, so a value of blanks alone counts as not given.
  std::string session_name;
  std::string user_sender_id;
};

// Shared by Preview and Execute. The body size is checked before parsing, so an oversized request
// is refused without its parts being read. A missing file has its own message, and an error while
// reading the file's bytes is passed on unchanged.
Result<Upload> ReadUpload(const http::Request& r) {
  if (r.BodySize() > kMaxUploadBytes) return Fail(response::BadRequest("上传文件过大或格式错误"));
  auto form = http::ParseMultipart(r, kMaxUploadBytes);
  if (!form) return Fail(response::BadRequest("上传文件过大或格式错误"));
  const http::UploadedFile* file = (*form)->File("file");
  if (!file) return Fail(response::BadRequest("请选择聊天记录 JSON 文件"));
  auto bytes = file->ReadAll();
  if (!bytes) return Fail(bytes.error());
  return Upload{std::move(*bytes), str::Trim((*form)->Value("session_name")), str::Trim((*form)->Value("user_sender_id"))};
}

// The role id a member's role takes for this user (role::UsableRoleId).
Result<std::string> UsableImportRoleId(db::Executor& ex, const std::string& preferred, int64_t user_id) {
  // An empty id without an error means no usable id was found. It becomes a 400 here, so callers
  // get either an error or an id that is not empty; AssignImportRoles relies on that for
  // shared_id.
  auto id = role::UsableRoleId(ex, preferred, user_id);
  if (id && id->empty()) return Fail(response::BadRequest("导入角色与已有角色冲突"));
  return id;
}

// The id of the one role that the members beyond kMostImportRoles share: a digest of an empty
// sender id, which no member has.
std::string SharedRolePreferredId(int64_t user_id) { return ImportRoleID(user_id, ""); }

// Gives every member but the user the role id it is imported under; returns how many members
// share the one role.
Result<size_t> AssignImportRoles(db::Executor& ex, ParsedImport& p, int64_t user_id, std::string_view user_sender_id) {
  // Members are taken in the order of p.members, most messages first, so the cap leaves the
  // quietest without a role of their own. With 503 members besides the user, the first 500 get
  // their own ids, the last 3 get shared_id, and 3 is returned.
  size_t own_roles = 0, sharing = 0;
  std::string shared_id;
  for (auto& member : p.members) {
    if (member.sender_id == user_sender_id) {
      // The id is not checked for use by others, since StoreImport makes no role for the user's
      // own member. That member also takes no place under the cap.
      member.role_id = ImportRoleID(user_id, member.sender_id);
      continue;
    }
    if (own_roles < kMostImportRoles) {
      auto id = UsableImportRoleId(ex, ImportRoleID(user_id, member.sender_id), user_id);
      if (!id) return Fail(id.error());
      member.role_id = std::move(*id);
      ++own_roles;
      continue;
    }
    // Empty means not looked up yet. The shared id is resolved at the first member beyond the cap
    // and reused for the rest, so an import within the cap never asks for it.
    if (shared_id.empty()) {
      auto id = UsableImportRoleId(ex, SharedRolePreferredId(user_id), user_id);
      if (!id) return Fail(id.error());
      shared_id = std::move(*id);
    }
    member.role_id = shared_id;
    ++sharing;
  }
  return sharing;
}

// A parse failure carries its text in the error's message; it is wrapped as a bad request so that
// the client sees that text.
Result<ParsedImport> ReadExport(const Upload& upload) {
  auto parsed = ParseChatExport(upload.file);
  if (!parsed) return Fail(response::BadRequest(parsed.error().message));
  return parsed;
}

// Says in an answer that some members share one role.
void AddSharedRoleNote(Json& answer, size_t sharing) {
  // With nobody sharing, neither field is added, so a client must treat both as optional.
  if (sharing == 0) return;
  answer["shared_role_members"] = sharing;
  answer["notice"] = fmt::format("聊天成员较多：消息最多的 {} 位成员各有一个角色，其余 {} 位共用角色“{}”",
                                 kMostImportRoles, sharing, kSharedRoleName);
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

// Runs the same reading and role assignment as Execute but outside a transaction and without
// inserting anything. The role ids shown are therefore a forecast: Execute works them out again,
// and an id taken in between can change the outcome.
Result<Json> Preview(const Module& m, http::Request& r, const User& user) {
  auto upload = ReadUpload(r);
  if (!upload) return Fail(upload.error());
  auto p = ReadExport(*upload);
  if (!p) return Fail(p.error());
  auto sharing = AssignImportRoles(*m.ctx.db, *p, user.id, upload->user_sender_id);
  if (!sharing) return Fail(sharing.error());
  Json j = Json::object();
  j["chat_name"] = p->chat_name;
  j["chat_type"] = p->chat_type;
  j["member_count"] = p->members.size();
  j["message_count"] = p->total;
  j["text_count"] = p->messages.size();
  // Messages of the file that are not kept as text: with 120 in total and 90 kept, 30 are skipped.
  // The size is cast so that the subtraction stays signed.
  j["skipped_count"] = p->total - static_cast<int64_t>(p->messages.size());
  j["members"] = MembersJson(*p);
  // Only says that a private chat is possible. Execute makes one when the caller has also chosen
  // which of the two members they are.
  j["private_possible"] = p->members.size() == 2;
  AddSharedRoleNote(j, *sharing);
  return j;
}

// For the shared role nothing but the id is taken from the member, and all sharing members have
// the same id. So the role comes out the same whichever of them is met first.
Role NewImportRole(const ImportMember& member, int64_t user_id, bool shared) {
  Role role;
  role.role_id = member.role_id;
  role.name = shared ? std::string(kSharedRoleName) : member.name;
  role.description = "从聊天记录导入的角色：" + role.name;
  role.prompt = fmt::format(
      "你正在 AI 对话中扮演“{}”。\n\n这是一个从历史聊天记录导入的角色。回复时尽量延续该成员在历史对话中的表达习惯、"
      "关注点和语气。\n不要声称你就是现实中的本人；如果缺少信息，就基于当前上下文如实说明。",
      role.name);
  // The empty sender id gives the shared role one fixed colour, not that of the member who
  // happened to cause its creation.
  role.color = ImportRoleColor(shared ? "" : member.sender_id);
  role.created_by = user_id;
  role.enabled_skills_json = "[]";
  role.is_active = true;
  return role;
}

// The user's role under the member's assigned id: the one made by an earlier import of theirs,
// else a new one (the shared role for a member beyond the cap).
Result<Role> EnsureImportRole(db::Tx& tx, const ImportMember& member, int64_t user_id, bool shared) {
  // Runs in the import's transaction, after AssignImportRoles has filled role_id. A role found
  // here is used as it stands: its name, prompt and colour are not overwritten by the new export.
  // The owner is checked again before reuse.
  auto found = db::Query(tx, model::RoleModel()).Where("role_id = ?", {db::V(member.role_id)}).Take();
  if (!found) return Fail(found.error());
  if (*found) {
    if ((*found)->created_by != user_id) return Fail(response::BadRequest("导入角色与已有角色冲突"));
    return std::move(**found);
  }
  Role role = NewImportRole(member, user_id, shared);
  if (auto aside = role::SetAsideLeftKnowledge(tx, role.role_id); !aside) return Fail(aside.error());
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
  // The external_message flag marks the block as a record from outside. The conversation name is
  // filled for groups only; in a private chat it stays empty and sender_name tells who wrote.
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

// Takes the config by value and returns the changed copy, so the caller's stays as it was. The
// participants follow the order of roles, and a role without an avatar gets null here, whereas
// RoleSenderMeta passes the empty string.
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
    // Needs at least one role; StoreImport refuses an empty list before calling. A private import
    // has two members, one of them the user, so the front role is the other side. Its name,
    // avatar, colour and prompt are copied into the session.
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

// A time of zero or less is unknown, so such a message gets the moment of the import instead of a
// date around 1970.
Time MessageTime(int64_t create_time) { return create_time <= 0 ? Time::Now() : LocalUnixTime(create_time); }

struct ImportPlan {
  // Not owned: it points at the caller's ParsedImport, which must outlive the plan. StoreImport
  // writes the role ids into it, and Execute reads them back for its answer.
  ParsedImport* parsed = nullptr;
  std::string user_sender_id;
  std::string session_name;
  bool private_import = false;
};

Result<Session> StoreImport(const Module& m, const ImportPlan& plan, int64_t user_id, size_t& sharing) {
  ParsedImport& p = *plan.parsed;
  Session session;
  // A failure returned from any step inside ends the whole import, so roles, session and messages
  // are stored together or not at all. The results leave the lambda through session, sharing and
  // p, which it holds by reference.
  auto done = m.ctx.db->Transaction([&](db::Tx& tx) -> Result<> {
    auto shared_members = AssignImportRoles(tx, p, user_id, plan.user_sender_id);
    if (!shared_members) return Fail(shared_members.error());
    sharing = *shared_members;
    std::vector<Role> roles;
    std::map<std::string, size_t> role_of_sender;
    std::map<std::string, size_t> role_index;  // role id -> position in roles
    std::map<std::string, std::string> shared_name;  // sender id -> name, for members sharing a role
    const ImportMember* user_member = nullptr;
    size_t own_roles = 0;
    for (const auto& member : p.members) {
      if (member.sender_id == plan.user_sender_id) {
        user_member = &member;
        continue;
      }
      // This count must agree with AssignImportRoles: same member order, user skipped. Because of
      // the post-increment, members counted 0 to 499 have their own role and those from 500 on
      // share one.
      const bool shared = own_roles++ >= kMostImportRoles;
      if (shared) shared_name[member.sender_id] = member.name;
      // Catches the second and later sharing members: their role id is already in role_index, so
      // they point at the same entry. With 503 members besides the user, the 501st adds the shared
      // role at position 500 and the last two reuse that position.
      if (auto known = role_index.find(member.role_id); known != role_index.end()) {
        role_of_sender[member.sender_id] = known->second;
        continue;
      }
      auto role = EnsureImportRole(tx, member, user_id, shared);
      if (!role) return Fail(role.error());
      role_index[member.role_id] = roles.size();
      role_of_sender[member.sender_id] = roles.size();
      roles.push_back(std::move(*role));
    }
    // Happens when the user is the only member of the chat, for instance. NewImportSession takes
    // roles.front() for a private import, so this check has to come first.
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
      // When no user side was chosen user_member stays null, and every message is stored as an
      // assistant message spoken by a role.
      if (user_member && message.sender_id == plan.user_sender_id) {
        row.role = "user";
        blocks.push_back(UserSenderMeta(p, *user_member, !plan.private_import));
        // Built from the row's fresh random id, so importing the same export again does not repeat
        // an earlier key.
        row.external_key = PushExternalKey(session.session_id, kImportPlatform, "import:" + row.message_id);
      } else {
        row.role = "assistant";
        // A private session has one speaker, whose name, avatar and colour are already on the
        // session row, so its assistant messages carry text alone. In a group each message must
        // say which role speaks.
        if (!plan.private_import) {
          Json meta = RoleSenderMeta(roles[role_of_sender[message.sender_id]]);
          // A member sharing a role still shows under their own name.
          if (auto own = shared_name.find(message.sender_id); own != shared_name.end()) meta["name"] = own->second;
          blocks.push_back(std::move(meta));
        }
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
  // Reads the row again after the transaction, because the local session does not have the message
  // count and last activity set by the update.
  return db::FindById(*m.ctx.db, model::SessionModel(), session.id);
}

Result<Json> Execute(const Module& m, http::Request& r, const User& user) {
  auto upload = ReadUpload(r);
  if (!upload) return Fail(upload.error());
  auto p = ReadExport(*upload);
  if (!p) return Fail(p.error());
  ImportPlan plan{&*p, upload->user_sender_id, upload->session_name, false};
  // The name falls back from the caller's to the chat's, then to a fixed one, so the session
  // always has a name.
  if (plan.session_name.empty()) plan.session_name = p->chat_name.empty() ? "导入会话" : p->chat_name;
  if (!plan.user_sender_id.empty()) {
    bool member = std::any_of(p->members.begin(), p->members.end(),
                              [&](const ImportMember& x) { return x.sender_id == plan.user_sender_id; });
    // An unknown id would match no message, yet a two-member chat would still count as private and
    // keep only its first role on the session.
    if (!member) return Fail(response::BadRequest("选择的用户方不在聊天成员中"));
  }
  plan.private_import = !plan.user_sender_id.empty() && p->members.size() == 2;
  size_t sharing = 0;
  auto session = StoreImport(m, plan, user.id, sharing);
  if (!session) return Fail(session.error());
  Json j = Json::object();
  j["session"] = SessionResponse(*session);
  j["session_type"] = plan.private_import ? "ai" : "group";
  j["imported_messages"] = p->messages.size();
  j["members"] = MembersJson(*p);
  AddSharedRoleNote(j, sharing);
  return j;
}

}  // namespace

void MountImport(orv::contract::Group& g, const Module& m) {
  // Adapts Preview and Execute to the router's handler signature. The module is captured by value,
  // so the handlers don't depend on the reference given to MountImport staying valid after it
  // returns.
  auto bind = [m](auto fn) {
    return [m, fn](const orv::contract::ModuleContext&, http::Request& r, const User& u) { return fn(m, r, u); };
  };
  g.Post("/sessions/import/preview", Access::kSignedIn, bind(Preview))
      .Does("ImportPreview", "What importing a chat export would make: members and message counts")
      .TakesForm({{"file", FormField::kFile, true, "the chat export (JSON)"}})
      .Answers<ImportPreviewAnswer>();
  g.Post("/sessions/import", Access::kSignedIn, bind(Execute))
      .Does("Import", "Imports a chat export as a new session, its members as roles")
      .TakesForm({{"file", FormField::kFile, true, "the chat export (JSON)"},
                  {"session_name", FormField::kText, false, "the new session's name; the chat's when empty"},
                  {"user_sender_id", FormField::kText, false, "the member who is the caller (a two-member chat then "
                                                               "becomes a private one)"}})
      .Answers<ImportAnswer>();
}

}  // namespace orv::agent::session
