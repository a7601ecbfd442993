// The local LAN API under "/api/lan": the front end's view of the service, nearby nodes,
// contacts, pairing and the event stream. The service check comes before the user check, and
// every resolved user becomes the node owner.
#include <algorithm>
#include <fmt/format.h>

#include "common/auth/auth.h"
#include "common/auth/request.h"
#include "common/record/json_text.h"
#include "common/record/schema.h"
#include "common/response/response.h"
#include "config/paths.h"
#include "config/switch.h"
#include "modules/agent/session/api_types.h"
#include "modules/agent/workspace/outside_places.h"
#include "modules/base/login/login.h"
#include "modules/lan/answers.h"
#include "modules/lan/contacts.h"
#include "modules/lan/lan.h"
#include "modules/lan/local_api.h"
#include "modules/lan/mdns.h"
#include "platform/core/host_port.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/http/static_files.h"
#include "platform/json/json.h"

namespace orv::lan {

using contract::Access;
using contract::ModuleContext;
using identity::User;

// The pointer parameter is unnamed and never read; it only lets overload resolution pick the table
// for a type. The table is a function static, built on the first call and returned by reference,
// so callers may keep the reference. The overloads below follow the same pattern.
const db::RecordFields<ConfigBody>& Fields(const ConfigBody*) {
  static const db::RecordFields<ConfigBody> f = {{&ConfigBody::enabled, {.doc = "absent: off"}}};
  return f;
}
const db::RecordFields<ConfigAnswer>& Fields(const ConfigAnswer*) {
  static const db::RecordFields<ConfigAnswer> f = {
      {&ConfigAnswer::available, {.doc = "LAN collaboration can run in this process (local desktop mode)"}}};
  return f;
}
const db::RecordFields<StatusAnswer>& Fields(const StatusAnswer*) {
  static const db::RecordFields<StatusAnswer> f = {{&StatusAnswer::port, {.doc = "the peer listener's port, 0 while stopped"}}};
  return f;
}
// ListNearby fills these. An empty trust_state means the user has no contact row for the node,
// which differs from "removed", where a row still exists.
const db::RecordFields<NearbyAnswer>& Fields(const NearbyAnswer*) {
  static const db::RecordFields<NearbyAnswer> f = {
      {&NearbyAnswer::trust_state, {.doc = "the state of the user's contact of the node; empty without one"}},
      {&NearbyAnswer::pair_code, {.doc = "six digits both owners compare before pairing"}},
      {&NearbyAnswer::identity_mismatch, {.doc = "a call to the node met another certificate than its pinned one"}}};
  return f;
}
const db::RecordFields<ContactAnswer>& Fields(const ContactAnswer*) {
  static const db::RecordFields<ContactAnswer> f = {
      {&ContactAnswer::name, {.doc = "the remark when it is not blank, else the display name"}},
      {&ContactAnswer::trust_state, {.values = {"trusted", "pending_in", "pending_out", "removed"}}},
      {&ContactAnswer::pair_code, {.omit_absent = true, .doc = "pending contacts: the code both owners compare"}},
      {&ContactAnswer::identity_mismatch, {.doc = "a call to the node met another certificate than its pinned one"}}};
  return f;
}
const db::RecordFields<PairBody>& Fields(const PairBody*) {
  static const db::RecordFields<PairBody> f = {{&PairBody::pair_code, {.doc = "the code the owner read off both screens"}}};
  return f;
}
const db::RecordFields<RemarkBody>& Fields(const RemarkBody*) {
  static const db::RecordFields<RemarkBody> f = {{&RemarkBody::remark, {.doc = "at most 100 characters; empty clears it"}}};
  return f;
}
const db::RecordFields<SuccessAnswer>& Fields(const SuccessAnswer*) {
  static const db::RecordFields<SuccessAnswer> f = {};
  return f;
}
const db::RecordFields<EventAnswer>& Fields(const EventAnswer*) {
  static const db::RecordFields<EventAnswer> f = {
      {&EventAnswer::type,
       {.values = {"service_changed", "contacts_changed", "pair_request", "presence_changed", "sessions_changed",
                   "messages_changed", "file_transfer"}}}};
  return f;
}

const db::RecordFields<PrivateConversationBody>& Fields(const PrivateConversationBody*) {
  static const db::RecordFields<PrivateConversationBody> f = {
      {&PrivateConversationBody::node_id, {.doc = "a trusted contact who is online", .required = true}},
  };
  return f;
}
// The length limits are taken from the Conversation columns, so the API limit follows when a
// column is resized and no second number has to be kept in step.
const db::RecordFields<GroupConversationBody>& Fields(const GroupConversationBody*) {
  using B = GroupConversationBody;
  static const db::RecordFields<B> f = {
      {&B::name, {.doc = "\"局域网群聊\" when empty", .max_length = db::TextLimitOf(&model::Conversation::name)}},
      {&B::avatar_url, {.max_length = db::TextLimitOf(&model::Conversation::avatar_url)}},
      {&B::contact_node_ids, {.doc = "the trusted contacts to take part; at least one"}},
      {&B::role_ids, {.doc = "roles of the caller to take part"}},
  };
  return f;
}
const db::RecordFields<MembersBody>& Fields(const MembersBody*) {
  static const db::RecordFields<MembersBody> f = {
      {&MembersBody::contact_node_ids, {.doc = "the people; null or absent keeps them"}},
      {&MembersBody::role_ids, {.doc = "this desktop's roles; at least one AI member must stay"}},
  };
  return f;
}
const db::RecordFields<SentFile>& Fields(const SentFile*) {
  static const db::RecordFields<SentFile> f = {
      {&SentFile::path, {.doc = "a file of the caller's session workspace or added folders"}},
      {&SentFile::type, {.doc = "its media type"}},
  };
  return f;
}
// The limit is the one agent sessions use for their own messages, so both kinds of message share
// one maximum.
const db::RecordFields<ConversationMessageBody>& Fields(const ConversationMessageBody*) {
  static const db::RecordFields<ConversationMessageBody> f = {
      {&ConversationMessageBody::text,
       {.doc = "the text; a message holds text, files or both", .max_length = agent::session::kMaxMessageLength}},
  };
  return f;
}
// The last three fields repeat parts of the config, so a client can read them without digging
// through the open config object.
const db::RecordFields<LinkedSession>& Fields(const LinkedSession*) {
  static const db::RecordFields<LinkedSession> f = {
      {&LinkedSession::session_id, {.doc = "the local session that mirrors the conversation"}},
      {&LinkedSession::config,
       {.doc = "the session's config", .shape = record::OpenObjectShape<agent::session::SessionConfig>}},
      {&LinkedSession::chat_with, {.doc = "the config's chat_with (a private conversation's other person), or null"}},
      {&LinkedSession::group_participants, {.doc = "the config's group_participants, or null"}},
      {&LinkedSession::group_avatar_url, {.doc = "the config's group_avatar_url, or null"}},
  };
  return f;
}
const db::RecordFields<SentMessage>& Fields(const SentMessage*) {
  static const db::RecordFields<SentMessage> f = {
      {&SentMessage::content, {.doc = "the content blocks: who sent it, the text, the files",
                               .shape = record::ListShape<agent::session::ContentBlock>}},
  };
  return f;
}

// The pointer is borrowed: the Service keeps ownership. It is null until Register has stored the
// manager there.
Manager* ManagerOf(const ModuleContext& ctx) { return ctx.Service<Service>().manager.get(); }

namespace {

// Dereferences without a null check, so it may only be called once Register has stored the
// manager. The handlers below meet this because Register adds their routes after that step.
Manager& Of(const ModuleContext& c) { return *ManagerOf(c); }

// Gives the name the node shows to others. A real name of " Li " becomes "Li"; one made only of
// blanks counts as missing and the username is used as it stands.
std::string OwnerName(const User& user) {
  std::string name = str::Trim(user.real_name);
  return name.empty() ? user.username : name;
}

}  // namespace

// Tells two refusals apart: a process that can run LAN collaboration but has it switched off, and
// one that cannot run it at all. Both answer as forbidden, with different texts.
Result<> RequireEnabled(const ModuleContext& c) {
  Manager& m = Of(c);
  if (m.Enabled()) return Ok();
  return Fail(response::Forbidden(m.Available() ? "局域网聊天尚未开启" : "局域网通讯仅在本地桌面模式可用"));
}

// The signed-in user, who becomes the node owner.
Result<User> CurrentUser(const ModuleContext& c, const http::Request& r) {
  // A failed lookup returns before ActivateUser, so a request without a valid user leaves the node
  // owner as it was. A handler that calls this function therefore has a side effect even when it
  // only reads.
  auto user = auth::CurrentUser(c, r);
  if (!user) return user;
  Of(c).ActivateUser(user->id, OwnerName(*user), user->avatar);
  return user;
}

// The opening check of most contact handlers. With the service off it stops before the user is
// resolved, so nobody is activated as owner.
Result<User> EnabledUser(const ModuleContext& c, const http::Request& r) {
  if (auto enabled = RequireEnabled(c); !enabled) return Fail(enabled.error());
  return CurrentUser(c, r);
}

// The check handed to ChecksCallerFirst for routes with a body. It calls auth::CurrentUser
// directly, not the wrapper above, so it does not change the node owner; the handler does that
// later through EnabledUser. The User argument is not used.
Result<> EnabledCaller(const ModuleContext& c, const http::Request& r, const User*) {
  if (auto enabled = RequireEnabled(c); !enabled) return Fail(enabled.error());
  if (auto user = auth::CurrentUser(c, r); !user) return Fail(user.error());
  return Ok();
}

namespace {

// Unicode code points; the text was read from JSON, so it is valid UTF-8.
size_t CodePoints(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), since each code point has
  // exactly one such leading byte. "备注" is 6 bytes, 4 of them continuation bytes, so the result is
  // 2.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

Json ConfigJson(const Manager& m) { return record::ToJson(ConfigAnswer{m.Available(), m.Enabled()}); }

// There is no RequireEnabled here: the front end must be able to read the switch while it is off,
// otherwise it could not offer to turn it on.
Result<Json> GetConfig(const ModuleContext& c, http::Request& r) {
  if (auto user = CurrentUser(c, r); !user) return Fail(user.error());
  return ConfigJson(Of(c));
}

// Only an administrator switches LAN collaboration (or a caller with the remote platform's token).
Result<> ConfigAdmin(const ModuleContext& c, const http::Request& r, const User*) {
  // Resolves the user without activating them, so a refused caller does not become node owner. The
  // remote platform's token replaces only the administrator role: a caller who resolves to no user
  // has already been turned away by then.
  auto user = auth::CurrentUser(c, r);
  if (!user) return Fail(user.error());
  if (!auth::IsAdmin(*user) && !auth::IsHybridAuthorization(r.Header("Authorization")))
    return Fail(response::Forbidden("仅管理员可修改局域网聊天配置"));
  return Ok();
}

Result<Json> UpdateConfig(const ModuleContext& c, http::Request& r) {
  // Runs the check again inside the handler, and before CurrentUser, because CurrentUser activates
  // the caller. In the other order a user without the right to change the switch would take over
  // the node before being refused.
  if (auto allowed = ConfigAdmin(c, r, nullptr); !allowed) return Fail(allowed.error());
  auto user = CurrentUser(c, r);
  if (!user) return Fail(user.error());
  auto body = auth::ParseBody(r);
  // A missing "enabled" is accepted and reads as false, so {} switches the service off. A value of
  // another type, such as "yes" or 1, is refused instead of being taken as off.
  if (!body || !body->is_object() || (body->contains("enabled") && !(*body)["enabled"].is_boolean()))
    return Fail(response::BadRequest("局域网聊天配置格式错误"));
  if (auto done = Of(c).ConfigureEnabled(json::GetBool(*body, "enabled"), user->id); !done)
    return Fail(response::HTTPError(500, done.error().message));
  // Read back from the manager after the change, so the answer shows the state that was reached
  // and not merely the one asked for.
  return ConfigJson(Of(c));
}

// Works while the service is off or unavailable, like GetConfig, because the front end uses it to
// learn exactly that.
Result<Json> Status(const ModuleContext& c, http::Request& r) {
  auto user = CurrentUser(c, r);
  if (!user) return Fail(user.error());
  Manager& m = Of(c);
  auto me = m.Me();
  // The node id is left empty when LAN collaboration cannot run in this process. The last value,
  // pending_count, starts at 0 and is filled in below only while the service is on.
  StatusAnswer a{m.Available(), m.Enabled(), m.Available() ? me.node_id : "", me.display_name, me.device_name,
                 static_cast<int64_t>(m.Port()), static_cast<int64_t>(m.NearbyNodes().size()), 0};
  if (m.Enabled()) {
    // Counts both directions: requests waiting for this user and requests this user sent. One of
    // each gives 2.
    auto pending = db::Query(*c.db, model::ContactModel())
                       .Where("owner_user_id = ? AND trust_state IN ('pending_in', 'pending_out')", {db::V(user->id)})
                       .Count();
    // A failed count leaves 0 and the rest of the status is still answered, since the count is
    // only an extra here.
    if (pending) a.pending_count = *pending;
  }
  return record::ToJson(a);
}

Result<Json> ListNearby(const ModuleContext& c, http::Request& r) {
  if (auto enabled = RequireEnabled(c); !enabled) return Fail(enabled.error());
  Manager& m = Of(c);
  m.DiscoverOnce(r.ctx);
  auto user = CurrentUser(c, r);
  if (!user) return Fail(user.error());
  auto contacts = db::Query(*c.db, model::ContactModel()).Where("owner_user_id = ?", {db::V(user->id)}).All();
  if (!contacts) return Fail(contacts.error());
  // Holds the user's contacts in every trust state, removed ones included, so a nearby node can be
  // shown as "removed".
  std::map<std::string, std::string> states;
  for (const auto& contact : *contacts) states[contact.node_id] = contact.trust_state;
  auto nodes = m.NearbyNodes();
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
  Json out = Json::array();
  for (const auto& n : nodes) {
    // The lookup with [] yields an empty string for a node without a contact, which is the
    // documented "empty without one". PairCode gets the same arguments as in CheckPairCode, so the
    // code listed here is the one RequestPair accepts.
    NearbyAnswer a{n.node_id, n.display_name, n.device_name, n.avatar_url, n.endpoint, true, states[n.node_id],
                   n.last_seen_at, PairCode(m.NodeID(), n.node_id), m.IdentityMismatch(n.node_id)};
    out.push_back(record::ToJson(a));
  }
  return out;
}

// One function serves both lists. The two conditions exclude each other, so a contact appears in
// one list at a time. Ordering also by id keeps rows with the same name or update time in a fixed
// order between calls.
Result<Json> ListContacts(const ModuleContext& c, http::Request& r, bool removed) {
  auto user = EnabledUser(c, r);
  if (!user) return Fail(user.error());
  auto query = db::Query(*c.db, model::ContactModel());
  if (removed) query.Where("owner_user_id = ? AND trust_state = 'removed'", {db::V(user->id)}).Order("updated_at desc, id desc");
  else query.Where("owner_user_id = ? AND trust_state <> 'removed'", {db::V(user->id)}).Order("display_name asc, id asc");
  auto contacts = query.All();
  if (!contacts) return Fail(contacts.error());
  Json out = Json::array();
  for (const auto& contact : *contacts) out.push_back(ContactResponse(Of(c), contact));
  return out;
}

// The code the owner typed must be the one both screens show.
Result<> CheckPairCode(const Manager& m, const http::Request& r, const std::string& node_id) {
  // An empty body is read as {}, and a missing or malformed body ends up as an empty code. That
  // never equals the six digits, so each of these cases gets the same answer as a mistyped code.
  auto body = json::Parse(r.body.empty() ? "{}" : r.body);
  // Blanks around the typed code are dropped, so " 123456 " matches 123456.
  std::string code = body && body->is_object() ? str::Trim(json::GetString(*body, "pair_code")) : "";
  if (code != PairCode(m.NodeID(), node_id)) return Fail(response::BadRequest("配对码不一致"));
  return Ok();
}

// Starts pairing from this side. The node must be visible now, because its endpoint and
// certificate fingerprint come from discovery, and the code must match before anything is stored
// or sent. The other side continues with its own accept step.
Result<Json> RequestPair(const ModuleContext& c, http::Request& r) {
  auto user = EnabledUser(c, r);
  if (!user) return Fail(user.error());
  Manager& m = Of(c);
  const std::string node_id = r.Param("node_id");
  auto node = m.Nearby(node_id);
  if (!node) return Fail(response::BadRequest("该设备当前不在线"));
  if (auto code = CheckPairCode(m, r, node_id); !code) return Fail(code.error());
  auto existing = FindContact(*c.db, user->id, node_id);
  // A paired peer stays paired; asking again only refreshes its address, once the node answered
  // there over a connection pinned to its certificate.
  const bool trusted = existing && *existing && (*existing)->trust_state == kTrusted;
  // The contact is stored as pending_out before the request goes out. When the send fails, the row
  // stays, and asking again goes through the same path.
  if (!trusted)
    (void)UpsertContact(*c.db, user->id, node_id,
                        {.display_name = node->display_name,
                         .device_name = node->device_name,
                         .remote_avatar_url = node->avatar_url,
                         .endpoint = node->endpoint,
                         .cert_fingerprint = node->cert_fingerprint,
                         .trust_state = std::string(kPendingOut),
                         .direction = "outgoing"});
  // For a paired contact the pin is the stored fingerprint, not the one just discovered. Discovery
  // can announce a known node id with a different certificate; with the stored pin such a node
  // fails the call, and its address does not replace the known one below.
  const std::string pin = trusted ? (*existing)->cert_fingerprint : node->cert_fingerprint;
  if (auto sent = m.PostJSON(node->endpoint + "/v1/pair/request", pin, m.PairPayload(), nullptr); !sent)
    return Fail(response::BadRequest("发送连接请求失败: " + sent.error().message));
  if (trusted) (void)UpsertContact(*c.db, user->id, node_id, {.endpoint = node->endpoint});
  m.Emit({.type = "contacts_changed", .node_id = node_id});
  // Read again because the results of the upserts above are discarded; this lookup is what shows
  // whether the contact really exists, and it supplies the stored values for the answer.
  auto contact = FindContact(*c.db, user->id, node_id);
  if (!contact || !*contact) return Fail(response::NotFound("联系人不存在"));
  return ContactResponse(m, **contact);
}

Result<Json> AcceptPair(const ModuleContext& c, http::Request& r) {
  auto user = EnabledUser(c, r);
  if (!user) return Fail(user.error());
  Manager& m = Of(c);
  const std::string node_id = r.Param("node_id");
  auto found = FindContact(*c.db, user->id, node_id);
  if (!found) return Fail(found.error());
  // Only a request that came from the other side can be accepted. A pending_out contact answers as
  // not found, so a user cannot confirm their own request.
  if (!*found || (*found)->trust_state != kPendingIn) return Fail(response::NotFound("连接请求不存在"));
  if (auto code = CheckPairCode(m, r, node_id); !code) return Fail(code.error());
  model::Contact contact = **found;
  // The peer is told before the local row changes. If the call fails, the contact is still
  // pending_in and the owner can try again; in the other order this node would trust a peer that
  // never heard of the acceptance.
  if (auto sent = m.PostJSON(contact.endpoint + "/v1/pair/accept", contact.cert_fingerprint, m.PairPayload(), nullptr);
      !sent)
    return Fail(response::BadRequest("确认连接失败: " + sent.error().message));
  contact.trust_state = std::string(kTrusted);
  contact.last_seen_at = Time::Now();
  // The move names the state it expects to leave. The network call above takes time, and the row
  // may have been removed or changed meanwhile; then nothing is moved and the answer is the same
  // as for a request that does not exist.
  auto moved = MoveTrustState(*c.db, contact, kPendingIn, {"trust_state", "last_seen_at"});
  if (!moved) return Fail(moved.error());
  if (!*moved) return Fail(response::NotFound("连接请求不存在"));
  m.Emit({.type = "contacts_changed", .node_id = node_id});
  return ContactResponse(m, contact);
}

// Asks for no pairing code, because RemoveContact keeps a row as "removed" only when the peer was
// paired before. A change that lets other contacts reach that state would let them gain trust here
// without a code.
Result<Json> RestoreContact(const ModuleContext& c, http::Request& r) {
  auto user = EnabledUser(c, r);
  if (!user) return Fail(user.error());
  Manager& m = Of(c);
  const std::string node_id = str::Trim(r.Param("node_id"));
  if (node_id.empty()) return Fail(response::BadRequest("联系人标识不能为空"));
  auto found = FindContact(*c.db, user->id, node_id);
  if (!found) return Fail(found.error());
  if (!*found || (*found)->trust_state != kRemoved) return Fail(response::NotFound("已移除联系人不存在"));
  model::Contact contact = **found;
  contact.trust_state = std::string(kTrusted);
  contact.direction = "restored";
  // Expects the row to be still "removed", so of two restores running together the later one is
  // answered as not found and does not repeat the steps below.
  auto moved = MoveTrustState(*c.db, contact, kRemoved, {"trust_state", "direction"});
  if (!moved) return Fail(moved.error());
  if (!*moved) return Fail(response::NotFound("已移除联系人不存在"));
  // These steps need the node to be online; otherwise the contact is trusted again with the
  // address it had.
  if (auto node = m.Nearby(node_id)) {
    m.TrustDiscoveredNode(user->id, *node);
    // TrustDiscoveredNode works on the stored contact, so the row is read again for the answer. If
    // that read fails, the copy made above is returned instead.
    if (auto again = FindContact(*c.db, user->id, node_id); again && *again) contact = **again;
    // The task gets its own copy of node_id because it may outlive this handler. The manager is
    // captured by reference: it belongs to the Service, not to the request.
    m.Go([&m, node_id] { m.SyncWithNode(node_id); });
  }
  m.Emit({.type = "contacts_changed", .node_id = node_id});
  return ContactResponse(m, contact);
}

Result<Json> UpdateRemark(const ModuleContext& c, http::Request& r) {
  auto user = EnabledUser(c, r);
  if (!user) return Fail(user.error());
  auto body = auth::ParseBody(r);
  // A missing "remark" passes and becomes an empty string, which clears the stored one; a null or
  // a number is refused.
  if (!body || !body->is_object() || (body->contains("remark") && !(*body)["remark"].is_string()))
    return Fail(response::BadRequest("请求参数错误"));
  const std::string remark = str::Trim(json::GetString(*body, "remark"));
  // The limit is checked after trimming and in code points, not bytes: 100 Chinese characters take
  // 300 bytes and still fit.
  if (CodePoints(remark) > 100) return Fail(response::BadRequest("备注长度不能超过 100 字"));
  const std::string node_id = r.Param("node_id");
  // The owner is part of the condition, so a user can change only their own contact of that node.
  // One statement does both lookup and write, and zero rows means there is no such contact. The
  // trust state is not considered, so removed contacts can be given a remark too.
  auto updated = db::UpdateWhere(*c.db, model::ContactModel(), {{"remark", db::V(remark)}},
                                 "owner_user_id = ? AND node_id = ?", {db::V(user->id), db::V(node_id)});
  if (!updated) return Fail(updated.error());
  if (*updated == 0) return Fail(response::NotFound("联系人不存在"));
  Of(c).Emit({.type = "contacts_changed", .node_id = node_id});
  return record::ToJson(SuccessAnswer{});
}

Result<Json> RemoveContact(const ModuleContext& c, http::Request& r) {
  auto user = EnabledUser(c, r);
  if (!user) return Fail(user.error());
  Manager& m = Of(c);
  const std::string node_id = r.Param("node_id");
  // An online contact is refused, so the owner has to wait until the node has gone offline before
  // removing it.
  if (m.Nearby(node_id)) return Fail(response::BadRequest("该联系人当前在线，请离线后再移除"));
  auto found = FindContact(*c.db, user->id, node_id);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(response::NotFound("联系人不存在"));
  // Only a peer that was paired is kept as "removed": restoring it must not hand trust to a
  // node that never had it.
  if ((*found)->trust_state == kTrusted || (*found)->trust_state == kRemoved) {
    // A contact that is already removed takes this branch as well, so removing twice succeeds both
    // times and does not delete the row.
    auto updated = db::UpdateById(*c.db, model::ContactModel(), (*found)->id,
                                  {{"trust_state", db::V(std::string(kRemoved))}, {"direction", db::V("removed")}});
    if (!updated) return Fail(updated.error());
  } else if (auto deleted = db::DeleteWhere(*c.db, model::ContactModel(), "id = ?", {db::V((*found)->id)}); !deleted) {
    // Reached for pending contacts, whose rows are deleted outright. A later restore then finds
    // nothing, and the two nodes have to pair from the start.
    return Fail(deleted.error());
  }
  m.Emit({.type = "contacts_changed", .node_id = node_id});
  return record::ToJson(SuccessAnswer{});
}

// The stream's subscription, shared by the stream's end and the hub's wake-up.
struct EventStream {
  Manager* manager = nullptr;
  // Set by Events after subscribing and cleared when the stream ends; empty means nothing may be
  // sent.
  std::shared_ptr<EventHub::Subscription> subscription;
  std::shared_ptr<http::DetachedStream> out;
  // Guards subscription and out, which are used by the request handler, by the stream's end and by
  // the hub's wake-up.
  std::mutex mu;
};

// Turns the request into a server-sent event stream that outlives this function. The connection is
// detached from the handler, then a hub subscription wakes a callback that moves queued events to
// the stream. When the stream ends, on_end drops the subscription.
void Events(const ModuleContext& c, http::ResponseWriter& w, http::Request& r) {
  auto user = EnabledUser(c, r);
  if (!user) return response::WriteError(w, user.error());
  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  // Asks a reverse proxy such as nginx not to buffer the answer; buffered events would reach the
  // browser late.
  w.Header().Set("X-Accel-Buffering", "no");
  auto state = std::make_shared<EventStream>();
  state->manager = &Of(c);
  // The wake-up below holds only this weak pointer. The state owns the subscription, so a strong
  // pointer kept in its callback would form a cycle and neither would be freed.
  std::weak_ptr<EventStream> weak = state;
  w.WriteHeader(200);
  // The stream may hold as many unsent pieces as the hub's queue size. After 20 quiet seconds it
  // sends a line starting with a colon, which event stream clients ignore as a comment but which
  // keeps the connection in use.
  auto out = http::Detach(w, {.max_pending = EventHub::kQueueSize,
                              .keepalive = std::chrono::seconds(20),
                              .keepalive_bytes = ": keepalive\n\n",
                              .on_end = [state] {
                                std::lock_guard lock(state->mu);
                                if (state->subscription) state->manager->Hub().Unsubscribe(state->subscription);
                                state->subscription.reset();
                                // Clearing out also breaks a cycle: the state holds the stream,
                                // while this callback holds the state.
                                state->out.reset();
                              }});
  if (!out) return response::WriteError(w, response::BadRequest("当前连接不支持事件流"));
  // Sent before subscribing, so "ready" comes ahead of any LAN event and a client can use it as
  // the sign that the stream is open.
  out->Send("event: ready\ndata: {}\n\n");
  // Held until the function returns, so a wake-up on another thread waits until both out and
  // subscription are set.
  std::lock_guard lock(state->mu);
  state->out = out;
  state->subscription = state->manager->Hub().Subscribe(user->id, [weak] {
    auto s = weak.lock();
    if (!s) return;
    // Stays locked while the queue is drained, so two wake-ups cannot mix their output and the
    // stream cannot be cleared halfway. One wake-up may cover several events: with three queued,
    // the loop sends three "data:" pieces, each closed by a blank line.
    std::lock_guard lock(s->mu);
    if (!s->subscription || !s->out) return;
    while (auto event = s->subscription->Next()) s->out->Send("data: " + json::Dump(LocalEventJson(*event)) + "\n\n");
  });
}

// Discovery is on unless the "lan_mdns" setting turns it off. Callers get an object in both cases
// and need no check for null.
std::unique_ptr<Discovery> DiscoveryFor(const ModuleContext& ctx) {
  if (!config::Switch(ctx.settings.Sys, "lan_mdns", true)) return NoDiscovery();
  return MdnsDiscovery();
}

}  // namespace

std::string PeerListenAddress(const config::SysSettings& sys) {
  return net::JoinHostPort(sys.Setting("lan_peer_host", "0.0.0.0"), "0");
}

// Builds the manager first, then the hooks, the lifecycle and the routes, all of which rely on it.
// A failure to create the manager ends registration before any of them is added.
Result<> Register(contract::Group root, const ModuleContext& ctx) {
  ManagerOptions options;
  options.available = ctx.local_mode;
  options.peer_address = PeerListenAddress(ctx.settings.Sys);
  options.registry_dir = LocalRegistryDir();
  // The registry lies outside the data folder; no user reaches it through a folder they add.
  ctx.Service<agent::workspace::OutsidePlaces>().Keep(options.registry_dir);
  options.static_dir = paths::StaticDir();
  options.host_name = MachineHostName();
  options.discovery = DiscoveryFor(ctx);
  // The default is 2 GiB (2 * 1024 * 1024 * 1024 bytes).
  options.max_file_bytes = ctx.settings.Sys.PositiveSetting("lan_max_file_bytes", 2147483648);
  auto made = Manager::Create(ctx, std::move(options));
  if (!made) return Fail(made.error());
  // Taken before ownership moves to the Service on the next line. Moving the owner does not move
  // the manager itself, so this pointer stays valid for the hooks and lifecycle functions below.
  Manager* m = made->get();
  ctx.Service<Service>().manager = std::move(*made);

  auto& hooks = ctx.Service<base::login::SignInHooks>();
  // Signing in makes the user the node owner at once, with the same name rule as CurrentUser, so
  // the node has an owner before the front end calls a LAN route.
  hooks.activate_user = [m](const User& user) { m->ActivateUser(user.id, OwnerName(user), user.avatar); };
  hooks.deactivate_user = [m](int64_t user_id) { m->DeactivateUser(user_id); };

  // Creating the manager does not start it; starting and closing are left to the application's
  // lifecycle.
  root.AddLifecycle({.name = "lan.manager",
                     .start = [m] { return m->Start(); },
                     .stop = [m] { m->Close(); }});

  // The routes below are registered with kOwnCheck and rely on their handlers to check the caller.
  // A new handler must therefore call CurrentUser or EnabledUser itself.
  auto g = root.Sub("/api/lan", {"局域网", "LAN collaboration: finding desktops nearby, trust, conversations and file exchange"});
  g.Get("/config", Access::kOwnCheck, GetConfig)
      .Does("Config", "Whether LAN collaboration is available and switched on")
      .TakesNothing().Answers<ConfigAnswer>();
  // UpdateConfig repeats the ConfigAdmin check, so the handler does not depend on this
  // registration for it.
  g.Put("/config", Access::kOwnCheck, UpdateConfig)
      .Does("SetConfig", "Switches LAN collaboration on or off")
      .Fails(403, "The user is no administrator, or is disabled")
      .Takes<ConfigBody>()
      .RefusesBodyWith("局域网聊天配置格式错误")
      .ChecksCallerFirst(ConfigAdmin)
      .Answers<ConfigAnswer>();
  g.Get("/status", Access::kOwnCheck, Status)
      .Does("Status", "Whether LAN collaboration runs, with this desktop's node, port and counts")
      .TakesNothing().Answers<StatusAnswer>();
  g.Get("/nearby", Access::kOwnCheck, ListNearby)
      .Does("Nearby", "The desktops found on the network")
      .TakesNothing().AnswersList<NearbyAnswer>();
  g.Get("/contacts", Access::kOwnCheck, [](const ModuleContext& c, http::Request& r) { return ListContacts(c, r, false); })
      .Does("Contacts", "The trusted and pending contacts")
      .TakesNothing()
      .AnswersList<ContactAnswer>();
  g.Get("/contacts/removed", Access::kOwnCheck,
        [](const ModuleContext& c, http::Request& r) { return ListContacts(c, r, true); })
      .Does("RemovedContacts", "The removed contacts")
      .TakesNothing()
      .AnswersList<ContactAnswer>();
  g.Post("/contacts/{node_id}/request", Access::kOwnCheck, RequestPair)
      .Does("RequestPair", "Asks a nearby desktop to pair, with the code it shows")
      .Takes<PairBody>().ChecksCallerFirst(EnabledCaller).Answers<ContactAnswer>();
  g.Post("/contacts/{node_id}/accept", Access::kOwnCheck, AcceptPair)
      .Does("AcceptPair", "Accepts a desktop's pairing request")
      .Takes<PairBody>().ChecksCallerFirst(EnabledCaller).Answers<ContactAnswer>();
  g.Post("/contacts/{node_id}/restore", Access::kOwnCheck, RestoreContact)
      .Does("RestoreContact", "Brings a removed contact back")
      .TakesNothing().Answers<ContactAnswer>();
  g.Post("/contacts/{node_id}/remark", Access::kOwnCheck, UpdateRemark)
      .Does("SetRemark", "Sets the note shown for a contact")
      .Takes<RemarkBody>().ChecksCallerFirst(EnabledCaller).Answers<SuccessAnswer>();
  g.Delete("/contacts/{node_id}", Access::kOwnCheck, RemoveContact)
      .Does("RemoveContact", "Removes a contact")
      .TakesNothing().Answers<SuccessAnswer>();
  // Events writes to the connection itself and returns no JSON. "ready" here must match the name
  // of the first event it sends.
  g.Get("/events", Access::kOwnCheck, Events)
      .Does("Events", "LAN events as they happen: contacts, conversations, messages, transfers")
      .TakesNothing().Streams<EventAnswer>().OpensWith("ready");
  // The conversation routes join the same group, so they share its "/api/lan" prefix.
  RegisterConversationRoutes(g);
  return Ok();
}

}  // namespace orv::lan
