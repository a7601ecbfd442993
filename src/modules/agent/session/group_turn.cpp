/*
 * Runs one message through a group chat: it stores the message, queues the members it addresses
 * and lets them answer one after another. Each member runs in its own flow session, fed with the
 * group messages it has not read; its reply is copied into the group, and mentions in that reply
 * queue further members up to the hand-off limit. Member events pass through a filter, because the
 * group sends its own completion, error and done events. Group record, configuration, queue and
 * pending set are shared by the steps, so the order of store, cursor update and hand-off matters.
 */
#include "modules/agent/session/group_turn.h"

#include <deque>
#include <set>

#include "modules/agent/role/role.h"
#include "modules/agent/session/content.h"
#include "modules/agent/session/flow_session.h"
#include "modules/agent/session/group_context.h"
#include "modules/agent/session/group_workspace.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/session/stream_runtime.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/db/scope.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

// Used when a run ends without an error but neither its events nor its flow session hold any
// content.
constexpr std::string_view kEmptyReply = "AI 未返回任何内容，请检查该角色的模型和运行时配置";

// One member's pending turn: who speaks, who made it speak and how far it reads the group.
struct QueuedTurn {
  Json target;
  std::string trigger_sender;
  // The last message shown in the member's unread block, and the place its read cursor moves to
  // after a stored reply.
  model::Message read_until;
};

// What the filter of a member's run kept back from the client.
struct RunOutcome {
  // Also set when the run returns a cancellation error. MemberTurn checks it first, so an
  // interrupted run leaves neither a reply nor a failure in the group.
  bool interrupted = false;
  std::string error;
  std::vector<Json> blocks;
};

// Serves a single Run. Module, stream and payload are held by reference and must outlive the
// object, while the group is its own copy, whose configuration follows the writes made during the
// turn.
class GroupTurn {
 public:
  GroupTurn(const Module& m, SSEStream& sse, const Json& payload, model::Session group, GroupMessageOrigin origin,
            std::optional<kit::SignIn> signin)
      : m_(m), db_(*m.ctx.db), sse_(sse), payload_(payload), group_(std::move(group)), origin_(origin),
        signin_(signin) {}

  void Run() {
    // The group's slot is taken before anything is stored, so a message sent while another turn
    // holds it gets the busy error and leaves no row. The hold lives until Run returns.
    auto hold = m_.ctx.Service<kit::SessionRunSlots>().TryRun(group_.session_id, group_.user_id, nullptr, signin_);
    if (!hold) {
      sse_.Event(Json{{"type", "error"}, {"message", kit::kSlotBusy}});
      sse_.Event(Json{{"type", "done"}});
      return;
    }
    run_ = hold->RunContext();
    // The group's own writes (the user's message, each member's reply copied in) and its
    // members' runs wait for the database under the turn's lifetime, not the request's.
    db::OwnerScope waits(m_.ctx.db, run_);
    config_ = group_.Config();
    // The member list is read once and stays fixed for the turn, although config_ is refreshed
    // after replies. MemberTurn still checks each role again before it runs.
    participants_ = GroupParticipantsFromConfig(config_);
    // Plain mentions must be rewritten first, since Targets matches only the "@{...}" form. The
    // rewritten text is also what gets stored.
    const std::string text = NormalizeGroupMentions(str::Trim(MessageText()), participants_);
    std::vector<Json> targets = Targets(text);
    user_name_ = GroupUserDisplayName(db_, group_.user_id);
    // The message needs its row before any member is queued, because that row id limits what they
    // read.
    auto saved = UserMessage(text);
    if (!saved) {
      StoreFailed(saved.error());
      sse_.Event(Json{{"type", "done"}});
      return;
    }
    const model::Message user_message = std::move(*saved);
    sse_.Event(Json{{"type", "user_message_saved"}, {"message", model::MessageResponse(user_message)}});
    // A peer's message speaks with the peer's name, never the local user's.
    const std::string sender = GroupMessageSender(user_message, config_, user_name_);
    // All members addressed here read up to the same user message. If it is row 10 and the first
    // member's reply becomes row 11, the second member's block still ends at row 10. These turns
    // do not count as hand-offs.
    for (auto& target : targets) {
      pending_.insert(json::GetString(target, "role_id"));
      // The role id is taken before this line, because the target is moved into the queue here.
      queue_.push_back(QueuedTurn{std::move(target), sender, user_message});
    }
    limit_ = GroupMaxHandoffs(config_);
    // Cancellation is checked between members as well: the waiting ones are dropped, and the
    // client still gets its "done".
    while (!queue_.empty() && !run_->Done()) {
      QueuedTurn turn = std::move(queue_.front());
      queue_.pop_front();
      MemberTurn(turn);
    }
    sse_.Event(Json{{"type", "done"}});
  }

 private:
  std::string MessageText() const {
    std::string text = json::GetString(payload_, "content");
    // When both are texts, "message" wins over "content".
    if (json::HasString(payload_, "message")) text = json::GetString(payload_, "message");
    return text;
  }

  bool LANEnabled() const { return GroupLANEnabled(config_); }

  // A member that another desktop runs answers there.
  bool RunsElsewhere(const Json& p) const {
    if (!LANEnabled()) return false;
    // A member without an owner node counts as local, and outside a LAN group the owner is not
    // considered at all.
    const std::string owner = json::GetString(p, "owner_node_id");
    return !owner.empty() && owner != GroupLocalNodeID(config_);
  }

  std::vector<Json> Targets(const std::string& text) const {
    std::vector<Json> targets = MatchGroupMentions(text, participants_);
    // Role ids from a voice trigger replace the mentions rather than adding to them, and their
    // turns follow the order of the member list. The contains test is needed because a constant
    // JSON object must not be indexed with a missing key.
    if (auto ids = StringSlice(payload_.contains("voice_trigger_role_ids") ? payload_["voice_trigger_role_ids"] : Json());
        !ids.empty())
      targets = GroupTargetsByRoleIDs(participants_, ids);
    // Members run by another desktop are left out without a notice here; QueueHandoffs does report
    // them.
    std::erase_if(targets, [this](const Json& p) { return RunsElsewhere(p); });
    return targets;
  }

  Result<model::Message> UserMessage(const std::string& text) {
    // The caller has already stored the message, so its row is reused. If it cannot be found in
    // this group, the code goes on and stores the text as a new message.
    if (json::GetBool(payload_, "skip_user_save")) {
      auto saved = db::Query(db_, model::MessageModel())
                       .Where("message_id = ? AND session_id = ?",
                              {db::V(json::GetString(payload_, "saved_message_id")), db::V(group_.session_id)})
                       .Take();
      if (saved && *saved) return std::move(**saved);
    }
    Json blocks = Json::array();
    if (LANEnabled())
      blocks.push_back(Json{{"type", "sender_meta"},
                            {"name", user_name_},
                            {"node_id", GroupLocalNodeID(config_)},
                            {"participant_type", "human"}});
    blocks.push_back(Json{{"type", "text"}, {"text", text}});
    if (auto files = payload_.find("files"); files != payload_.end() && files->is_array()) {
      for (const auto& f : *files) {
        // A file without a path is skipped. Other absent fields are stored as null, and the
        // client's "type" becomes "mime_type" because "type" already names the kind of block.
        if (!f.is_object() || str::Trim(json::GetString(f, "path")).empty()) continue;
        auto field = [&f](const char* key) { return f.contains(key) ? f[key] : Json(nullptr); };
        blocks.push_back(Json{{"type", "file"},
                              {"path", field("path")},
                              {"name", field("name")},
                              {"size", field("size")},
                              {"mime_type", field("type")}});
      }
    }
    return CreateSessionMessage(db_, group_.session_id, "user", blocks, "completed");
  }

  // A message the database did not take: the client hears it, and nothing follows from it.
  void StoreFailed(const Error& e) {
    log::Printf("[Group] storing a message failed group_session={} err={}", group_.session_id, e.Text());
    sse_.Event(Json{{"type", "error"}, {"message", "消息保存失败: " + e.Text()}});
  }

  void Status(const std::string& message) { sse_.Event(Json{{"type", "system_status"}, {"message", message}}); }

  static std::string MentionName(const Json& target) {
    std::string name = json::GetString(target, "name");
    return name.empty() ? std::string("AI") : name;
  }

  // Name, runtime and look come from the role as just loaded; only the participant and owner ids
  // come from the group's entry. The same object tags the member's events and, with a "type"
  // added, becomes the sender_meta block of its stored reply.
  Json AssistantMeta(const model::Role& role, const Json& target) const {
    return Json{{"role_id", role.role_id},
                {"name", role.name},
                {"runtime", RoleRuntime(role)},
                {"avatar_url", role.avatar_url},
                {"color", role.color},
                {"participant_id", json::GetString(target, "participant_id")},
                {"owner_node_id", json::GetString(target, "owner_node_id")}};
  }

  // The flow session's prompts, turn limit and permission mode, kept in line with the group.
  void PrepareFlow(model::Session& flow, const model::Role& role) {
    const std::string workspace_prompt = BuildGroupWorkspacePrompt(m_.ctx, group_, flow);
    // Without a mode here the flow session keeps the permission mode it already has.
    const auto mode = FlowPermissionMode(config_, origin_ == GroupMessageOrigin::kLANPeer);
    const Json current = flow.Config();
    // The stored values are compared first, so a turn that changes nothing writes nothing.
    if (json::GetString(current, "group_workspace_prompt") != workspace_prompt ||
        (mode && (!json::HasString(current, "permission_mode") || json::GetString(current, "permission_mode") != *mode))) {
      auto written = model::UpdateSessionConfig(db_, flow.id, [&](Json& config) -> Result<> {
        config["group_workspace_prompt"] = workspace_prompt;
        if (mode) config["permission_mode"] = *mode;
        return {};
      });
      // The record in hand changes only after a successful write, so the run does not start from
      // settings the database lacks. A failed write does not stop the turn.
      if (written) flow.config_json = json::Dump(*written);
    }
    const std::string system_prompt = BuildGroupRuntimePrompt(workspace_prompt, role);
    // The prompt is compared as a whole, so a changed role text or workspace folder reaches the
    // flow session at its next turn.
    if (flow.system_prompt != system_prompt || flow.max_turns != group_.max_turns) {
      auto updated = db::UpdateById(db_, model::SessionModel(), flow.id,
                                    {{"system_prompt", db::V(system_prompt)}, {"max_turns", db::V(group_.max_turns)}});
      if (updated) {
        flow.system_prompt = system_prompt;
        flow.max_turns = group_.max_turns;
      }
    }
  }

  RunOutcome RunMember(const model::Session& flow, const Json& member_payload, const Json& meta) {
    RunOutcome out;
    // The flow session has a slot of its own, so it may be busy while the group is free; that
    // becomes this member's error. Passing run_ as parent ties the member's run to the group's.
    auto slot = m_.ctx.Service<kit::SessionRunSlots>().TryRun(flow.session_id, flow.user_id, run_, signin_);
    if (!slot) {
      out.error = std::string(kit::kSlotBusy);
      return out;
    }
    auto filter = [&](const contract::Event& event) {
      const std::string type = json::GetString(event, "type");
      // A member's "done" must not reach the client, which would take it as the end of the whole
      // group turn.
      if (type == "done") return;
      // Errors are kept back because MemberTurn turns them into a stored failure reply; a later
      // error replaces an earlier one.
      if (type == "error") {
        out.error = str::Trim(json::HasString(event, "message") ? json::GetString(event, "message") : json::GetString(event, "error"));
        return;
      }
      // The completion is kept back too: Store sends one with the group's own message id after the
      // reply is saved.
      if (type == "message_completed") {
        out.blocks = NormalizeContentBlocks(event.contains("content") ? event["content"] : Json());
        return;
      }
      if (type == "interrupted") out.interrupted = true;
      Json e = event;
      // Events are tagged with the speaker so the client can tell members apart; a tag that is
      // already there is kept.
      if (e.is_object() && (!e.contains("assistant_meta") || e["assistant_meta"].is_null())) e["assistant_meta"] = meta;
      sse_.Event(e);
    };
    // Not the request's context: a member's run goes on when the client leaves.
    auto ran = SessionRuntime(m_, flow)->Run(slot->RunContext(),
                                             contract::RunInput{flow.session_id, member_payload}, filter);
    if (!ran) {
      // A cancelled run counts as an interruption, not as a failure to be written into the group.
      if (ran.error().Is(ErrorCode::kCancelled)) out.interrupted = true;
      else out.error = ran.error().Text();
    }
    return out;
  }

  void MemberTurn(const QueuedTurn& turn) {
    const std::string role_id = json::GetString(turn.target, "role_id");
    // The member stops being pending before it runs, so a later speaker may address it again in
    // the same turn.
    pending_.erase(role_id);
    auto found = role::FindUsableRole(db_, group_.user_id, role_id);
    // The role may have become unusable since the group was made. The member is skipped with a
    // notice and the queue goes on.
    if (!found || !*found || !(*found)->is_active) return Status("@{" + MentionName(turn.target) + "} 不可用或无权限。");
    const model::Role& role = **found;

    // This can write a new flow session into the group's configuration, which is why group_ is
    // passed as a changeable record.
    auto flow = GetOrCreateFlowSession(m_.ctx, group_, role);
    if (!flow) {
      sse_.Event(Json{{"type", "error"}, {"message", flow.error().Text()}});
      return;
    }
    if (auto sync = m_.ctx.Service<GroupWorkspaceSlot>().Get().sync_access) {
      // A failed access sync is only reported; the member still runs.
      if (auto ok = sync(flow->session_id, group_.session_id); !ok) Status("同步群聊工作区授权失败: " + ok.error().Text());
    }
    PrepareFlow(*flow, role);

    const Json meta = AssistantMeta(role, turn.target);
    sse_.Event(Json{{"type", "assistant_meta"}, {"assistant_meta", meta}});
    const std::string input = BuildGroupUnreadContext(db_, group_.session_id, config_, role_id, turn.trigger_sender,
                                                      turn.read_until, user_name_) +
                              "\n\n请你现在以“" + role.name + "”身份回复“" + turn.trigger_sender + "”刚刚触发你的消息。";
    // The copy keeps the client's other keys. "skip_user_save" is set back to false because it
    // spoke of the group's row, and this input is a new message for the flow session.
    Json member_payload = payload_;
    member_payload["message"] = input;
    member_payload["skip_user_save"] = false;
    // Taken before the run: if the newest reply is row 40, only rows above 40 can count as this
    // run's answer.
    const int64_t latest = LatestAssistantMessageID(db_, flow->session_id);
    log::Printf("[Group] run role_id={} role={} role_runtime={} flow_session={} flow_runtime={} group_session={}",
                role.role_id, role.name, RoleRuntime(role), flow->session_id, flow->runtime, group_.session_id);

    RunOutcome outcome = RunMember(*flow, member_payload, meta);
    // Returning here, or through a failure reply, leaves the read cursor in place, so the member
    // sees the same messages again at its next turn.
    if (outcome.interrupted) return;
    if (!outcome.error.empty()) return FailureReply(meta, outcome.error, role);
    std::vector<Json> blocks = std::move(outcome.blocks);
    // When no completion event brought content, the reply is read from the flow session's own
    // rows.
    if (blocks.empty()) blocks = LatestAssistantContentAfter(db_, flow->session_id, latest);
    if (blocks.empty()) return FailureReply(meta, std::string(kEmptyReply), role);

    // This text serves only to find hand-offs; the blocks stored below keep the reply as the
    // member wrote it.
    const std::string mention_text =
        NormalizeGroupMentions(StripRoleSpeakerPrefix(ContentBlocksText(blocks), role.name), participants_);
    Json stored_blocks = Json::array();
    Json sender = meta;
    sender["type"] = "sender_meta";
    stored_blocks.push_back(std::move(sender));
    for (auto& b : blocks) stored_blocks.push_back(std::move(b));
    auto reply = Store(stored_blocks, "completed", meta);
    // Without a stored reply there is no row for others to read up to, so neither the cursor moves
    // nor a hand-off follows.
    if (!reply) return;

    UpdateGroupReadCursor(db_, group_, role_id, turn.read_until);
    // Refreshed after the cursor write. With the old configuration, a second turn of this member
    // would repeat messages it has already read.
    config_ = group_.Config();
    QueueHandoffs(mention_text, role, *reply);
  }

  // A group whose owner went away takes no more rows: asked in the store's own write.
  Result<model::Message> Store(const Json& blocks, const std::string& status, const Json& meta) {
    auto stored = CreateSessionMessage(db_, group_.session_id, "assistant", blocks, status, run_);
    if (!stored) {
      StoreFailed(stored.error());
      return stored;
    }
    // Sent only after the store succeeded, since the event carries the stored message and its id.
    sse_.Event(Json{{"type", "message_completed"},
                    {"content", blocks},
                    {"message", model::MessageResponse(*stored)},
                    {"message_id", stored->message_id},
                    {"assistant_meta", meta}});
    return stored;
  }

  // The member's failure, stored in the group as its reply with status "error".
  void FailureReply(const Json& meta, const std::string& error, const model::Role& role) {
    // A blank error still gives a readable reply, with a fixed text in its place.
    std::string text = str::Trim(error);
    if (text.empty()) text = "未知错误";
    Json sender = meta;
    sender["type"] = "sender_meta";
    (void)Store(Json::array({std::move(sender), Json{{"type", "text"}, {"text", "回复失败：" + text}}}), "error", meta);
    log::Printf("[Group] role reply failed role_id={} role={} runtime={} group_session={} err={}", role.role_id,
                role.name, RoleRuntime(role), group_.session_id, text);
  }

  void QueueHandoffs(const std::string& mention_text, const model::Role& speaker, const model::Message& reply) {
    // The speaker is excluded, so a reply that mentions its own author does not start that member
    // again.
    for (auto& next : MatchGroupMentions(mention_text, participants_, {speaker.role_id})) {
      const std::string role_id = json::GetString(next, "role_id");
      // A member already waiting is not queued twice, and the mention uses up no hand-off.
      if (role_id.empty() || pending_.contains(role_id)) continue;
      // Checked before the limit, so members on other desktops do not count against it.
      if (RunsElsewhere(next)) {
        sse_.Event(Json{{"type", "system_status"},
                        {"status", "group_remote_member"},
                        {"message", "@{" + MentionName(next) + "} 由其所在的设备回复，本设备不运行该成员。"}});
        continue;
      }
      // With a limit of 6 the seventh hand-off gets the notice and is not queued, nor are the
      // mentions after it. Members already in the queue still run.
      if (handoffs_ >= limit_) {
        sse_.Event(Json{{"type", "system_status"},
                        {"status", "group_handoff_limit"},
                        {"message", "AI 群聊接力已达到上限（" + std::to_string(limit_) + " 次），本轮交流结束。"}});
        return;
      }
      pending_.insert(role_id);
      // The next member reads up to and including this reply, and its prompt names the speaker as
      // the one who triggered it.
      queue_.push_back(QueuedTurn{std::move(next), speaker.name, reply});
      ++handoffs_;
    }
  }

  const Module& m_;
  db::Database& db_;
  SSEStream& sse_;
  const Json& payload_;
  model::Session group_;
  GroupMessageOrigin origin_;
  std::optional<kit::SignIn> signin_;
  ContextPtr run_;  // the group's run: the members' runs end with it
  Json config_;
  std::vector<Json> participants_;
  std::string user_name_;
  std::deque<QueuedTurn> queue_;
  // Role ids that have a turn waiting in queue_; each leaves when its turn starts.
  std::set<std::string> pending_;
  // Counts hand-offs over the whole turn, not per speaker, so a circle of members mentioning each
  // other comes to an end.
  int64_t handoffs_ = 0;
  int64_t limit_ = 6;
};

}  // namespace

// The result follows the member list, not the order of the ids. Repeated ids collapse, and ids
// without an enabled member are ignored.
std::vector<Json> GroupTargetsByRoleIDs(const std::vector<Json>& participants, const std::vector<std::string>& ids) {
  std::set<std::string> wanted;
  for (const auto& id : ids)
    if (std::string t = str::Trim(id); !t.empty()) wanted.insert(std::move(t));
  std::vector<Json> out;
  for (const auto& p : participants) {
    auto enabled = p.find("enabled");
    if (enabled != p.end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
    if (wanted.contains(json::GetString(p, "role_id"))) out.push_back(p);
  }
  return out;
}

// Returns only when the queue is finished or the run has ended, so the references handed to
// GroupTurn stay valid throughout.
void StreamGroup(const Module& m, SSEStream& sse, const Json& payload, model::Session group, GroupMessageOrigin origin,
                 std::optional<kit::SignIn> signin) {
  GroupTurn(m, sse, payload, std::move(group), origin, signin).Run();
}

bool StreamGroupTurn(const Module& m, SSEStream& sse, http::Request&, const Json& payload,
                     const model::Session& session, kit::SignIn signin) {
  // The session is copied into the turn, so changes to the configuration do not show in the
  // caller's record. Failures travel as events on the stream, hence the fixed return value.
  StreamGroup(m, sse, payload, session, GroupMessageOrigin::kLocalUser, signin);
  return true;
}

}  // namespace orv::agent::session
