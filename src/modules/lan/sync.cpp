// Replication of messages: every message of a linked session is recorded once as an event with
// this node's next sequence number, pushed to the other people's nodes at once and pulled by
// them every few seconds. Events are signed by their origin node, so a relayed one cannot be
// forged by the node that passes it on.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/auth/request.h"
#include "modules/agent/session/group_lan.h"
#include "modules/lan/contacts.h"
#include "modules/lan/manager.h"
#include "modules/lan/replication.h"
#include "modules/lan/store.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::lan {

namespace {

using agent::model::Message;

// Largest answer, 64 MiB, that SyncWithNode lets PostJSON take for one pull.
constexpr size_t kMaxSyncAnswer = 64ull * 1024 * 1024;
// Most events in one answer. A node further behind asks again with higher cursors: 4500 events of
// one sender, with times rising along with their sequences, come as 2000, 2000 and 500 once each
// batch is stored.
constexpr int64_t kSyncAnswerEvents = 2000;
// Cursors of one pull taken into its query (three bound values each, within SQLite's limit of
// 32766 beside the conversation ids); a node has one per conversation and sender.
constexpr size_t kMaxCursors = 8000;
// Returned both when a stored event of that id has another origin or conversation and when a
// message of that id exists without its event.
constexpr std::string_view kEventIDTaken = "event id belongs to another node";

// Shortens node ids for the log; an id under 12 characters comes back whole.
std::string Short(std::string_view id) { return std::string(id.substr(0, 12)); }

void SuccessJSON(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{\"success\":true}");
}

Json ManifestsJson(const std::vector<FileManifest>& files) {
  Json out = Json::array();
  for (const auto& f : files) out.push_back({{"path", f.path}, {"name", f.name}, {"size", f.size}, {"sha256", f.sha256}});
  return out;
}

// content_json travels as a string inside the JSON, not as nested blocks, and ApplyRemoteEvent
// refuses a message where it is anything else.
Json MessageWireJson(const Message& m, const std::vector<FileManifest>& files) {
  Json j = {{"message_id", m.message_id}, {"role", m.role}, {"content_json", m.content_json}, {"status", m.status}};
  if (!m.model_name.empty()) j["model_name"] = m.model_name;
  j["created_at"] = m.created_at.RFC3339Nano();
  j["updated_at"] = m.updated_at.RFC3339Nano();
  if (!files.empty()) j["files"] = ManifestsJson(files);
  return j;
}

// What the origin signs: the event without its time of recording and without the signature.
std::string CanonicalEvent(const Json& wire) {
  // Sorted keys give signer and checker the same bytes whatever order their JSON had, and a
  // missing key is written as null on both sides. Changing the key list or the text form would
  // make signatures already stored fail to verify.
  Json j = Json::object();
  for (auto key : {"event_id", "conversation_id", "sender_node_id", "sender_sequence", "logical_time", "kind", "payload"})
    j[key] = wire.contains(key) ? wire[key] : Json();
  return json::Dump(json::SortedKeys(j));
}

// The payload is stored as text and parsed back here, so that signing, pushing and answering a
// pull all start from the same structure. A payload that cannot be parsed goes out as null.
Json EventToWire(const model::Event& e) {
  auto payload = json::Parse(e.payload_json);
  Json j = {{"event_id", e.event_id},
            {"conversation_id", e.conversation_id},
            {"sender_node_id", e.sender_node_id},
            {"sender_sequence", e.sender_sequence},
            {"logical_time", e.logical_time},
            {"kind", e.kind},
            {"payload", payload ? *payload : Json()},
            {"created_at", e.created_at.RFC3339Nano()}};
  // Certificate and signature go out together or not at all; the receiver takes an event without
  // them only straight from its sender.
  if (!e.signature.empty()) {
    j["origin_certificate"] = e.origin_certificate;
    j["signature"] = e.signature;
  }
  return j;
}

// ServeEvents splits this at the last colon, so the conversation id may contain colons but the
// sender id must not: "a:b" and "n1" give "a:b:n1", which splits back into the same two.
std::string CursorKey(std::string_view conversation, std::string_view sender) {
  return std::string(conversation) + ":" + std::string(sender);
}

// ServeEvents passes null when it shares no conversation with the caller; SyncWithNode applies
// nothing unless "events" is an array.
void WriteSyncResponse(http::ResponseWriter& w, const Json& events) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(json::Dump(Json{{"events", events}}));
}

// A message's time as the wire gives it; "now" when it cannot be read.
Time WireTime(const Json& j, std::string_view key) {
  auto t = Time::Parse(json::GetString(j, key));
  return t ? *t : Time::Now();
}

}  // namespace

// The kind of error is told by its message text, in any letter case. RecordLocalMessageWithFiles
// tries again only for the errors recognised here.
bool IsSQLiteBusy(const Error* e) {
  if (!e) return false;
  const std::string text = str::ToLower(e->message);
  return text.find("database is locked") != std::string::npos || text.find("sqlite_busy") != std::string::npos ||
         text.find("database table is locked") != std::string::npos;
}

// Stamps a person's message with the node it came from. The identity keys of the first sender_meta
// block are overwritten whatever they said, its other keys stay, and a block is put in front when
// there is none. For node "n1" the participant becomes "node:n1". Content that is not an array of
// objects, or a blank node, leaves the text as it was.
std::string NormalizeRemoteUserIdentity(std::string_view content, std::string_view raw_node) {
  const std::string node = str::Trim(raw_node);
  if (node.empty()) return std::string(content);
  auto blocks = json::Parse(content);
  if (!blocks || !blocks->is_array()) return std::string(content);
  // Every element is tested before the first change, as the loop below reads each one as an
  // object.
  for (const auto& b : *blocks)
    if (!b.is_object()) return std::string(content);
  bool found = false;
  for (auto& b : *blocks) {
    if (!json::HasString(b, "type") || json::GetString(b, "type") != "sender_meta") continue;
    b["node_id"] = node;
    b["participant_id"] = "node:" + node;
    b["participant_type"] = "human";
    found = true;
    break;
  }
  if (!found)
    blocks->insert(blocks->begin(), Json{{"type", "sender_meta"}, {"node_id", node}, {"participant_id", "node:" + node},
                                         {"participant_type", "human"}});
  auto encoded = json::Encode(json::SortedKeys(*blocks));
  return encoded ? *encoded : std::string(content);
}

// The counterpart for AI answers: the node parts of the identity are replaced by the sender's
// node, while the role stays the one the block names, since one node can have several AI members.
std::string PinSenderNode(std::string_view content, std::string_view raw_node) {
  const std::string node = str::Trim(raw_node);
  auto blocks = json::Parse(content);
  if (node.empty() || !blocks || !blocks->is_array()) return std::string(content);
  for (const auto& b : *blocks)
    if (!b.is_object()) return std::string(content);
  Json* sender = nullptr;
  for (auto& b : *blocks)
    if (json::GetString(b, "type") == "sender_meta") {
      sender = &b;
      break;
    }
  // insert returns the position of the new block, so the address is taken after the array has
  // moved its elements.
  if (!sender) sender = &*blocks->insert(blocks->begin(), Json{{"type", "sender_meta"}});
  // The role the block names, from its "role_id" or the last part of its participant id.
  std::string role_id = json::GetString(*sender, "role_id");
  // With no role_id, "ai:n2:r7" yields "r7", and for sender n1 the new id is "ai:n1:r7". In
  // "ai:r7" the last colon is at index 2, so no role is read from it.
  if (const std::string participant = json::GetString(*sender, "participant_id");
      role_id.empty() && participant.rfind("ai:", 0) == 0 && participant.rfind(':') > 2)
    role_id = participant.substr(participant.rfind(':') + 1);
  (*sender)["node_id"] = node;
  (*sender)["owner_node_id"] = node;
  (*sender)["participant_type"] = "ai";
  (*sender)["participant_id"] = "ai:" + node + ":" + role_id;
  auto encoded = json::Encode(json::SortedKeys(*blocks));
  return encoded ? *encoded : std::string(content);
}

// Points each file block at the place where this node keeps the received file, and keeps the
// sender's path in source_path. ApplyRemoteEvent calls it after the identity has been set, so the
// stored message already names local paths.
std::string PlaceReceivedFileBlocks(std::string_view content, std::string_view message_id) {
  auto blocks = json::Parse(content);
  if (!blocks || !blocks->is_array()) return std::string(content);
  bool placed = false;
  for (auto& b : *blocks) {
    if (!b.is_object() || json::GetString(b, "type") != "file") continue;
    const std::string path = json::GetString(b, "path");
    b["source_path"] = path;
    // Only path and name are filled in; the manifest's size and hash are not known from the block.
    b["path"] = ReceivedFilePath(message_id, {path, json::GetString(b, "name"), 0, ""});
    placed = true;
  }
  // With no file block the original text is kept and not encoded anew.
  if (!placed) return std::string(content);
  auto encoded = json::Encode(json::SortedKeys(*blocks));
  return encoded ? *encoded : std::string(content);
}

// Must run once every signed field is final, the sequence number included, because a later change
// to any of them would no longer match the signature.
Result<> Manager::SignEvent(model::Event& e) const {
  model::Event copy = e;
  copy.signature.clear();
  auto signature = crypto::SignSha256(identity_.key_pem, CanonicalEvent(EventToWire(copy)));
  if (!signature) return Fail(signature.error());
  // Set only after signing succeeded, so a failure leaves the event's certificate and signature as
  // they were.
  e.origin_certificate = identity_.cert_pem;
  e.signature = crypto::Base64Std(*signature);
  return Ok();
}

// The hooks reach the manager through the shared HookTarget, of which they hold only a weak
// pointer. The exclusive lock here and the shared locks in the hooks keep the manager pointer from
// changing while a hook uses it, and a hook that finds no target or no manager does nothing.
void Manager::RegisterHooks() {
  {
    std::unique_lock lock(hook_target_->mu);
    hook_target_->manager = this;
  }
  std::weak_ptr<HookTarget> target = hook_target_;
  ctx_.db->AfterCommit(std::string(agent::model::MessageModel().Table()), db::Op::Create,
                       [target](const db::HookEvent& e) {
                         // ApplyRemoteEvent puts this setting on its inserts, so received messages
                         // do not enter recording as this node's own. Inserts of several rows are
                         // passed over too; BackfillMissingMessageEvents finds messages of linked
                         // sessions that have no event.
                         if (e.Has(kSkipReplication) || e.ids.size() != 1) return;
                         auto t = target.lock();
                         if (!t) return;
                         std::shared_lock lock(t->mu);
                         Manager* m = t->manager;
                         if (!m || !m->Enabled()) return;
                         // Only the row id is handed on, and the message is read again from the
                         // database when the task runs.
                         m->Go([m, id = e.ids[0]] {
                           auto message = db::FindById(*m->ctx_.db, agent::model::MessageModel(), id);
                           if (!message || message->message_id.empty() || message->session_id.empty()) return;
                           if (auto recorded = m->RecordLocalMessage(*message); !recorded)
                             log::Printf("[LAN] record message failed message_id={} err={}", message->message_id,
                                         recorded.error().message);
                         });
                       });
  // Which role changed does not matter: every update or delete starts the same reconciling of all
  // the owner's AI members. Owner 0 means that no local user is active.
  auto roles = [target](const db::HookEvent&) {
    auto t = target.lock();
    if (!t) return;
    std::shared_lock lock(t->mu);
    Manager* m = t->manager;
    if (!m || !m->Enabled()) return;
    if (const int64_t owner = m->Owner(); owner != 0) m->Go([m, owner] { m->ReconcileConfiguredLocalAIMembers(owner); });
  };
  const std::string role_table(agent::model::RoleModel().Table());
  ctx_.db->AfterCommit(role_table, db::Op::Update, roles);
  ctx_.db->AfterCommit(role_table, db::Op::Delete, roles);
}

// Links a message to its conversation by session. A session without a linked conversation that is
// still open is no error, and if several are linked the one with the lowest id is used.
Result<> Manager::RecordLocalMessage(const Message& m) {
  auto c = db::Query(*ctx_.db, model::ConversationModel())
               .Where("local_session_id = ? AND is_dismissed = ?", {db::V(m.session_id), db::V(false)})
               .Order("id asc")
               .Take();
  if (!c || !*c) return Ok();
  // The manifests are built before the sequence lock and the transaction are taken, so reading
  // files does not hold up other recordings.
  auto files = BuildFileManifests(m.session_id, m.content_json);
  if (!files) return Fail(files.error());
  return RecordLocalMessageWithFiles(*files, **c, m);
}

// Turns a message into a signed event with the next sequence number, then announces and pushes it.
// The event id is the message id, which makes a second call for the same message end without a new
// event.
Result<> Manager::RecordLocalMessageWithFiles(const std::vector<FileManifest>& files, const model::Conversation& c,
                                              const Message& m) {
  const std::string payload = json::Dump(MessageWireJson(m, files));
  const std::string self = NodeID();
  // Held over all attempts, so this manager numbers one message at a time. The immediate
  // transaction does the same against other users of the database, as it takes the write lock
  // before the highest number is read.
  std::lock_guard sequence(sequence_mu_);
  // Pauses after a busy database, one per attempt; together they come to 2350 ms.
  static constexpr int kWaitsMs[] = {20, 40, 80, 160, 250, 400, 600, 800};
  std::optional<model::Event> recorded;
  Result<> last = Ok();
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Clears what an attempt left behind when its commit failed. Otherwise a later attempt that
    // finds the event already known would still push the old one.
    recorded.reset();
    last = ctx_.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
      auto known = db::Query(tx, model::EventModel()).Where("event_id = ?", {db::V(m.message_id)}).Exists();
      if (!known) return Fail(known.error());
      if (*known) return Ok();
      const db::Args key = {db::V(c.owner_user_id), db::V(c.conversation_id), db::V(self)};
      auto max = tx.Query(
          "SELECT COALESCE(MAX(sender_sequence), 0) AS top FROM lan_events WHERE owner_user_id = ? AND conversation_id = ? "
          "AND sender_node_id = ?",
          key);
      if (!max) return Fail(max.error());
      // The next number is one above both the highest stored event and the counter. With events up
      // to 7 and the counter at 9 it is 10; with the counter at 5 it is 8. With neither it is 1,
      // the lowest that receivers accept. The counter keeps a number from being given out twice
      // when its event is no longer stored.
      int64_t next = (max->empty() ? 0 : (*max)[0].Int("top")) + 1;
      auto counter = db::Query(tx, model::SequenceModel())
                         .Where("owner_user_id = ? AND conversation_id = ? AND node_id = ?", key)
                         .Take();
      if (!counter) return Fail(counter.error());
      model::Sequence row = *counter ? **counter : model::Sequence{0, c.owner_user_id, c.conversation_id, self, 0};
      if (*counter && row.value >= next) next = row.value + 1;
      row.value = next;
      auto saved = *counter ? db::Update(tx, model::SequenceModel(), row) : db::Insert(tx, model::SequenceModel(), row);
      if (!saved) return Fail(saved.error());
      model::Event e;
      e.event_id = m.message_id;
      e.owner_user_id = c.owner_user_id;
      e.conversation_id = c.conversation_id;
      e.sender_node_id = self;
      e.sender_sequence = next;
      // Nanoseconds to milliseconds. ServeEvents orders its answers by this value.
      e.logical_time = m.created_at.UnixNano() / 1'000'000;
      e.kind = "message";
      e.payload_json = payload;
      e.created_at = m.created_at;
      if (auto signed_ = SignEvent(e); !signed_) return signed_;
      if (auto put = db::Insert(tx, model::EventModel(), e); !put) return Fail(put.error());
      recorded = e;
      return Ok();
    });
    // Only a busy database is worth another try; any other error ends the loop and is returned.
    if (last || !IsSQLiteBusy(&last.error())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[attempt]));
  }
  if (!last) return last;
  // Success without an event means it was recorded before, so there is nothing to announce or push
  // again.
  if (!recorded) return Ok();
  // Comes before the push, because a receiver queues the files as soon as it has applied the
  // event.
  PrepareOutgoingTransfers(files, c, m);
  Emit({.type = "messages_changed", .session_id = m.session_id});
  log::Printf("[LAN] message queued conversation={} message_id={} sequence={}", c.conversation_id, m.message_id,
              recorded->sender_sequence);
  // The task gets its own copies of the event and the conversation, since the references passed in
  // may be gone when it runs.
  Go([this, wire = EventToWire(*recorded), c] { PushEvents(Json::array({wire}), c); });
  return Ok();
}

// Gives an event to each message of an open linked session that has none, for instance one whose
// recording failed earlier. Going by ascending row id makes the sequence numbers follow the order
// in which the messages were stored.
void Manager::BackfillMissingMessageEvents() {
  auto missing = db::Query(*ctx_.db, agent::model::MessageModel())
                     .Where("session_id IN (SELECT local_session_id FROM lan_conversations WHERE is_dismissed = ?) "
                            "AND message_id NOT IN (SELECT event_id FROM lan_events)",
                            {db::V(false)})
                     .Order("id asc")
                     .All();
  if (!missing) {
    log::Printf("[LAN] message backfill scan failed: {}", missing.error().message);
    return;
  }
  if (!missing->empty()) log::Printf("[LAN] backfilling {} unsent message(s)", missing->size());
  // A message that fails is logged and the rest go on; without an event it is found again by the
  // next scan.
  for (const auto& m : *missing)
    if (auto recorded = RecordLocalMessage(m); !recorded)
      log::Printf("[LAN] message backfill failed message_id={} err={}", m.message_id, recorded.error().message);
}

// A quick delivery that may fail: nodes that are not nearby, not trusted contacts or do not answer
// are passed over, and get the events when they pull through ServeEvents.
void Manager::PushEvents(const Json& events, const model::Conversation& c) {
  auto rows = db::Query(*ctx_.db, model::ConversationMemberModel())
                  .Where("owner_user_id = ? AND conversation_id = ? AND participant_type = ? AND node_id <> ?",
                         {db::V(c.owner_user_id), db::V(c.conversation_id), db::V(kHuman), db::V(NodeID())})
                  .All();
  if (!rows) return;
  std::set<std::string> handled;
  for (const auto& row : *rows) {
    // A node with several member rows is sent the events once.
    if (row.node_id.empty() || !handled.insert(row.node_id).second) continue;
    auto contact = TrustedContact(*this, c.owner_user_id, row.node_id);
    if (!contact || !Nearby(row.node_id)) continue;
    auto sent = PostJSON(contact->endpoint + "/v1/events/push", contact->cert_fingerprint, Json{{"events", events}}, nullptr);
    if (!sent)
      log::Printf("[LAN] push pending node={} conversation={} err={}", Short(row.node_id), c.conversation_id,
                  sent.error().message);
    else
      log::Printf("[LAN] pushed {} event(s) node={} conversation={}", events.size(), Short(row.node_id),
                  c.conversation_id);
  }
}

// Takes pushed events one by one, not as a single transaction. When one fails, those before it
// stay applied, and sending the batch again does no harm because ApplyRemoteEvent recognises
// events it has stored.
void Manager::ReceiveEvents(http::ResponseWriter& w, http::Request& r) {
  const std::string peer = r.Header("X-LAN-Peer-Node-ID");
  auto body = auth::ParseBody(r);
  if (!body || !body->is_object() || (body->contains("events") && !(*body)["events"].is_array() &&
                                      !(*body)["events"].is_null()))
    return WritePlain(w, 400, "invalid events");
  // Missing or null events count as an empty list, which is answered with success.
  const Json events = body->contains("events") && (*body)["events"].is_array() ? (*body)["events"] : Json::array();
  for (const auto& e : events) {
    if (!e.is_object()) return WritePlain(w, 400, "invalid events");
    // A push carries the pushing node's own events only; events of third nodes arrive through a
    // pull.
    if (!json::HasString(e, "sender_node_id") || json::GetString(e, "sender_node_id") != peer)
      return WritePlain(w, 403, "event sender mismatch");
    if (auto applied = ApplyRemoteEvent(peer, e); !applied) return WritePlain(w, 400, applied.error().message);
  }
  SuccessJSON(w);
}

// Answers a pull with events of every sender in the conversations that the asking node's person
// belongs to. That is how a message reaches a node that never meets its origin directly.
void Manager::ServeEvents(http::ResponseWriter& w, http::Request& r) {
  const std::string peer = r.Header("X-LAN-Peer-Node-ID");
  std::map<std::string, int64_t> cursors;
  // An unreadable body or missing cursors are no error: the answer then starts from the first
  // events.
  if (auto body = auth::ParseBody(r); body && body->is_object() && body->contains("cursors") &&
                                       (*body)["cursors"].is_object())
    for (const auto& [key, value] : (*body)["cursors"].items())
      if (value.is_number_integer() || value.is_number_unsigned()) cursors[key] = value.get<int64_t>();
  const int64_t owner = Owner();
  auto shared = ConversationsOfPerson(*ctx_.db, owner, peer);
  if (!shared || shared->empty() || owner == 0) return WriteSyncResponse(w, nullptr);
  const std::set<std::string> conversations(shared->begin(), shared->end());
  db::Args ids;
  for (const auto& id : *shared) ids.push_back(db::V(id));
  // The cursors go into the query, so a pull answers the earliest events the asking node lacks
  // however long the conversations are (a scan of the earliest rows alone would leave a node
  // that was away for long without what came later).
  std::string seen;
  db::Args seen_args;
  for (const auto& [key, top] : cursors) {
    const auto colon = key.rfind(':');
    // Cursors for conversations not shared with the asking node are ignored, as are keys without a
    // colon.
    if (colon == std::string::npos || !conversations.contains(key.substr(0, colon))) continue;
    if (seen_args.size() / 3 >= kMaxCursors) break;
    seen += seen.empty() ? "(?, ?, ?)" : ", (?, ?, ?)";
    seen_args.push_back(db::V(key.substr(0, colon)));
    seen_args.push_back(db::V(key.substr(colon + 1)));
    seen_args.push_back(db::V(top));
  }
  auto query = db::Query(*ctx_.db, model::EventModel());
  query.Where("owner_user_id = ?", {db::V(owner)}).WhereIn("conversation_id", ids);
  // Each event is compared with the cursor of its own conversation and sender, and a pair without
  // a cursor counts as 0. With only "c1:n1" at 5, the answer has n1's events from 6 on and all of
  // n2's in c1. column1 to column3 are the names SQLite gives the columns of VALUES.
  if (!seen.empty())
    query.Where("sender_sequence > COALESCE((SELECT column3 FROM (VALUES " + seen +
                    ") WHERE column1 = lan_events.conversation_id AND column2 = lan_events.sender_node_id), 0)",
                std::move(seen_args));
  // The row id decides between events of the same millisecond, so the cut at the limit falls in a
  // fixed order.
  auto events = query.Order("logical_time asc, id asc").Limit(kSyncAnswerEvents).All();
  if (!events) return WriteSyncResponse(w, Json::array());
  Json out = Json::array();
  for (const auto& e : *events) out.push_back(EventToWire(e));
  WriteSyncResponse(w, out);
}

// Brings two nodes level: first sends snapshots of the shared conversations, then pulls the events
// this node lacks. The snapshots go first so that the other side can learn of conversations and
// members before it handles their events, and a snapshot that fails does not stop the pull.
void Manager::SyncWithNode(std::string_view raw_node) {
  const std::string node(raw_node);
  const int64_t owner = Owner();
  if (owner == 0) return;
  auto contact = TrustedContact(*this, owner, node);
  if (!contact || contact->endpoint.empty()) return;
  auto shared = ConversationsOfPerson(*ctx_.db, owner, node);
  if (!shared) return;
  for (const auto& id : *shared) {
    auto snapshot = ConversationSnapshot(owner, id);
    if (snapshot)
      (void)PostJSON(contact->endpoint + "/v1/conversations/snapshot", contact->cert_fingerprint, SnapshotJson(*snapshot),
                     nullptr);
  }
  // Cursors of the conversations the node is a member of only: the ids of the others stay here.
  Json cursors = Json::object();
  if (!shared->empty()) {
    std::string marks;
    db::Args args{db::V(owner)};
    for (const auto& id : *shared) {
      marks += marks.empty() ? "?" : ", ?";
      args.push_back(db::V(id));
    }
    // A cursor is the highest sequence held from one sender in one conversation. Senders with no
    // stored event yield no row, and the serving side takes them as 0.
    auto tops = ctx_.db->Query(
        "SELECT conversation_id, sender_node_id, MAX(sender_sequence) AS top FROM lan_events WHERE owner_user_id = ? "
        "AND conversation_id IN (" + marks + ") GROUP BY conversation_id, sender_node_id",
        args);
    if (tops)
      for (const auto& row : *tops)
        cursors[CursorKey(row.Text("conversation_id"), row.Text("sender_node_id"))] = row.Int("top");
  }
  Json answer;
  if (!PostJSON(contact->endpoint + "/v1/events/sync", contact->cert_fingerprint, Json{{"cursors", cursors}}, &answer,
                std::chrono::seconds(15), kMaxSyncAnswer))
    return;
  if (!answer.is_object() || !answer.contains("events") || !answer["events"].is_array()) return;
  // A refused event is passed over so that it does not hold back those behind it.
  for (const auto& e : answer["events"]) (void)ApplyRemoteEvent(node, e);
}

// Checks and stores one event, whether pushed or pulled. peer is the node that delivered it and
// sender the node that made it; they differ for a relayed event. Form and signature are checked
// before any look-up in the database, and success is also returned for events that need no work,
// such as repeats.
Result<> Manager::ApplyRemoteEvent(const std::string& peer, const Json& e) {
  if (!e.is_object()) return Fail("invalid event");
  const std::string event_id = json::GetString(e, "event_id");
  const std::string conversation_id = json::GetString(e, "conversation_id");
  const std::string sender = json::GetString(e, "sender_node_id");
  if (event_id.empty() || conversation_id.empty() || sender.empty()) return Fail("invalid event");
  // Sequences count from 1; anything else would sit below every cursor.
  const int64_t sequence = json::GetInt(e, "sender_sequence", 0);
  if (!e.contains("sender_sequence") || !e["sender_sequence"].is_number_integer() || sequence < 1)
    return Fail("invalid event");
  // The origin vouches for its event; an unsigned one is taken only from its sender itself.
  const std::string certificate = json::GetString(e, "origin_certificate");
  const std::string signature = json::GetString(e, "signature");
  if (signature.empty()) {
    if (sender != peer) return Fail("event signature missing");
  } else {
    // A node id is the SHA-256 of its certificate in DER form, so the hash ties the certificate to
    // the claimed sender before its key is used to check the signature.
    auto der = crypto::CertificateDER(certificate);
    auto raw = crypto::DecodeBase64Std(signature);
    if (!der || crypto::Sha256Hex(*der) != sender) return Fail("event certificate is not its sender");
    if (!raw || !crypto::VerifySha256(certificate, CanonicalEvent(e), *raw)) return Fail("event signature invalid");
  }
  // This node's own events come back only as echoes of what it holds.
  if (sender == NodeID()) return Ok();
  const int64_t owner = Owner();
  if (owner == 0) return Fail("local user is not active");
  auto found = FindConversation(*ctx_.db, owner, conversation_id);
  if (!found || !*found) return Fail("conversation not found");
  const model::Conversation c = **found;
  // Reported as success, so that a dismissed conversation does not make the sender's whole push
  // fail.
  if (c.is_dismissed) return Ok();
  // Both the maker and the deliverer must be people of this conversation; a valid signature alone
  // does not let a node outside it relay or write.
  if (!IsPersonMember(*ctx_.db, owner, conversation_id, sender) || !IsPersonMember(*ctx_.db, owner, conversation_id, peer))
    return Fail("not a conversation member");
  const std::string kind = json::GetString(e, "kind");
  const Json payload = e.contains("payload") ? e["payload"] : Json();
  // A message event is the message of the same id: it cannot name another.
  if (kind == "message" && (json::GetString(payload, "message_id") != event_id || !SafeFolderName(event_id)))
    return Fail("invalid message payload");
  // Set only when this call stored a new message, which is what the announcements after the
  // transaction depend on.
  std::optional<Message> stored;
  // The event as it was first stored: what a repeated delivery fetches the files of.
  std::optional<Json> first;
  // Event and message are stored together. If the message is refused, the event is rolled back as
  // well, so no event stays behind that would count towards the cursor without its message.
  auto done = ctx_.db->Transaction([&](db::Tx& tx) -> Result<> {
    auto created = Time::Parse(json::GetString(e, "created_at"));
    // Zero rows can mean a known event id or a sequence number already in use; the branch below
    // tells the two apart by looking up the id.
    auto inserted = tx.Exec(
        "INSERT INTO lan_events (event_id, owner_user_id, conversation_id, sender_node_id, sender_sequence, logical_time, "
        "kind, payload_json, created_at, origin_certificate, signature) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT DO NOTHING",
        {db::V(event_id), db::V(owner), db::V(conversation_id), db::V(sender), db::V(sequence),
         db::V(json::GetInt(e, "logical_time")), db::V(kind), db::V(json::Dump(payload)),
         db::V((created ? *created : Time::Now()).DBText()), db::V(certificate), db::V(signature)});
    if (!inserted) return Fail(inserted.error());
    if (*inserted == 0) {
      // An event id belongs to the node that first sent it, in the conversation it came in.
      auto known = db::Query(tx, model::EventModel()).Where("event_id = ?", {db::V(event_id)}).Take();
      if (!known) return Fail(known.error());
      if (!*known) return Ok();  // its sequence number is another event's: dropped
      const model::Event& k = **known;
      if (k.sender_node_id != sender || k.owner_user_id != owner || k.conversation_id != conversation_id)
        return Fail(std::string(kEventIDTaken));
      // The stored event is used, not the one just delivered, so files are fetched by the
      // manifests that were accepted first.
      first = EventToWire(k);
      return Ok();
    }
    first = e;
    // Events of other kinds are kept and passed on in pulls, but change nothing else here.
    if (kind != "message") return Ok();
    if (!payload.is_object() || !json::HasString(payload, "message_id") || !json::HasString(payload, "content_json"))
      return Fail("invalid message payload");
    Message m;
    m.message_id = event_id;
    m.session_id = c.local_session_id;
    // A peer's message is the peer's: an AI member's answer of that node, else its person's.
    m.role = json::GetString(payload, "role") == "assistant" ? "assistant" : "user";
    m.content_json = json::GetString(payload, "content_json");
    // The identity comes from the event's sender, not from the peer, so a relayed message still
    // names its author.
    m.content_json = m.role == "user" ? NormalizeRemoteUserIdentity(m.content_json, sender)
                                      : PinSenderNode(m.content_json, sender);
    m.content_json = PlaceReceivedFileBlocks(m.content_json, event_id);
    // A message without a status is taken as finished.
    m.status = json::GetString(payload, "status");
    if (m.status.empty()) m.status = "completed";
    m.model_name = json::GetString(payload, "model_name");
    m.created_at = WireTime(payload, "created_at");
    m.updated_at = WireTime(payload, "updated_at");
    // A message of that id already here is someone else's (this node's own, not yet recorded).
    auto exists = db::Query(tx, agent::model::MessageModel()).Where("message_id = ?", {db::V(m.message_id)}).Exists();
    if (!exists) return Fail(exists.error());
    if (*exists) return Fail(std::string(kEventIDTaken));
    // The setting makes the hook from RegisterHooks skip this insert.
    db::WriteOptions own;
    own.settings = {std::string(kSkipReplication)};
    if (auto put = db::Insert(tx, agent::model::MessageModel(), m, own); !put) return Fail(put.error());
    (void)tx.Exec(
        "UPDATE agent_sessions SET message_count = message_count + 1, unread_count = unread_count + 1, last_activity = ? "
        "WHERE session_id = ?",
        {db::V(m.created_at.DBText()), db::V(c.local_session_id)});
    stored = m;
    return Ok();
  });
  if (!done) return Fail(done.error());
  // Announced only after the commit, so whoever reacts finds the message in the database.
  if (stored) {
    log::Printf("[LAN] message received conversation={} message_id={} source={}", conversation_id, event_id, Short(peer));
    Emit({.type = "messages_changed", .session_id = c.local_session_id});
    NotifyIncomingMessage(IncomingMessageFromWire(c.conversation_type, c.local_session_id, stored->message_id,
                                                  stored->role, stored->content_json, stored->created_at));
    // Only a person's message starts the local group run; an AI answer from another node is just
    // stored and shown, so it starts no run here.
    if (stored->role == "user")
      Go([this, session = c.local_session_id, id = stored->message_id] {
        agent::session::RunLANGroupMessage(ctx_, session, id);
      });
  }
  // Runs for repeated deliveries too, which gives files that did not arrive the first time another
  // chance.
  if (first && json::GetString(*first, "kind") == "message") QueueEventFiles(peer, *first, c);
  return Ok();
}

}  // namespace orv::lan
