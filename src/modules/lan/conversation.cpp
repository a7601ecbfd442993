// Conversations: applying snapshots to the owner's copy, receiving and sending them, and
// dismissing a copy.
#include <fmt/format.h>

#include <algorithm>

#include "common/auth/request.h"
#include "common/identity/user.h"
#include "common/response/response.h"
#include "modules/agent/model/session_removal.h"
#include "modules/lan/contacts.h"
#include "modules/lan/manager.h"
#include "modules/lan/profile.h"
#include "modules/lan/store.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::lan {

namespace {

// The text doubles as a signal. UpsertConversation fails with it when the copy is a tombstone, and
// IsDismissedError recognises that case by comparing messages, so wrapping or rewording the error
// on its way up would turn an ignored snapshot into an error answer.
constexpr std::string_view kDismissed = "LAN conversation was dismissed locally";
constexpr std::string_view kNotAMember = "会话成员与连接身份不匹配";

bool IsDismissedError(const Error& e) { return e.message == kDismissed; }

// A copy held here changes by a peer only when the peer's person is a member of that copy.
Result<> PeerMayChangeCopy(db::Executor& ex, int64_t owner, std::string_view conversation_id, std::string_view peer) {
  // An empty peer stands for a change that no peer asked for and passes without a lookup. A named
  // peer must have a person row in the owner's copy.
  if (peer.empty() || IsPersonMember(ex, owner, conversation_id, peer)) return Ok();
  return Fail(response::Forbidden(std::string(kNotAMember)));
}

// Exactly 32 lowercase hex digits count. One uppercase letter, a dash or a 33rd character makes
// the id an ordinary one.
bool HasPrivateIDForm(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Private ids are pair ids, which a group never has: a peer names only the private
// conversation of itself and this node, so it cannot open in advance the one of this node
// with someone else.
bool PeerMayNameConversation(const Snapshot& s, std::string_view peer, std::string_view self) {
  // A group may carry any id that lacks the private form. A group named with 32 hex digits falls
  // through to the next line and is refused there because its type is not private, so a group
  // can't occupy the id of a private conversation.
  if (s.type != kPrivate && !HasPrivateIDForm(s.conversation_id)) return true;
  return s.type == kPrivate && s.conversation_id == PrivateConversationID(peer, self);
}

// The events of a copy that is no longer live: dismissed, or its tombstone gone as the copy is
// made again. No peer reads them (the copy's members go with the dismissal).
constexpr std::string_view kEventsOfNoLiveCopy =
    "owner_user_id = ? AND conversation_id = ? AND NOT EXISTS (SELECT 1 FROM lan_conversations c WHERE "
    "c.owner_user_id = lan_events.owner_user_id AND c.conversation_id = lan_events.conversation_id AND "
    "c.is_dismissed = 0)";

// They go in steps after the dismissal's commit: a long conversation's would hold the one writer
// for a second or more.
// Read first: every upsert asks, and a live copy's (whose events are all its own) then neither
// reads its events nor takes a write turn for nothing.
Result<> RemoveEventsOfCopy(db::Database& db, int64_t owner, const std::string& conversation_id) {
  // The order matters: owner first, then conversation, as the placeholders stand both in the probe
  // below and in kEventsOfNoLiveCopy.
  const db::Args of = {db::V(owner), db::V(conversation_id)};
  auto live = db::Query(db, model::ConversationModel())
                  .Where("owner_user_id = ? AND conversation_id = ? AND is_dismissed = ?",
                         {db::V(owner), db::V(conversation_id), db::V(false)})
                  .Exists();
  if (!live) return Fail(live.error());
  if (*live) return Ok();
  auto left = db.Query("SELECT 1 FROM lan_events WHERE owner_user_id = ? AND conversation_id = ? LIMIT 1", of);
  if (!left) return Fail(left.error());
  if (left->empty()) return Ok();
  // The condition repeats the live test in SQL, so events of a copy that became live after the
  // check above no longer match and stay.
  return agent::model::DeleteInSteps(db, "lan_events", kEventsOfNoLiveCopy, of);
}

}  // namespace

// Makes or updates the owner's copy of a conversation from a snapshot. Leftovers of an earlier
// copy go first; then one transaction settles the conversation row, its linked session, the member
// rows and the session's config, so a failure in between leaves none of them half done. The
// snapshot is taken by value because it is personalized and its member list filtered here, while
// callers such as CreatePrivate still send their own unaltered.
Result<Manager::Upserted> Manager::UpsertConversation(int64_t owner, Snapshot s, std::string_view peer) {
  const std::string self = NodeID();
  const Self me = Me();
  PersonalizePrivateSnapshot(s, self);
  Upserted out;
  // A copy dismissed before may have left its session's messages and its events to remove: they
  // go before a new copy links a session of the same id, which would show them.
  if (auto finished = agent::model::FinishRemovalOf(*ctx_.db, s.conversation_id); !finished)
    return Fail(finished.error());
  if (auto finished = RemoveEventsOfCopy(*ctx_.db, owner, s.conversation_id); !finished) return Fail(finished.error());
  auto done = ctx_.db->Transaction([&](db::Tx& tx) -> Result<> {
    auto found = FindConversation(tx, owner, s.conversation_id);
    if (!found) return Fail(found.error());
    model::Conversation c;
    // A tombstone stops the update whoever asks. CreatePrivate therefore deletes the tombstone
    // before it calls here.
    if (*found && (*found)->is_dismissed) return Fail(std::string(kDismissed));
    // Only an existing copy has member rows to check the peer against. For a new one the test for
    // a session of the same id, below, takes this place.
    if (*found)
      if (auto may = PeerMayChangeCopy(tx, owner, s.conversation_id, peer); !may) return may;
    // Set when the conversation row or session is written, and returned so that the caller can
    // skip its event. A member rewrite does not set it by itself; it shows up only if the merged
    // config or name then differs.
    bool changed = false;
    if (!*found) {
      // A new copy links a session of its own id: a session that is there already is no LAN
      // conversation's, and a peer never takes it over (told no more than a non-member).
      auto taken = db::Query(tx, agent::model::SessionModel()).Where("session_id = ?", {db::V(s.conversation_id)}).Exists();
      if (!taken) return Fail(taken.error());
      if (*taken) return Fail(response::Forbidden(std::string(kNotAMember)));
      c.owner_user_id = owner;
      c.conversation_id = s.conversation_id;
      c.local_session_id = s.conversation_id;
      c.conversation_type = s.type;
      c.name = s.name;
      c.avatar_url = s.avatar_url;
      c.created_by_node_id = s.created_by_node_id;
      c.version = s.version;
      if (auto put = db::Insert(tx, model::ConversationModel(), c); !put) return Fail(put.error());
      changed = true;
    } else {
      c = **found;
      // An older snapshot leaves the row alone, a newer one is written even if its texts are
      // equal, and one of the same version is written only if name, picture or creator differs.
      // With version 3 stored, 2 is skipped, 4 is stored, and 3 with the same three values changes
      // nothing. Member differences are not looked at here, which is why a sender raises the
      // version when it changes members.
      if (c.version <= s.version &&
          (c.version < s.version || c.name != s.name || c.avatar_url != s.avatar_url ||
           c.created_by_node_id != s.created_by_node_id)) {
        c.name = s.name;
        c.avatar_url = s.avatar_url;
        c.version = s.version;
        c.created_by_node_id = s.created_by_node_id;
        if (auto saved = db::Update(tx, model::ConversationModel(), c); !saved) return Fail(saved.error());
        changed = true;
      }
    }

    // The session can be missing for a copy that was already there. It is then made again under
    // the same id, and marking that as a change also brings the member rows up to date.
    auto session = FindSession(tx, c.local_session_id, owner);
    if (!session) return Fail(session.error());
    agent::model::Session linked;
    if (*session) {
      linked = **session;
    } else {
      linked.session_id = c.local_session_id;
      linked.user_id = owner;
      linked.session_type = s.type == kGroup ? "group" : "chat";
      linked.runtime = "zede";
      linked.name = s.name;
      linked.system_prompt = "局域网会话";
      linked.max_turns = 2000;
      linked.last_activity = Time::Now();
      linked.config_json = MergeSnapshotConfig("", self, s);
      linked.runtime_state = "{}";
      if (auto put = db::Insert(tx, agent::model::SessionModel(), linked); !put) return Fail(put.error());
      changed = true;
    }

    // The rows as they were before any rewrite. They decide which of this node's AI members a peer
    // may list, whether a rewrite is due, and which cached pictures can be carried over.
    auto all = db::Query(tx, model::ConversationMemberModel())
                   .Where("owner_user_id = ? AND conversation_id = ?", {db::V(owner), db::V(c.conversation_id)})
                   .All();
    if (!all) return Fail(all.error());
    // A peer can't bring this node's AI into a conversation: an AI entry of this node stays only
    // if a row with its participant id is already held. With only "ai:n1:r1" stored on node n1, a
    // peer's list naming r1 and r2 keeps r1 and loses r2.
    if (!peer.empty())
      std::erase_if(s.members, [&](const MemberWire& m) {
        return m.participant_type == kAI && m.node_id == self &&
               std::none_of(all->begin(), all->end(), [&](const auto& row) { return row.participant_id == m.participant_id; });
      });
    bool rewrite = changed;
    for (const auto& row : *all) {
      // A row of another node with a picture but no remote address lacks the split made below
      // between the sender's address and the local copy, so it is written anew.
      if (row.node_id != self && row.remote_avatar_url.empty() && !row.avatar_url.empty()) rewrite = true;
      // The owner's own name or picture may have changed since the rows were written, without the
      // conversation's version moving.
      if (row.node_id == self && row.participant_type == kHuman &&
          (row.name != me.display_name || row.avatar_url != me.avatar_url))
        rewrite = true;
    }
    if (rewrite) {
      std::vector<model::ConversationMember> rows;
      for (const auto& m : s.members) {
        model::ConversationMember row = MemberRow(m);
        if (m.node_id == self) {
          if (m.participant_type == kHuman) {
            // This node is the authority on its own person, so the profile replaces whatever the
            // snapshot says.
            row.name = me.display_name;
            row.avatar_url = me.avatar_url;
          } else if (m.participant_type == kAI) {
            // Likewise the role's present name, picture and runtime win for an own AI member. If
            // the role can't be used, the values from the snapshot stay.
            if (auto role = UsableRole(tx, owner, m.role_id)) {
              row.name = role->name;
              row.avatar_url = role->avatar_url;
              row.runtime = role->runtime;
            }
          }
        } else {
          // For members of other nodes, the sender's picture address goes to remote_avatar_url,
          // and avatar_url holds only a copy cached here. An old copy is carried over only if the
          // participant and remote address are the same and the file still exists; otherwise the
          // field stays empty.
          row.remote_avatar_url = m.avatar_url;
          row.avatar_url.clear();
          for (const auto& old : *all)
            if (old.participant_id == m.participant_id && old.remote_avatar_url == m.avatar_url &&
                CachedLANAvatarExists(options_.static_dir, old.avatar_url))
              row.avatar_url = old.avatar_url;
          // The contact's cached picture, checked by the same address and file tests, takes
          // precedence over the one from the old row. A failed contact lookup just leaves the row
          // as it is.
          if (m.participant_type == kHuman) {
            auto contact = FindContact(tx, owner, m.node_id);
            if (contact && *contact && (*contact)->remote_avatar_url == m.avatar_url &&
                !(*contact)->avatar_url.empty() && CachedLANAvatarExists(options_.static_dir, (*contact)->avatar_url))
              row.avatar_url = (*contact)->avatar_url;
          }
        }
        rows.push_back(std::move(row));
      }
      if (auto written = RewriteMembers(tx, owner, c.conversation_id, std::move(rows)); !written) return written;
    }

    // The config is built from what is stored now, not from the incoming snapshot, so a snapshot
    // skipped as older can't bring its name or version into the session.
    auto active = ActiveMembers(tx, owner, c.conversation_id);
    if (!active) return Fail(active.error());
    Snapshot current = LocalSnapshotFromConversation(c, *active);
    PersonalizePrivateSnapshot(current, self);
    std::string config = MergeSnapshotConfig(linked.config_json, self, current);
    // Comparing first keeps a repeated snapshot from writing the session or reporting a change.
    if (config != linked.config_json || linked.name != current.name) {
      linked.config_json = config;
      linked.name = current.name;
      auto updated = db::UpdateById(tx, agent::model::SessionModel(), linked.id,
                                    {{"name", db::V(linked.name)}, {"config_json", db::V(linked.config_json)}});
      if (!updated) return Fail(updated.error());
      changed = true;
    }
    out.session = std::make_unique<agent::model::Session>(std::move(linked));
    out.changed = changed;
    return Ok();
  });
  if (!done) return Fail(done.error());
  return out;
}

// A dismissed copy fails just as an absent one does. The result is in the form that goes to peers;
// LocalSnapshotFromConversation serves the session config instead.
Result<Snapshot> Manager::ConversationSnapshot(int64_t owner, const std::string& conversation_id) {
  auto found = FindConversation(*ctx_.db, owner, conversation_id);
  if (!found) return Fail(found.error());
  if (!*found || (*found)->is_dismissed) return Fail("conversation not found");
  auto members = ActiveMembers(*ctx_.db, owner, conversation_id);
  if (!members) return Fail(members.error());
  return SnapshotFromConversation(**found, *members);
}

// Takes a peer's snapshot. The checks run from the body, through the sender's place in it, to the
// local login; after that the member list decides between dismissing the copy and updating it.
void Manager::ReceiveConversationSnapshot(http::ResponseWriter& w, http::Request& r) {
  const std::string peer = r.Header("X-LAN-Peer-Node-ID");
  auto body = auth::ParseBody(r);
  auto snapshot = body ? ReadSnapshot(*body) : Result<Snapshot>(Fail("invalid"));
  if (!snapshot) return response::WriteError(w, response::BadRequest("会话快照无效"));
  auto person = [&](std::string_view node) {
    for (const auto& m : snapshot->members)
      if (m.participant_type == kHuman && m.node_id == node) return true;
    return false;
  };
  // The sender must itself be among the people it lists, so a list that leaves the sender out is
  // refused.
  if (!person(peer) || !PeerMayNameConversation(*snapshot, peer, NodeID()))
    return response::WriteError(w, response::Forbidden(std::string(kNotAMember)));
  const int64_t owner = Owner();
  if (owner == 0) return response::WriteError(w, response::BadRequest("本机用户尚未登录"));
  // A list without this node's person means the node was taken out of the conversation. Only a
  // forbidden dismissal is reported; a copy that was never held fails as not found inside, yet the
  // peer still hears success, so sending the removal twice does no harm.
  if (!person(NodeID())) {
    auto dismissed = DismissConversation(owner, snapshot->conversation_id, peer);
    if (!dismissed && dismissed.error().Is(ErrorCode::kForbidden)) return response::WriteError(w, dismissed.error());
    Emit({.type = "sessions_changed", .session_id = snapshot->conversation_id});
    return response::WriteJSON(w, 200, Json{{"success", true}, {"removed", true}});
  }
  auto applied = UpsertConversation(owner, *snapshot, peer);
  if (!applied) {
    if (IsDismissedError(applied.error()))
      return response::WriteJSON(w, 200, Json{{"success", true}, {"ignored", true}});
    return response::WriteError(w, applied.error());
  }
  if (applied->changed) Emit({.type = "sessions_changed", .session_id = applied->session->session_id});
  CacheRemoteAIMemberAvatars(owner, peer, *snapshot);
  response::WriteJSON(w, 200, Json{{"success", true}});
}

// Extra names nodes that may no longer be members. A person just removed must still get the
// snapshot, since its node drops its copy on seeing itself missing from the list.
void Manager::BroadcastSnapshot(int64_t owner, const std::vector<std::string>& extra, const Snapshot& s) {
  std::vector<std::string> targets = extra;
  for (const auto& m : s.members)
    if (m.participant_type == kHuman) targets.push_back(m.node_id);
  std::set<std::string> handled;
  const Json body = SnapshotJson(s);
  for (const auto& node : targets) {
    // The insert both tests and records, so a node named in extra and again among the members is
    // posted to once.
    if (node.empty() || node == NodeID() || !handled.insert(node).second) continue;
    auto contact = TrustedContact(*this, owner, node);
    if (!contact || !Nearby(node)) continue;
    // The task outlives this call, so it captures its own copies of the contact, body and id.
    Go([this, node, contact = *contact, body, id = s.conversation_id] {
      auto sent = PostJSON(contact.endpoint + "/v1/conversations/snapshot", contact.cert_fingerprint, body, nullptr);
      if (!sent)
        log::Printf("[LAN] group member snapshot pending node={} conversation={} err={}", node.substr(0, 12), id,
                    sent.error().message);
    });
  }
}

// Dismissal keeps the conversation row as a tombstone, so that later snapshots of the id are
// ignored instead of opening the conversation again.
Result<std::string> Manager::DismissConversation(int64_t owner, const std::string& id, std::string_view peer) {
  auto found = FindConversation(*ctx_.db, owner, id);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(response::NotFound("局域网会话不存在"));
  const model::Conversation c = **found;
  // Dismissing twice is no error: the second call gives the session id and writes nothing.
  if (c.is_dismissed) return c.local_session_id;
  auto done = ctx_.db->Transaction([&](db::Tx& tx) -> Result<> {
    // This must come before the deletes, as the check reads the very member rows they remove.
    if (auto may = PeerMayChangeCopy(tx, owner, id, peer); !may) return may;
    if (auto marked = db::UpdateById(tx, model::ConversationModel(), c.id, {{"is_dismissed", db::V(true)}}); !marked)
      return Fail(marked.error());
    const db::Args of = {db::V(owner), db::V(id)};
    const std::string where = "owner_user_id = ? AND conversation_id = ?";
    for (auto table : {"lan_conversation_members", "lan_sequences", "lan_file_transfers"})
      if (auto gone = tx.Exec(fmt::format("DELETE FROM {} WHERE {}", table, where), of); !gone) return Fail(gone.error());
    // The linked session goes as a session delete takes it: gone for every reader with this
    // commit, its messages and events in short steps after it, so a long conversation does not
    // hold the one writer for seconds.
    auto session = FindSession(tx, c.local_session_id, owner);
    if (!session) return Fail(session.error());
    if (*session) return agent::model::TakeSessionAway(tx, (*session)->id, c.local_session_id);
    return Ok();
  });
  if (!done) return Fail(done.error());
  agent::model::FinishRemovalsAfter(*ctx_.db, c.local_session_id);
  // The dismissal is committed by now, so a failure here is only logged. The events left over are
  // taken by RemoveEventsOfDismissedCopies or by the next upsert of the id.
  if (auto removed = RemoveEventsOfCopy(*ctx_.db, owner, id); !removed)
    log::Printf("[LAN] events of dismissed conversation={} left for the next start: {}", id, removed.error().message);
  return c.local_session_id;
}

void Manager::RemoveEventsOfDismissedCopies() {
  auto dismissed = db::Query(*ctx_.db, model::ConversationModel())
                       .Where("is_dismissed = ? AND EXISTS (SELECT 1 FROM lan_events e WHERE e.owner_user_id = "
                              "lan_conversations.owner_user_id AND e.conversation_id = lan_conversations.conversation_id)",
                              {db::V(true)})
                       .All();
  if (!dismissed) return log::Printf("[LAN] dismissed conversations not read: {}", dismissed.error().message);
  // One copy's failure is logged and the rest are still tried.
  for (const auto& c : *dismissed)
    if (auto removed = RemoveEventsOfCopy(*ctx_.db, c.owner_user_id, c.conversation_id); !removed)
      log::Printf("[LAN] events of dismissed conversation={} not removed: {}", c.conversation_id, removed.error().message);
}

// Looks up the first person who is not this node. A failed query and a missing row both count as
// offline.
bool Manager::PrivatePeerOnline(int64_t owner, const std::string& conversation_id) {
  auto first = db::Query(*ctx_.db, model::ConversationMemberModel())
                   .Where("owner_user_id = ? AND conversation_id = ? AND participant_type = ? AND node_id <> ?",
                          {db::V(owner), db::V(conversation_id), db::V(kHuman), db::V(NodeID())})
                   .Order("id asc")
                   .Take();
  return first && *first && Nearby((*first)->node_id).has_value();
}

// The participant id has the same "node:" form that PersonOf gives a contact, so a person carries
// one id whichever node writes the list. A real name of blanks only gives way to the username.
MemberWire Manager::LocalHumanMember(const identity::User& user) const {
  std::string name = str::Trim(user.real_name);
  if (name.empty()) name = user.username;
  return {"node:" + NodeID(), std::string(kHuman), NodeID(), "", name, user.avatar, "", true};
}

// The count is raised inside the SQL statement, so two messages at once both count. The event goes
// out even if the update fails.
void Manager::TouchSession(const std::string& session_id) {
  (void)ctx_.db->Exec("UPDATE agent_sessions SET message_count = message_count + 1, last_activity = ? WHERE session_id = ?",
                      {db::V(Time::Now().DBText()), db::V(session_id)});
  Emit({.type = "messages_changed", .session_id = session_id});
}

}  // namespace orv::lan
