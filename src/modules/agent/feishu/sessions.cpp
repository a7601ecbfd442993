// A Feishu chat's session (found or made under the chat's lock, its model choice and name kept
// current), the sender's display name, stored messages, and what a group session knows of its
// chat: the history snapshot, the unread messages of a turn, the read cursor and the resources
// saved into the workspace.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "modules/agent/channelcore/orchestrator.h"
#include "modules/agent/feishu/handler.h"
#include "modules/agent/feishu/texts.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/modelsource/modelsource.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/confined.h"
#include "platform/core/log_debug.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::feishu {

namespace {

// Copied from the channel's config after the thinking defaults, both for a new session and on each
// later lookup, so a value set on the channel wins over the default and over what the session
// stored.
constexpr std::string_view kReasoningKeys[] = {"thinking_enabled", "thinking_effort", "thinking_budget_tokens",
                                               "reasoning_effort"};

// Tells whether a stored session belongs to this chat on this channel. A nonzero channel_id
// decides alone: a session bound to channel 7 does not match channel 8, even under the same role.
// The role is compared only for sessions that carry no channel_id.
bool IsOurs(const model::Session& s, const model::Channel& channel, const model::Role& role,
            const std::string& receive_id) {
  const Json config = s.Config();
  // config is const, so [] cannot create a missing key. The member is looked up first and a null
  // stands in when it is absent.
  if (RawStringValue(FindMember(config, "source") ? config["source"] : Json()) != "feishu") return false;
  if (StringValue(config, "receive_id") != receive_id) return false;
  const int64_t bound = IntValue(config, "channel_id");
  if (bound != 0) return bound == channel.id;
  return s.role_id == role.role_id;
}

// Id 0, a failed query and a deleted row all give an empty string, which ResolveModelSelection
// reads as "try the next source".
std::string ModelIdOfConfig(db::Executor& ex, int64_t id) {
  if (id == 0) return {};
  auto found = db::Query(ex, model::ModelConfigModel()).Where("id = ?", {db::V(id)}).Take();
  return found && *found ? (*found)->model_id : std::string();
}

// Cuts the time to its first 16 characters, down to the minute: "2024-05-06 07:08:09" becomes
// "2024-05-06 07:08". Text that does not parse is cut the same way, and the min keeps short text
// whole.
std::string LocalMinuteOf(const std::string& db_text) {
  if (auto t = Time::Parse(db_text)) {
    const std::string text = t->DBText();
    if (text.size() >= 16) return text.substr(0, 16);
  }
  return db_text.substr(0, std::min<size_t>(16, db_text.size()));
}

}  // namespace

// A group is named after its chat and a private chat after its sender. A blank name counts as
// missing and gives the fixed default.
std::string FeishuSessionName(std::string_view sender_name, std::string_view chat_name, bool is_group) {
  return is_group ? FirstNonEmpty({chat_name, "飞书群聊"}) : FirstNonEmpty({sender_name, "飞书私聊"});
}

// Reads the block list that CreateMessage stores and joins the trimmed texts with newlines. Blocks
// without a "text" member are skipped whatever their type, and content that is not a JSON array
// gives an empty string.
std::string FeishuMessageText(std::string_view content_json) {
  auto blocks = json::Parse(content_json);
  if (!blocks || !blocks->is_array()) return {};
  std::vector<std::string> texts;
  for (const auto& block : *blocks) {
    if (!block.is_object() || !block.contains("text")) continue;
    if (std::string text = str::Trim(RawStringValue(block["text"])); !text.empty()) texts.push_back(std::move(text));
  }
  return str::Join(texts, "\n");
}

// Finds a name not yet taken in the folder by adding a counter before the last extension: with
// "a.tar.gz" taken, the next try is "a.tar_1.gz". A name without a dot gets the counter at its
// end. After 999 taken candidates the current Unix time becomes the suffix.
std::string DedupeName(const confined::Folder& folder, const std::string& name) {
  auto free = [&](const std::string& candidate) {
    auto st = folder.Stat(candidate);
    // Only a clear "not found" means free. Another stat error counts as taken, so a file that
    // cannot be examined is not chosen as the target.
    return !st && st.error().Is(ErrorCode::kNotFound);
  };
  if (free(name)) return name;
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + ext;
    if (free(candidate)) return candidate;
  }
  return stem + "_" + std::to_string(Time::Now().Unix()) + ext;
}

// Picks the model in a fixed order: a model_config_id of the session, then of the channel, a model
// named by the session, one named by the channel, and last the default provider. A null s means
// there is no session yet. A nonzero config id in the result means a local model row was found; an
// empty model name means nothing was.
ModelSelection Handler::ResolveModelSelection(const Json& c, const Json* s) {
  db::Database& db = *ctx_.db;
  static const Json empty = Json::object();
  const Json& session = s ? *s : empty;
  for (const Json* config : {&session, &c}) {
    const int64_t id = IntValue(*config, "model_config_id");
    // An id whose row is gone yields no name, so a stale id in the session falls through to the
    // channel's id instead of ending the search.
    if (std::string model = ModelIdOfConfig(db, id); !model.empty()) return {model, "local", id};
  }
  std::string name = FirstNonEmpty({StringValue(session, "model_name"), StringValue(session, "model_id")});
  std::string source = str::ToLower(StringValue(session, "model_source"));
  // Name and source are replaced together, so the channel's source is not paired with a name the
  // session chose.
  if (name.empty()) {
    name = FirstNonEmpty({StringValue(c, "model_name"), StringValue(c, "model_id"), StringValue(c, "default_model")});
    source = str::ToLower(StringValue(c, "model_source"));
  }
  // A named model without a source counts as remote. Its config id stays 0 because no local row
  // was looked up.
  if (!name.empty()) return {name, source == "local" ? "local" : (source.empty() ? "remote" : source), 0};
  auto provider = modelsource::DefaultProvider(db);
  if (!provider) return {};
  if (modelsource::IsRemoteManaged(*provider)) return {modelsource::DefaultModel(*provider), "remote", 0};
  if (provider->models.empty()) return {};
  // The first model stands in when none is marked as default; otherwise the first marked one is
  // taken.
  const model::ModelConfig* chosen = &provider->models.front();
  for (const auto& m : provider->models)
    if (m.is_default) {
      chosen = &m;
      break;
    }
  return {chosen->model_id, "local", chosen->id};
}

// Returns the chat's session and whether it was created by this call. An existing session is
// brought up to date by EnsureModelDefaults before it is returned, still under the lock.
Result<std::pair<model::Session, bool>> Handler::FindOrCreateSession(const model::Role& role,
                                                                     const model::Channel& channel,
                                                                     const Conversation& conversation) {
  db::Database& db = *ctx_.db;
  // A conversation without a receive_id is keyed by the sender's open_id. The same value goes into
  // the lock key, the search and the new config, so the next message finds this session again.
  const std::string receive_id = conversation.receive_id.empty() ? conversation.open_id : conversation.receive_id;
  // Two first messages of one chat make one session.
  auto hold = ctx_.Service<channelcore::ChannelLocks>().peers.Lock("feishu\n" + std::to_string(channel.id) + "\n" +
                                                                    receive_id);
  // Ordered by id so that, should several sessions match, the oldest is picked every time. Rows
  // with an empty or NULL type count as 'ai' sessions.
  auto rows = db::Query(db, model::SessionModel())
                  .Where("user_id = ? AND (session_type = 'ai' OR session_type = '' OR session_type IS NULL)",
                         {db::V(channel.user_id)})
                  .Order("id ASC")
                  .All();
  // A failed search must end here. Going on as if nothing matched would give the chat a second
  // session.
  if (!rows) return Fail(rows.error());
  for (auto& s : *rows)
    if (IsOurs(s, channel, role, receive_id)) return std::make_pair(EnsureModelDefaults(std::move(s), channel), false);

  // Channel config that does not parse is treated as empty, which leaves the choice of model to
  // the default provider.
  const Json channel_config = json::Parse(channel.config_json).value_or(Json::object());
  Json config = {{"permission_mode", "bypassPermissions"},
                 {"source", "feishu"},
                 {"channel_id", channel.id},
                 {"feishu_open_id", conversation.open_id},
                 {"receive_id", receive_id},
                 {"receive_id_type", conversation.receive_id_type},
                 {"chat_id", conversation.chat_id},
                 {"chat_type", conversation.chat_type},
                 {"chat_name", conversation.chat_name}};
  const ModelSelection selection = ResolveModelSelection(channel_config, nullptr);
  // A local model is stored by its id and a named one by source and name. When neither was found
  // the keys stay out, and EnsureModelDefaults fills them on a later message once a model can be
  // resolved.
  if (selection.config_id != 0) {
    config["model_source"] = "local";
    config["model_config_id"] = selection.config_id;
  } else if (!selection.model_name.empty()) {
    config["model_source"] = selection.source;
    config["model_name"] = selection.model_name;
  }
  modelsource::ApplyThinkingDefaults(db, config);
  // Must follow ApplyThinkingDefaults, so that the channel's own values replace the defaults.
  for (std::string_view key : kReasoningKeys)
    if (const Json* v = FindMember(channel_config, key)) config[std::string(key)] = *v;

  const bool is_group = conversation.receive_id_type == "chat_id";
  model::Session s;
  s.session_id = ctx_.Service<NanoIds>().Next();
  s.user_id = channel.user_id;
  s.session_type = "ai";
  // A role with a blank runtime gets "zede".
  s.runtime = str::Trim(role.runtime).empty() ? "zede" : str::Trim(role.runtime);
  s.name = is_group ? FirstNonEmpty({conversation.chat_name, "飞书群聊"}) : "飞书私聊";
  s.system_prompt = role.prompt;
  s.max_turns = model::kDefaultMaxTurns;
  s.config_json = json::Dump(config);
  s.runtime_state = "{}";
  s.role_id = role.role_id;
  s.role_name = role.name;
  s.role_avatar_url = role.avatar_url;
  s.role_color = role.color;
  s.last_activity = Time::Now();
  if (auto ok = model::InsertSession(db, s); !ok) return Fail(ok.error());
  return std::make_pair(std::move(s), true);
}

// Fills gaps in the model settings of an existing session. The changes are first tried on a copy,
// so a session that is already complete costs no write.
model::Session Handler::EnsureModelDefaults(model::Session session, const model::Channel& channel) {
  db::Database& db = *ctx_.db;
  const Json channel_config = json::Parse(channel.config_json).value_or(Json::object());
  const Json stored = session.Config();
  const ModelSelection selection = ResolveModelSelection(channel_config, &stored);
  // Completes a config in place and reports whether its serialised form changed. It runs twice, on
  // the preview and inside the update, so it must give the same result when applied again.
  auto complete = [&](Json& s) -> bool {
    const std::string before = json::Dump(s);
    const int64_t config_id = IntValue(s, "model_config_id");
    // A session that points to a model row is local by definition, so a missing or different
    // source is corrected first.
    if (config_id != 0 && RawStringValue(FindMember(s, "model_source") ? s["model_source"] : Json()) != "local") {
      s["model_source"] = "local";
    } else if (config_id == 0 && StringValue(s, "model_name").empty() && selection.config_id != 0) {
      s["model_source"] = "local";
      s["model_config_id"] = selection.config_id;
    } else if (StringValue(s, "model_source").empty() && !selection.model_name.empty()) {
      s["model_source"] = selection.source;
    }
    // Fills an empty name only. After a local row was adopted above, this adds that row's model
    // name beside its id.
    if (!selection.model_name.empty() && StringValue(s, "model_name").empty()) s["model_name"] = selection.model_name;
    modelsource::ApplyThinkingDefaults(db, s);
    for (std::string_view key : kReasoningKeys)
      if (const Json* v = FindMember(channel_config, key)) s[std::string(key)] = *v;
    return json::Dump(s) != before;
  };
  Json preview = stored;
  if (!complete(preview)) return session;
  // The changes are applied anew to the config the update hands over instead of storing the
  // preview, which was built from the copy loaded earlier.
  auto written = model::UpdateSessionConfig(db, session.id, [&](Json& s) -> Result<> {
    complete(s);
    return Ok();
  });
  if (!written) {
    log::Printf("[Feishu] 补齐会话模型默认配置失败 session_id={} err={}", session.session_id, written.error().message);
    // When the write fails, this turn still runs with the completed settings in memory. The stored
    // row stays incomplete, so the next lookup tries again.
    session.config_json = json::Dump(preview);
  } else {
    session.config_json = json::Dump(*written);
  }
  return session;
}

// Replaces a generated name with the chat's or sender's name. Only an empty name, "飞书会话" or one
// starting with "飞书 - " is replaced, so "飞书 - Helper" gives way while a title such as "Weekly
// plan" stays.
void Handler::EnsureSessionName(model::Session& session, const std::string& sender_name, const std::string& chat_name,
                                bool is_group, const model::Role& role) {
  const std::string name = FeishuSessionName(sender_name, chat_name, is_group);
  if (name == session.name) return;
  const std::string current = str::Trim(session.name);
  const std::string old_default = FirstNonEmpty({"飞书 - " + role.name, "飞书会话"});
  if (!current.empty() && current != old_default && current != "飞书会话" && !current.starts_with("飞书 - ")) return;
  if (auto ok = db::UpdateWhere(*ctx_.db, model::SessionModel(), {{"name", db::V(name)}}, "session_id = ?",
                                {db::V(session.session_id)});
      !ok) {
    log::Printf("[Feishu] 更新会话名称失败 session_id={} name={} err={}", session.session_id, name, ok.error().message);
    // The name in memory changes only after the row did, so the caller's session does not show a
    // name the database lacks.
    return;
  }
  session.name = name;
}

// Looks for the name in three places: the map feishu_sender_names keyed by open_id, the single
// pair feishu_sender_name and feishu_sender_open_id, and last the Feishu service. The map matters
// in groups, where many senders share one session. The result is never empty on the remote path,
// because a generic name stands in.
std::string Handler::SenderName(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                model::Session& session, const std::string& open_id, const std::string& chat_id) {
  db::Database& db = *ctx_.db;
  const auto start = std::chrono::steady_clock::now();
  // Changes the stored config and then refreshes session.config_json from what was written, so
  // later steps of the turn see the change. On failure the copy in memory stays as it was.
  auto write = [&](const std::function<void(Json&)>& change) -> Result<> {
    auto written = model::UpdateSessionConfig(db, session.id, [&](Json& c) -> Result<> {
      change(c);
      return Ok();
    });
    if (!written) return Fail(written.error());
    session.config_json = json::Dump(*written);
    return Ok();
  };
  const Json config = session.Config();
  const std::string cached = StringValue(ObjectOf(config, "feishu_sender_names"), open_id);
  if (!cached.empty()) {
    // The pair follows the latest speaker. Comparing first saves a write when the same person
    // sends several messages in a row.
    if (StringValue(config, "feishu_sender_name") != cached || StringValue(config, "feishu_sender_open_id") != open_id)
      (void)write([&](Json& c) {
        c["feishu_sender_name"] = cached;
        c["feishu_sender_open_id"] = open_id;
      });
    log::Debugf("[Feishu][Timing] sender_name session_id={} source=cache cost={}", session.session_id,
                CompactDuration(std::chrono::steady_clock::now() - start));
    return cached;
  }
  const std::string single = StringValue(config, "feishu_sender_name");
  // The pair counts only when it was stored for this very open_id, and a name that is merely the
  // open_id again is not accepted. The name is then copied into the map, so the next lookup ends
  // in the first branch.
  if (StringValue(config, "feishu_sender_open_id") == open_id && !single.empty() && single != open_id) {
    (void)write([&](Json& c) {
      if (!c.contains("feishu_sender_names") || !c["feishu_sender_names"].is_object())
        c["feishu_sender_names"] = Json::object();
      c["feishu_sender_names"][open_id] = single;
    });
    return single;
  }
  const Json user = service_->UserInfo(ctx, app_id, app_secret, open_id);
  const auto user_done = std::chrono::steady_clock::now();
  std::string name = FirstNonEmpty({StringValue(user, "name"), StringValue(user, "en_name")});
  // The member list is asked only when the user lookup gave no name and the chat is known, which
  // saves a second remote call in the usual case.
  if (name.empty() && !chat_id.empty()) name = service_->ResolveChatMemberName(ctx, app_id, app_secret, chat_id, open_id);
  const bool found = !name.empty();
  if (!found) {
    name = chat_id.empty() ? "飞书用户" : "群成员";
    log::Printf("[Feishu] 无法解析发送者姓名 open_id={} chat_id={}，消息将使用“{}”显示，不再暴露原始 open_id", open_id,
                chat_id, name);
  }
  const std::string now = Time::Now().RFC3339();
  auto saved = write([&](Json& c) {
    if (found) {
      if (!c.contains("feishu_sender_names") || !c["feishu_sender_names"].is_object())
        c["feishu_sender_names"] = Json::object();
      c["feishu_sender_names"][open_id] = name;
      c["feishu_sender_name"] = name;
    } else {
      // The pair's open_id is about to become this sender's. A name left from the previous sender
      // would then be taken for this one's by the pair check above.
      c.erase("feishu_sender_name");
    }
    c["feishu_sender_open_id"] = open_id;
    c["feishu_sender_cached_at"] = now;
  });
  if (!saved) log::Printf("[Feishu] 缓存发送者信息失败 session_id={} err={}", session.session_id, saved.error().message);
  log::Debugf("[Feishu][Timing] sender_name session_id={} source=remote user_info={} save={} total={}",
              session.session_id, CompactDuration(user_done - start),
              CompactDuration(std::chrono::steady_clock::now() - user_done),
              CompactDuration(std::chrono::steady_clock::now() - start));
  return name;
}

// Stores a finished message with one text block and counts it in its session. An id of 0 in the
// result tells the caller that the insert failed.
model::Message Handler::CreateMessage(const std::string& session_id, const std::string& role, const std::string& text) {
  db::Database& db = *ctx_.db;
  model::Message m;
  m.message_id = ctx_.Service<NanoIds>().Next();
  m.session_id = session_id;
  m.role = role;
  m.content_json = json::Dump(Json::array({{{"type", "text"}, {"text", text}}}));
  m.status = "completed";
  if (!db::Insert(db, model::MessageModel(), m)) {
    m.id = 0;
    return m;
  }
  // The count is raised inside the statement, so two messages stored at once do not overwrite each
  // other's total.
  if (db.Exec("UPDATE agent_sessions SET message_count = message_count + 1, last_activity = ? WHERE session_id = ?",
              {db::V(Time::Now().DBText()), db::V(session_id)})) {
    // The update event carries the row's numeric id while only session_id is known here, so the
    // row is read back. It is sent only after the update succeeded.
    if (auto s = db::Query(db, model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).Take(); s && *s)
      db.NotifyCommitted(db::HookEvent{model::SessionModel().Table(), db::Op::Update, {(*s)->id}});
  }
  return m;
}

// Takes the snapshot once per session and history version. Raising kHistoryVersion makes older
// sessions take it again, and UpsertGroupHistoryMessage then replaces the former text instead of
// adding a second one.
void Handler::InitializeGroupHistory(const ContextPtr& ctx, model::Session& session, const std::string& app_id,
                                     const std::string& app_secret, const std::string& chat_id,
                                     const std::string& message_id) {
  if (IntValue(session.Config(), "feishu_history_version") >= kHistoryVersion) return;
  // The first messages of a new group arrive together: one event takes the snapshot while the
  // others wait, then find it taken in the stored state.
  auto hold = ctx_.Service<channelcore::ChannelLocks>().peers.Lock("feishu-history\n" + session.session_id);
  // The caller's copy was loaded before the wait for the lock and may lack the mark another event
  // has just set, so the config is read again before the second check.
  auto stored = db::Query(*ctx_.db, model::SessionModel()).Where("id = ?", {db::V(session.id)}).Take();
  if (stored && *stored) session.config_json = (*stored)->config_json;
  if (IntValue(session.Config(), "feishu_history_version") >= kHistoryVersion) return;
  const Json answer = service_->ListChatMessages(ctx, app_id, app_secret, chat_id, 30);
  const Json& data = ObjectOf(answer, "data");
  if (data.contains("items") && data["items"].is_array()) {
    // message_id is passed as the one to skip: the message being handled would otherwise appear
    // both as history and as the current request.
    const std::string text =
        FormatHistory(data["items"], message_id, service_->ChatMemberNames(ctx, app_id, app_secret, chat_id));
    if (!text.empty()) UpsertGroupHistoryMessage(session.session_id, text);
  }
  const std::string now = Time::Now().RFC3339();
  // The mark is set even when no text came out, so a chat without history is not queried again on
  // every message.
  auto written = model::UpdateSessionConfig(*ctx_.db, session.id, [&](Json& c) -> Result<> {
    c["feishu_history_loaded"] = true;
    c["feishu_history_version"] = kHistoryVersion;
    c["feishu_history_loaded_at"] = now;
    return Ok();
  });
  if (!written)
    log::Printf("[Feishu] 更新群历史上下文状态失败 session_id={} err={}", session.session_id, written.error().message);
  else
    session.config_json = json::Dump(*written);
}

// Keeps one history message per session, recognised by its system role and by kHistoryLead in its
// content.
void Handler::UpsertGroupHistoryMessage(const std::string& session_id, const std::string& text) {
  db::Database& db = *ctx_.db;
  auto rows = db.Query(
      "SELECT id FROM agent_messages WHERE session_id = ? AND role = 'system' AND content_json LIKE ? ORDER BY id "
      "LIMIT 1",
      {db::V(session_id), db::V("%" + std::string(kHistoryLead) + "%")});
  if (!rows) {
    log::Printf("[Feishu] 查询群历史上下文失败 session_id={} err={}", session_id, rows.error().message);
    // Stops when the lookup fails, since inserting blindly could leave two snapshots in the
    // session.
    return;
  }
  if (rows->empty()) {
    CreateMessage(session_id, "system", text);
    return;
  }
  (void)db.Exec("UPDATE agent_messages SET content_json = ?, status = 'completed', updated_at = ? WHERE id = ?",
                {db::V(json::Dump(Json::array({{{"type", "text"}, {"text", text}}}))), db::V(Time::Now().DBText()),
                 db::V(rows->front().Int("id"))});
}

// Lists the user messages after the read position up to and including read_until_id. With a cursor
// at 40 and read_until_id 45, rows 41 to 45 are considered. It only reads; the cursor is moved by
// UpdateGroupReadCursor.
std::string Handler::BuildGroupUnreadContext(const std::string& role_id, int64_t read_until_id,
                                             const std::string& trigger_sender, const model::Session& session) {
  db::Database& db = *ctx_.db;
  int64_t start = 0;
  auto cursor = db.Query("SELECT last_read_row_id FROM agent_channel_read_cursors WHERE session_id = ? AND role_id = ?",
                         {db::V(session.session_id), db::V(role_id)});
  if (cursor && !cursor->empty()) {
    start = cursor->front().Int("last_read_row_id");
  } else {
    // Without a cursor, the last reply before this turn marks how far the chat was read. If there
    // is none either, start stays 0 and the session is read from its beginning.
    auto answered = db.Query(
        "SELECT id FROM agent_messages WHERE session_id = ? AND role = 'assistant' AND id < ? ORDER BY id DESC LIMIT 1",
        {db::V(session.session_id), db::V(read_until_id)});
    if (answered && !answered->empty()) start = answered->front().Int("id");
  }
  int64_t limit = IntValue(session.Config(), "group_unread_context_max_messages");
  // A missing, zero or negative setting gives 1000, and larger values are capped at 5000.
  if (limit <= 0) limit = 1000;
  if (limit > 5000) limit = 5000;
  // Sorted newest first so that the limit keeps the latest messages. One extra row is asked for to
  // reveal an overflow: with limit 1000 and 1200 unread, 1001 rows come back, the oldest of them
  // is dropped, and the rest are reversed into reading order.
  auto rows = db.Query(
      "SELECT id, content_json, created_at FROM agent_messages WHERE session_id = ? AND role = 'user' AND id > ? AND "
      "id <= ? ORDER BY id DESC LIMIT ?",
      {db::V(session.session_id), db::V(start), db::V(read_until_id), db::V(limit + 1)});
  std::vector<db::Row> messages = rows ? std::move(*rows) : std::vector<db::Row>{};
  const bool overflow = static_cast<int64_t>(messages.size()) > limit;
  if (overflow) messages.resize(static_cast<size_t>(limit));
  std::reverse(messages.begin(), messages.end());

  std::vector<std::string> lines = {"## 本次未读飞书群聊消息"};
  if (overflow) lines.push_back(fmt::format("（未读消息超过 {} 条，本轮仅提供最新 {} 条。）", limit, limit));
  size_t listed = 0;
  for (const auto& row : messages) {
    std::string text = FeishuMessageText(row.Text("content_json"));
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
    bool first = true;
    for (const auto& raw : str::Split(text, "\n")) {
      const std::string line = str::Join(str::Fields(raw), " ");
      if (line.empty()) continue;
      // The first non-blank line of a message carries the bullet and the time. Further lines are
      // indented by two spaces, so they stay part of the same bullet.
      lines.push_back(first ? fmt::format("- [{}] {}", LocalMinuteOf(row.Text("created_at")), line) : "  " + line);
      first = false;
      ++listed;
    }
  }
  // Also reached when the query failed or when the rows held no text, so the section is never left
  // empty.
  if (listed == 0) lines.push_back("（没有新的群聊消息。）");
  lines.push_back("");
  lines.push_back("本轮由 " + FirstNonEmpty({trigger_sender, "群成员"}) + " 触发，请结合以上未读消息回复当前请求。");
  return str::Join(lines, "\n");
}

// Records how far a role has read a session, which BuildGroupUnreadContext uses as its start next
// time. Empty ids or row 0 mean there is nothing to record and count as success.
Result<> Handler::UpdateGroupReadCursor(const std::string& session_id, const std::string& role_id, int64_t row_id) {
  if (session_id.empty() || role_id.empty() || row_id == 0) return Ok();
  db::Database& db = *ctx_.db;
  // Requires the row to belong to this session, and fetches the message_id stored beside the row
  // id.
  auto rows = db.Query("SELECT message_id FROM agent_messages WHERE id = ? AND session_id = ?",
                       {db::V(row_id), db::V(session_id)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail("会话消息不存在", ErrorCode::kNotFound);
  const std::string now = Time::Now().DBText();
  // One statement: a second turn's cursor overwrites the first whatever their order.
  auto written = db.Exec(
      "INSERT INTO agent_channel_read_cursors (created_at, updated_at, session_id, role_id, last_read_message_id, "
      "last_read_row_id) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(session_id, role_id) DO UPDATE SET "
      "last_read_message_id = excluded.last_read_message_id, last_read_row_id = excluded.last_read_row_id, "
      "updated_at = excluded.updated_at",
      {db::V(now), db::V(now), db::V(session_id), db::V(role_id), db::V(rows->front().Text("message_id")), db::V(row_id)});
  if (!written) return Fail(written.error());
  return Ok();
}

// Downloads an attachment into the workspace's feishu folder and returns the text that stands for
// it in the conversation. A saved picture a.png gives "发送了飞书图片: a.png" and, on the next line,
// "@feishu/a.png". A failure also yields text, so the message is not lost.
std::string Handler::SaveResourcePlaceholder(const ContextPtr& ctx, const std::string& app_id,
                                             const std::string& app_secret, const model::Session& session,
                                             const std::string& message_id, const Json& resource,
                                             const std::string& sender_name, const std::string& chat_name,
                                             bool is_group) {
  const std::string label = StringValue(resource, "label");
  const std::string name = SafeFilename(StringValue(resource, "file_name"), StringValue(resource, "kind"), message_id);
  const std::string root = workspace::WorkspaceRootForSession(ctx_, session);
  std::string text;
  // The path rule first: a "feishu" entry that leads out of the workspace is refused.
  auto resolved = workspace::ResolveAuthorizedPathWithRoots(ctx_, session, "feishu/" + name, {}, confined::kCreateRoot);
  Result<Json> saved = Fail("path", ErrorCode::kForbidden);
  std::string path;
  // Saved in the folder the check held, under a name free there.
  auto parent = resolved ? workspace::ParentFolderAt(*resolved) : Result<std::pair<confined::Folder, std::string>>(
                                                                       Fail(resolved.error()));
  // A refused path and a folder that could not be opened both arrive as parent's error, so this
  // one check covers them.
  if (parent) {
    const std::string free_name = DedupeName(parent->first, parent->second);
    // This path serves only to build the text below. The download itself goes through the folder
    // handle and the free name.
    path = std::filesystem::path(resolved->abs).parent_path().string() + "/" + free_name;
    saved = service_->DownloadMessageResource(ctx, app_id, app_secret, message_id, StringValue(resource, "file_key"),
                                              StringValue(resource, "resource_type"), parent->first, free_name);
  } else {
    saved = Fail(parent.error());
  }
  if (saved) {
    // The reference is relative to the workspace root and uses forward slashes.
    std::string rel = std::filesystem::path(path).lexically_relative(root).generic_string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    text = fmt::format("发送了飞书{}: {}\n@{}", label, std::filesystem::path(path).filename().string(), rel);
  } else {
    log::Printf("[Feishu] 下载飞书资源失败 session_id={} message_id={} err={}", session.session_id, message_id,
                saved.error().message);
    text = fmt::format("发送了飞书{}: {}，但系统下载到工作区失败。", label, name);
  }
  if (is_group) return FormatGroupMessage(chat_name, sender_name, text);
  return sender_name + ": " + text;
}

}  // namespace orv::agent::feishu
