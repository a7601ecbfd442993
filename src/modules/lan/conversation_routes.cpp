// The owner's conversation routes under "/api/lan": private and group conversations, the
// members of a group, removal of a copy and messages; and the upkeep that keeps this node's AI
// members of groups in line with their roles.
#include <fmt/format.h>

#include <algorithm>

#include "common/auth/request.h"
#include "common/response/response.h"
#include "modules/lan/answers.h"
#include "modules/lan/contacts.h"
#include "modules/lan/lan.h"
#include "modules/lan/local_api.h"
#include "modules/lan/store.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::lan {

using contract::Access;
using contract::ModuleContext;
using identity::User;

namespace {

Manager& ManagerFor(const ModuleContext& c) { return *ManagerOf(c); }

// An absent key becomes null, so the answer carries the same fields for private and group
// sessions.
Json Copied(const Json& config, std::string_view key) {
  return config.contains(key) ? config[std::string(key)] : Json();
}

// A config that does not parse, or is no object, is answered as an empty one, which makes the
// three fields copied from it null. A pin time is given only while the session is pinned.
Json LanSessionResponse(const agent::model::Session& s) {
  auto parsed = json::Parse(s.config_json);
  const Json config = parsed && parsed->is_object() ? *parsed : Json::object();
  return Json{{"id", s.id},
              {"session_id", s.session_id},
              {"user_id", s.user_id},
              {"type", s.session_type},
              {"runtime", s.runtime},
              {"name", s.name},
              {"config", config},
              {"message_count", s.message_count},
              {"unread_count", s.unread_count},
              {"is_pinned", s.is_pinned},
              {"pinned_at", s.is_pinned && s.pinned_at ? Json(s.pinned_at->RFC3339Nano()) : Json()},
              {"last_activity", s.last_activity.RFC3339Nano()},
              {"created_at", s.created_at.RFC3339Nano()},
              {"updated_at", s.updated_at.RFC3339Nano()},
              {"chat_with", Copied(config, "chat_with")},
              {"group_participants", Copied(config, "group_participants")},
              {"group_avatar_url", Copied(config, "group_avatar_url")}};
}

// Stored content that is not a JSON array is answered as null instead of failing the request.
Json LanMessageResponse(const agent::model::Message& m) {
  auto content = json::Parse(m.content_json);
  return Json{{"id", m.id},
              {"message_id", m.message_id},
              {"session_id", m.session_id},
              {"role", m.role},
              {"content", content && content->is_array() ? *content : Json()},
              {"status", m.status},
              {"created_at", m.created_at.RFC3339Nano()},
              {"updated_at", m.updated_at.RFC3339Nano()}};
}

// A list of texts in a body: absent and null give nothing; anything but texts fails.
std::optional<std::vector<std::string>> TextList(const Json& body, std::string_view key, bool& present) {
  // The flag separates a list that was not sent from an empty one. UpdateMembers depends on it:
  // without contact_node_ids the people stay, while an empty list removes them all but the owner.
  present = body.contains(key) && !body[std::string(key)].is_null();
  std::vector<std::string> out;
  if (!present) return out;
  const Json& list = body[std::string(key)];
  if (!list.is_array()) return std::nullopt;
  for (const auto& item : list) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The picture is the address the contact's node gave, not the copy cached here, because this form
// is sent to other nodes.
MemberWire PersonOf(const model::Contact& c) {
  return {"node:" + c.node_id, std::string(kHuman), c.node_id, "", c.display_name, c.remote_avatar_url, "", false};
}

// The participant id is built from node and role alone, so role r7 on node n1 is "ai:n1:r7" each
// time it is added. UpsertConversation matches on that id when it filters a peer's list.
MemberWire AIMemberOf(const std::string& self, const agent::model::Role& role) {
  return {"ai:" + self + ":" + role.role_id, std::string(kAI), self, role.role_id, role.name, role.avatar_url, role.runtime,
          false};
}

// The stored row needs both pictures, the local copy and the remote address, while the wire form
// has room for only one.
model::ConversationMember PersonRow(const model::Contact& c) {
  model::ConversationMember row = MemberRow(PersonOf(c));
  row.avatar_url = c.avatar_url;
  row.remote_avatar_url = c.remote_avatar_url;
  return row;
}

// Reads the session anew, so the answer includes what was written to it after the caller last held
// it.
Result<Json> SessionAnswer(const ModuleContext& c, const std::string& session_id, int64_t owner) {
  auto session = FindSession(*c.db, session_id, owner);
  if (!session) return Fail(session.error());
  if (!*session) return Fail(response::NotFound("会话不存在"));
  return LanSessionResponse(**session);
}

// Opens the private conversation with a contact. The local copy is made first and the peer told
// last; if the peer can't be reached the call fails, but the copy stays, and a further call finds
// it under the same id and posts again.
Result<Json> CreatePrivate(const ModuleContext& c, http::Request& r) {
  auto user = EnabledUser(c, r);
  if (!user) return Fail(user.error());
  Manager& m = ManagerFor(c);
  auto body = auth::ParseBody(r);
  if (!body || !body->is_object() || (body->contains("node_id") && !(*body)["node_id"].is_string()) ||
      str::Trim(json::GetString(*body, "node_id")).empty())
    return Fail(response::BadRequest("请选择联系人"));
  const std::string node_id = json::GetString(*body, "node_id");
  auto contact = TrustedContact(m, user->id, node_id);
  if (!contact) return Fail(response::NotFound("联系人不存在或尚未建立信任"));
  // The snapshot has to reach the contact within this call, so a contact that is not nearby is
  // turned down before anything is written.
  if (!m.Nearby(contact->node_id)) return Fail(response::BadRequest("该联系人当前不在线"));
  // The id follows from the two node ids, so a repeated call comes back to the same conversation,
  // and the receiving node can work it out for itself to check it. The delete that follows clears
  // only a tombstone, which would make UpsertConversation refuse; a live copy does not match its
  // condition.
  const std::string id = PrivateConversationID(m.NodeID(), contact->node_id);
  (void)db::DeleteWhere(*c.db, model::ConversationModel(), "owner_user_id = ? AND conversation_id = ? AND is_dismissed = ?",
                        {db::V(user->id), db::V(id), db::V(true)});
  Snapshot s{id, std::string(kPrivate), contact->display_name, contact->remote_avatar_url, m.NodeID(), 1,
             {m.LocalHumanMember(*user), PersonOf(*contact)}};
  auto applied = m.UpsertConversation(user->id, s);
  if (!applied) return Fail(applied.error());
  Json answer = LanSessionResponse(*applied->session);
  // The contact may have changed since it was looked up, so the profile sync uses a fresh row. The
  // session is then read again, and if that fails the answer built before stands.
  if (auto again = db::FindById(*c.db, model::ContactModel(), contact->id)) {
    m.SyncNodeProfile(user->id, again->node_id, again->display_name, again->avatar_url);
    if (auto fresh = SessionAnswer(c, id, user->id)) answer = *fresh;
  }
  const std::string url = contact->endpoint + "/v1/conversations/snapshot";
  // The caller waits for this post, hence the time limit of four seconds.
  if (auto sent = m.PostJSON(url, contact->cert_fingerprint, SnapshotJson(s), nullptr, std::chrono::seconds(4)); !sent) {
    log::Printf("[LAN] 创建私聊快照发送失败 node_id={} endpoint={} conversation_id={} err={}", contact->node_id, url, id,
                sent.error().message);
    return Fail(response::BadRequest("创建会话失败: " + sent.error().message));
  }
  return answer;
}

// Makes a group of the owner, the named contacts and the named roles. Everything is checked before
// the first write, so one unknown contact or role fails the whole request and leaves nothing
// behind.
Result<Json> CreateGroup(const ModuleContext& c, http::Request& r) {
  auto user = EnabledUser(c, r);
  if (!user) return Fail(user.error());
  Manager& m = ManagerFor(c);
  auto body = auth::ParseBody(r);
  bool has_contacts = false, has_roles = false;
  if (!body || !body->is_object()) return Fail(response::BadRequest("请求参数格式错误"));
  auto contact_ids = TextList(*body, "contact_node_ids", has_contacts);
  auto role_ids = TextList(*body, "role_ids", has_roles);
  for (auto key : {"name", "avatar_url"})
    if (body->contains(key) && !(*body)[key].is_string() && !(*body)[key].is_null())
      return Fail(response::BadRequest("请求参数格式错误"));
  if (!contact_ids || !role_ids) return Fail(response::BadRequest("请求参数格式错误"));
  if (contact_ids->empty()) return Fail(response::BadRequest("局域网群聊至少需要一位联系人"));
  const std::string self = m.NodeID();
  std::vector<MemberWire> members = {m.LocalHumanMember(*user)};
  // Starting the set with this node's id makes the loop pass over the owner, who is already the
  // first member.
  std::set<std::string> handled = {self};
  std::vector<model::Contact> contacts;
  for (const auto& raw : *contact_ids) {
    const std::string id = str::Trim(raw);
    if (id.empty() || handled.contains(id)) continue;
    auto contact = TrustedContact(m, user->id, id);
    if (!contact) return Fail(response::NotFound("联系人不存在或尚未建立信任: " + id));
    handled.insert(id);
    contacts.push_back(*contact);
    members.push_back(PersonOf(*contact));
  }
  std::set<std::string> roles_seen;
  for (const auto& raw : *role_ids) {
    const std::string id = str::Trim(raw);
    if (id.empty() || !roles_seen.insert(id).second) continue;
    // Naming an unusable role is an error here, whereas UpdateMembers passes over it.
    auto role = UsableRole(*c.db, user->id, id);
    if (!role) return Fail(response::NotFound("AI 角色不存在或不可用: " + id));
    members.push_back(AIMemberOf(self, *role));
  }
  std::string name = str::Trim(json::GetString(*body, "name"));
  Snapshot s{crypto::RandomUUID(), std::string(kGroup), name.empty() ? "局域网群聊" : name,
             json::GetString(*body, "avatar_url"), self, 1, members};
  // The owner's copy is committed before a contact hears of the group, so the contacts'
  // reachability has no bearing on whether it exists.
  auto applied = m.UpsertConversation(user->id, s);
  if (!applied) return Fail(applied.error());
  // Contacts that are not nearby are passed over, and the result of a post is dropped, so unlike
  // CreatePrivate an unreached contact does not fail the call. The posts run one after another
  // within the request.
  for (const auto& contact : contacts)
    if (m.Nearby(contact.node_id))
      (void)m.PostJSON(contact.endpoint + "/v1/conversations/snapshot", contact.cert_fingerprint, SnapshotJson(s), nullptr);
  return LanSessionResponse(*applied->session);
}

// Replaces a group's people if contact_node_ids is sent, and this node's AI members in every case.
// Contacts and roles are resolved before the transaction, the rows, version and session config
// change together inside it, and the peers are told only after it commits.
Result<Json> UpdateMembers(const ModuleContext& c, http::Request& r) {
  auto user = EnabledUser(c, r);
  if (!user) return Fail(user.error());
  Manager& m = ManagerFor(c);
  const int64_t owner = user->id;
  const std::string id = r.Param("conversation_id");
  const std::string self = m.NodeID();
  auto body = auth::ParseBody(r);
  bool has_contacts = false, has_roles = false;
  if (!body || !body->is_object()) return Fail(response::BadRequest("请求参数格式错误"));
  auto contact_ids = TextList(*body, "contact_node_ids", has_contacts);
  auto role_ids = TextList(*body, "role_ids", has_roles);
  if (!contact_ids || !role_ids) return Fail(response::BadRequest("请求参数格式错误"));
  // Role ids that can't be used are skipped. The resulting list is the full set of this node's AI
  // members, so a body without role_ids leaves the group with none of them.
  std::vector<agent::model::Role> roles;
  std::set<std::string> roles_seen;
  for (const auto& raw : *role_ids) {
    const std::string rid = str::Trim(raw);
    if (rid.empty() || !roles_seen.insert(rid).second) continue;
    if (auto role = UsableRole(*c.db, owner, rid)) roles.push_back(*role);
  }
  // Keyed by node id, so a contact named twice is added once. It stays empty when no contact list
  // was sent.
  std::map<std::string, model::Contact> people;
  if (has_contacts)
    for (const auto& raw : *contact_ids) {
      const std::string nid = str::Trim(raw);
      if (nid.empty() || nid == self) continue;
      auto contact = TrustedContact(m, owner, nid);
      if (!contact) return Fail(response::NotFound("联系人不存在或已被移除: " + nid));
      people[nid] = *contact;
    }
  // These are filled inside the transaction and used after it, for the broadcast, the event and
  // the answer.
  Snapshot sent;
  std::vector<std::string> earlier;
  std::string session_id;
  auto done = c.db->Transaction([&](db::Tx& tx) -> Result<> {
    auto found = FindConversation(tx, owner, id);
    if (!found) return Fail(found.error());
    if (!*found || (*found)->is_dismissed) return Fail(response::NotFound("局域网群聊不存在"));
    model::Conversation conv = **found;
    if (conv.conversation_type != kGroup) return Fail(response::BadRequest("仅局域网群聊支持成员管理"));
    auto current = ActiveMembers(tx, owner, id);
    if (!current) return Fail(current.error());
    // The nodes of the other people who stay: just those named if a list was sent, otherwise those
    // who are in the group now.
    std::set<std::string> kept;
    if (has_contacts) {
      for (const auto& [nid, contact] : people) kept.insert(nid);
    } else {
      for (const auto& row : *current)
        if (row.participant_type == kHuman && row.node_id != self && !row.node_id.empty()) kept.insert(row.node_id);
    }
    // This takes in the people about to be removed. BroadcastSnapshot needs them, as a removed
    // node learns of its removal only from a snapshot that no longer lists it.
    for (const auto& row : *current)
      if (row.participant_type == kHuman && row.node_id != self && !row.node_id.empty()) earlier.push_back(row.node_id);
    std::vector<model::ConversationMember> next;
    std::set<std::string> persons;
    bool own_person = false;
    // The owner stays, other people stay if kept, and another node's AI stays only along with that
    // node's person. This node's own AI rows always drop out here and are built again from the
    // roles. Say a group has the owner, B, C, B's AI and own role r1: with contacts [C] and roles
    // [r2] the result is the owner, C and r2.
    for (auto row : *current) {
      if (row.participant_type == kHuman && row.node_id == self) {
        own_person = true;
      } else if (row.participant_type == kHuman && kept.contains(row.node_id)) {
        // A contact named in the request also gets its present name and pictures. When no list was
        // sent nothing is found here, and the row passes unchanged.
        if (auto it = people.find(row.node_id); it != people.end()) {
          row.name = it->second.display_name;
          row.avatar_url = it->second.avatar_url;
          row.remote_avatar_url = it->second.remote_avatar_url;
        }
      } else if (row.participant_type == kAI && row.node_id != self && kept.contains(row.node_id)) {
      } else {
        continue;
      }
      if (row.participant_type == kHuman) persons.insert(row.node_id);
      next.push_back(row);
    }
    // The owner's own row is put back if the group had lost it.
    if (!own_person) {
      next.push_back(MemberRow(m.LocalHumanMember(*user)));
      persons.insert(self);
    }
    // What remains of the named people are newcomers; those already carried over are in persons.
    for (const auto& [nid, contact] : people)
      if (!persons.contains(nid)) {
        next.push_back(PersonRow(contact));
      }
    for (const auto& role : roles) next.push_back(MemberRow(AIMemberOf(self, role)));
    // An AI member of any node counts, so a group can go on without one of this node's. The test
    // stands before the first write of the transaction.
    if (std::none_of(next.begin(), next.end(), [](const auto& row) { return row.participant_type == kAI; }))
      return Fail(response::BadRequest("群聊至少需要保留一个 AI 成员"));
    if (auto written = RewriteMembers(tx, owner, id, next); !written) return written;
    // Receivers don't compare member lists: at an equal version with the same name, picture and
    // creator they see no change. Going from 4 to 5 is what makes them take the new list.
    conv.version += 1;
    if (auto saved = db::UpdateById(tx, model::ConversationModel(), conv.id, {{"version", db::V(conv.version)}}); !saved)
      return Fail(saved.error());
    // The rows are read back so that the snapshot sent and the session config both show what was
    // stored.
    auto rows = ActiveMembers(tx, owner, id);
    if (!rows) return Fail(rows.error());
    sent = SnapshotFromConversation(conv, *rows);
    auto session = FindSession(tx, conv.local_session_id, owner);
    if (!session) return Fail(session.error());
    if (!*session) return Fail(response::NotFound("会话不存在"));
    session_id = (*session)->session_id;
    auto updated = db::UpdateById(
        tx, agent::model::SessionModel(), (*session)->id,
        {{"config_json", db::V(MergeSnapshotConfig((*session)->config_json, self, LocalSnapshotFromConversation(conv, *rows)))},
         {"last_activity", db::V(Time::Now().DBText())}});
    if (!updated) return Fail(updated.error());
    return Ok();
  });
  if (!done) return Fail(done.error());
  // Sent only after the commit, so peers never hear of a change that was rolled back.
  m.BroadcastSnapshot(owner, earlier, sent);
  m.Emit({.type = "sessions_changed", .session_id = session_id});
  return SessionAnswer(c, session_id, owner);
}

// Dismisses the owner's copy only; no snapshot goes to the other members. Those who still list
// this node may send further ones, which are then answered as ignored.
Result<Json> DeleteConversation(const ModuleContext& c, http::Request& r) {
  auto user = EnabledUser(c, r);
  if (!user) return Fail(user.error());
  const std::string id = str::Trim(r.Param("conversation_id"));
  if (id.empty()) return Fail(response::BadRequest("会话标识不能为空"));
  auto session = ManagerFor(c).DismissConversation(user->id, id);
  if (!session) return Fail(session.error());
  ManagerFor(c).Emit({.type = "sessions_changed", .session_id = *session});
  return Json{{"success", true}};
}

// Stores a message and queues it for the conversation's members. The order is deliberate: the file
// manifests are built before the insert, so a file that can't be described leaves no message, and
// the session is touched only after the message has been queued.
Result<Json> SendMessage(const ModuleContext& c, http::Request& r) {
  auto user = EnabledUser(c, r);
  if (!user) return Fail(user.error());
  Manager& m = ManagerFor(c);
  auto found = FindConversation(*c.db, user->id, r.Param("conversation_id"));
  if (!found) return Fail(found.error());
  if (!*found || (*found)->is_dismissed) return Fail(response::NotFound("会话不存在"));
  const model::Conversation conv = **found;
  // Only private conversations need the other side to be online; a group message is accepted
  // whoever is nearby.
  if (conv.conversation_type == kPrivate && !m.PrivatePeerOnline(user->id, conv.conversation_id))
    return Fail(response::BadRequest("对方当前离线，私聊消息未发送"));
  auto body = auth::ParseBody(r);
  if (!body || !body->is_object() || (body->contains("text") && !(*body)["text"].is_string() && !(*body)["text"].is_null()) ||
      (body->contains("files") && !(*body)["files"].is_array() && !(*body)["files"].is_null()))
    return Fail(response::BadRequest("请求参数格式错误"));
  const std::string text = json::GetString(*body, "text");
  const Json files = body->contains("files") && (*body)["files"].is_array() ? (*body)["files"] : Json::array();
  // A file's name goes to the peer, which stores the file under it: none with a NUL byte (the
  // path goes through the path rule, which refuses one).
  for (const auto& f : files)
    if (!f.is_object() || json::GetString(f, "name").find('\0') != std::string::npos)
      return Fail(response::BadRequest("请求参数格式错误"));
  // Blank text counts as empty, but text that has something in it is kept with its spaces. Files
  // alone are enough for a message.
  if (str::Trim(text).empty() && files.empty()) return Fail(response::BadRequest("消息不能为空"));
  const MemberWire me = m.LocalHumanMember(*user);
  // The sender's details come first in the content, then the text, then the files, so the blocks
  // carry the sender's name and picture along with the message.
  Json blocks = Json::array({Json{{"type", "sender_meta"}, {"name", me.name}, {"node_id", m.NodeID()},
                                  {"avatar_url", user->avatar}, {"participant_type", "human"}}});
  if (!str::Trim(text).empty()) blocks.push_back(Json{{"type", "text"}, {"text", text}});
  // A detail the caller left out becomes null. The loop above has made sure that each file is an
  // object, which the key lookup needs.
  auto field = [](const Json& f, const char* key) { return f.contains(key) ? f[key] : Json(); };
  for (const auto& f : files)
    blocks.push_back(Json{{"type", "file"}, {"path", field(f, "path")}, {"name", field(f, "name")},
                          {"size", field(f, "size")}, {"mime_type", field(f, "type")}, {"sha256", field(f, "sha256")}});
  agent::model::Message message;
  message.message_id = crypto::RandomUUID();
  message.session_id = conv.local_session_id;
  message.role = "user";
  message.status = "completed";
  // Sorting the keys makes the stored text independent of the order in which the blocks were
  // built.
  message.content_json = json::Dump(json::SortedKeys(blocks));
  auto manifests = m.BuildFileManifests(message.session_id, message.content_json);
  if (!manifests) return Fail(response::BadRequest(manifests.error().message));
  // Queueing is done by the explicit RecordLocalMessageWithFiles call below, together with the
  // manifests, so the insert carries the skip setting.
  db::WriteOptions own;
  own.settings = {std::string(kSkipReplication)};
  if (auto put = db::Insert(*c.db, agent::model::MessageModel(), message, own); !put) return Fail(put.error());
  // The message is already stored when this fails, and the error text says so; sending it again
  // would store a second one under a new id.
  if (auto recorded = m.RecordLocalMessageWithFiles(*manifests, conv, message); !recorded)
    return Fail(response::BadRequest("消息已保存，但加入局域网发送队列失败: " + recorded.error().message));
  m.TouchSession(conv.local_session_id);
  // The row is read back for the answer. If that fails, the message just built serves instead.
  auto stored = db::FindById(*c.db, agent::model::MessageModel(), message.id);
  return LanMessageResponse(stored ? *stored : message);
}

}  // namespace

// Brings this node's AI member rows into line with the roles listed in each group's session
// config. The config says which roles belong, the role table gives their present name, picture and
// runtime, and groups that differ are rewritten and sent out again. A group that can't be read or
// written is passed over, and the others go on.
void Manager::ReconcileConfiguredLocalAIMembers(int64_t owner) {
  const std::string self = NodeID();
  auto groups = db::Query(*ctx_.db, model::ConversationModel())
                    .Where("owner_user_id = ? AND conversation_type = ?", {db::V(owner), db::V(kGroup)})
                    .All();
  if (!groups) return;
  for (auto conv : *groups) {
    auto session = FindSession(*ctx_.db, conv.local_session_id, owner);
    // The query does not leave out dismissed groups. Their linked session is taken away with the
    // dismissal, so they end here.
    if (!session || !*session) continue;
    auto config = json::Parse((*session)->config_json);
    // A config without the list says nothing about the members. Treating it as an empty list would
    // remove every AI member of this node.
    if (!config || !config->is_object() || !config->contains("group_participants") ||
        !(*config)["group_participants"].is_array())
      continue;
    std::map<std::string, agent::model::Role> wanted;
    for (const auto& entry : (*config)["group_participants"]) {
      if (!entry.is_object()) continue;
      // The owner_node_id entry decides first, then node_id, and an entry with neither is taken as
      // this node's. On node n1, {"role_id": "r1"} is wanted, while {"node_id": "n2", "role_id":
      // "r1"} belongs to another node and is skipped.
      std::string node = str::Trim(json::GetString(entry, "owner_node_id"));
      if (node.empty()) node = str::Trim(json::GetString(entry, "node_id"));
      if (!node.empty() && node != self) continue;
      const std::string role_id = str::Trim(json::GetString(entry, "role_id"));
      if (role_id.empty()) continue;
      // A role that can't be used any more stays out of the wanted set, which removes its member
      // from the group.
      if (auto role = UsableRole(*ctx_.db, owner, role_id)) wanted[role_id] = *role;
    }
    auto members = ActiveMembers(*ctx_.db, owner, conv.conversation_id);
    if (!members) continue;
    std::map<std::string, model::ConversationMember> mine;
    for (const auto& row : *members)
      if (row.participant_type == kAI && row.node_id == self) mine[row.role_id] = row;
    // With equal sizes, finding each held role among the wanted ones proves the two sets equal. A
    // held r1 against a wanted r1 and r2 already fails on the size.
    bool same = mine.size() == wanted.size();
    for (const auto& [role_id, row] : mine) {
      auto it = wanted.find(role_id);
      same = same && it != wanted.end() && it->second.name == row.name && it->second.avatar_url == row.avatar_url &&
             it->second.runtime == row.runtime;
    }
    // A group in line gets no new version and no broadcast, so running this often stays quiet.
    if (same) continue;
    // Rows of people and of other nodes' AI are carried over untouched; this node's AI rows are
    // all replaced.
    std::vector<model::ConversationMember> next;
    for (const auto& row : *members)
      if (!(row.participant_type == kAI && row.node_id == self)) next.push_back(row);
    for (const auto& [role_id, role] : wanted) next.push_back(MemberRow(AIMemberOf(self, role)));
    // The higher version makes the peers take the new member list, as in UpdateMembers. It is
    // saved in the same transaction as the rows, so the two can't part.
    conv.version += 1;
    auto done = ctx_.db->Transaction([&](db::Tx& tx) -> Result<> {
      if (auto written = RewriteMembers(tx, owner, conv.conversation_id, next); !written) return written;
      auto saved = db::UpdateById(tx, model::ConversationModel(), conv.id, {{"version", db::V(conv.version)}});
      if (!saved) return Fail(saved.error());
      return Ok();
    });
    if (!done) continue;
    // As in UpdateMembers, the session config and the broadcast are built from the rows as stored.
    auto rows = ActiveMembers(*ctx_.db, owner, conv.conversation_id);
    if (!rows) continue;
    (void)db::UpdateById(*ctx_.db, agent::model::SessionModel(), (*session)->id,
                         {{"config_json", db::V(MergeSnapshotConfig((*session)->config_json, self,
                                                                    LocalSnapshotFromConversation(conv, *rows)))}});
    // No extra nodes are needed, because only AI members changed and the people are the same as
    // before.
    BroadcastSnapshot(owner, {}, SnapshotFromConversation(conv, *rows));
    Emit({.type = "sessions_changed", .session_id = (*session)->session_id});
  }
}

// The handlers bound here with Access::kOwnCheck check their caller themselves, through
// EnabledUser as their first step. The texts given to RefusesBodyWith are the same ones the
// handlers use for a bad body, so a change to one has to be made in both places.
void RegisterConversationRoutes(contract::Group& g) {
  g.Post("/conversations/private", Access::kOwnCheck, CreatePrivate)
      .Does("CreatePrivate", "A private LAN conversation with a trusted contact, and its linked session")
      .Takes<PrivateConversationBody>()
      .RefusesBodyWith("请选择联系人")
      .ChecksCallerFirst(EnabledCaller)
      .Answers<LinkedSession>()
      .Fails(404, "The contact is not a trusted one of the caller's");
  g.Post("/conversations/group", Access::kOwnCheck, CreateGroup)
      .Does("CreateGroup", "A LAN group of contacts and roles, and its linked session")
      .Takes<GroupConversationBody>()
      .RefusesBodyWith("请求参数格式错误")
      .ChecksCallerFirst(EnabledCaller)
      .Answers<LinkedSession>()
      .Fails(404, "A contact named is not a trusted one of the caller's, or a role named is not the caller's to use");
  g.Put("/conversations/{conversation_id}/members", Access::kOwnCheck, UpdateMembers)
      .Does("UpdateMembers", "Changes a LAN group's people and roles")
      .Takes<MembersBody>()
      .RefusesBodyWith("请求参数格式错误")
      .ChecksCallerFirst(EnabledCaller)
      .Answers<LinkedSession>();
  g.Delete("/conversations/{conversation_id}", Access::kOwnCheck, DeleteConversation)
      .Does("DeleteConversation", "Leaves or dismisses a LAN conversation")
      .TakesNothing()
      .Answers<SuccessAnswer>();
  g.Post("/conversations/{conversation_id}/messages", Access::kOwnCheck, SendMessage)
      .Does("SendMessage", "Sends a message, with files, to a LAN conversation's members")
      .Takes<ConversationMessageBody>()
      .RefusesBodyWith("请求参数格式错误")
      .ChecksCallerFirst(EnabledCaller)
      .Answers<SentMessage>();
}

}  // namespace orv::lan
