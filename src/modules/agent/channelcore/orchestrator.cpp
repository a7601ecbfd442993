// Binding a chat to its session: the channel and its role, the bound session found or made
// under the chat's lock, and the binding keys kept current.
#include "modules/agent/channelcore/orchestrator.h"

#include <cstdlib>
#include <utility>

#include "common/identity/user.h"
#include "modules/agent/modelsource/modelsource.h"
#include "modules/agent/role/role.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"

namespace orv::agent::channelcore {

namespace {

// The model keys a new session copies from its channel's config, whatever their value.
constexpr std::string_view kModelKeys[] = {"model_source",    "model_config_id", "model_name",
                                           "model_id",        "thinking_enabled", "thinking_effort",
                                           "thinking_budget_tokens", "reasoning_effort"};

Error Plain(std::string_view text) { return Error{0, std::string(text)}; }

// A value's text form: a text as it is, nothing as "", anything else as its JSON.
std::string TextForm(const Json* value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return json::Dump(*value);
}

const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// "channel_id" as a whole number: a JSON integer or a decimal text; anything else is 0.
uint64_t ChannelIdOf(const Json& config) {
  const Json* v = Member(config, "channel_id");
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return v->get<int64_t>() < 0 ? 0 : v->get<uint64_t>();
  if (!v->is_string()) return 0;
  const std::string text = str::Trim(v->get<std::string>());
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

bool IsBoundTo(const Json& config, std::string_view platform, uint64_t channel_id, std::string_view peer_id) {
  return str::Trim(TextForm(Member(config, "source"))) == str::Trim(platform) && ChannelIdOf(config) == channel_id &&
         str::Trim(TextForm(Member(config, "peer_id"))) == str::Trim(peer_id);
}

// The default model of a configuration that names none: the default provider's default model.
void ApplyDefaultModel(db::Executor& ex, Json& config) {
  const Json* config_id = Member(config, "model_config_id");
  const bool has_config_id = config_id && config_id->is_number() && config_id->get<double>() != 0;
  if (has_config_id || !str::Trim(TextForm(Member(config, "model_name"))).empty() ||
      !str::Trim(TextForm(Member(config, "model_id"))).empty())
    return;
  auto provider = modelsource::DefaultProvider(ex);
  if (!provider) return;
  if (modelsource::IsRemoteManaged(*provider)) {
    std::string model = modelsource::DefaultModel(*provider);
    if (model.empty()) return;
    config["model_source"] = "remote";
    config["model_name"] = std::move(model);
    return;
  }
  if (provider->models.empty()) return;
  const model::ModelConfig* chosen = &provider->models.front();
  for (const auto& m : provider->models)
    if (m.is_default) {
      chosen = &m;
      break;
    }
  config["model_source"] = "local";
  config["model_config_id"] = chosen->id;
}

Json NewSessionConfig(db::Executor& ex, const model::Channel& channel, const InboundMessage& message) {
  Json config = Json::object();
  config["source"] = message.platform;
  config["channel_id"] = channel.id;
  config["peer_type"] = message.peer_type;
  config["peer_id"] = message.peer_id;
  config["receive_id"] = message.peer_id;
  config["sender_id"] = message.sender_id;
  config["sender_name"] = message.sender_name;
  config["conversation_name"] = message.conversation_name;
  config["permission_mode"] = "bypassPermissions";
  const Json channel_config = json::Parse(channel.config_json).value_or(Json::object());
  for (std::string_view key : kModelKeys)
    if (const Json* v = Member(channel_config, key)) config[std::string(key)] = *v;
  ApplyDefaultModel(ex, config);
  modelsource::ApplyThinkingDefaults(ex, config);
  if (message.metadata.is_object())
    for (auto it = message.metadata.begin(); it != message.metadata.end(); ++it) config[it.key()] = it.value();
  return config;
}

std::string RuntimeOf(const model::Role& role) {
  std::string runtime = str::Trim(role.runtime);
  return runtime.empty() ? "zede" : runtime;
}

Result<model::Session> CreateBoundSession(db::Database& db, const model::Channel& channel, const model::Role& role,
                                          const InboundMessage& message) {
  model::Session s;
  s.session_id = crypto::RandomUUID();
  s.user_id = channel.user_id;
  s.session_type = "ai";
  s.max_turns = model::kDefaultMaxTurns;
  s.runtime = RuntimeOf(role);
  s.name = SessionName(message);
  s.system_prompt = role.prompt;
  s.config_json = json::Dump(NewSessionConfig(db, channel, message));
  s.runtime_state = "{}";
  s.role_id = role.role_id;
  s.role_name = role.name;
  s.role_avatar_url = role.avatar_url;
  s.role_color = role.color;
  s.last_activity = Time::Now();
  if (auto ok = model::InsertSession(db, s); !ok) return Fail(ok.error());
  return s;
}

// The message's sender keys and the bot's keys, written where they changed; the name follows
// the chat's. Failures leave the session as it was.
void RefreshSession(db::Database& db, model::Session& session, const InboundMessage& message) {
  Json updates = {{"sender_id", message.sender_id},
                  {"sender_name", message.sender_name},
                  {"conversation_name", message.conversation_name}};
  if (message.metadata.is_object())
    for (auto it = message.metadata.begin(); it != message.metadata.end(); ++it) updates[it.key()] = it.value();
  bool stale = false;
  const Json stored = session.Config();
  for (auto it = updates.begin(); it != updates.end(); ++it) {
    const Json* now = Member(stored, it.key());
    if (!now || TextForm(now) != TextForm(&it.value())) stale = true;
  }
  if (stale) {
    auto written = model::UpdateSessionConfig(db, session.id, [&](Json& config) -> Result<> {
      for (auto it = updates.begin(); it != updates.end(); ++it) {
        const Json* now = Member(config, it.key());
        if (!now || TextForm(now) != TextForm(&it.value())) config[it.key()] = it.value();
      }
      return Ok();
    });
    if (written) session.config_json = json::Dump(*written);
  }
  const std::string name = SessionName(message);
  if (!name.empty() && name != session.name &&
      db::UpdateWhere(db, model::SessionModel(), {{"name", db::V(name)}}, "id = ?", {db::V(session.id)}))
    session.name = name;
}

}  // namespace

std::string PlatformLabel(std::string_view platform) {
  if (platform == "qq") return "QQ";
  if (platform == "wecom") return "企业微信";
  if (platform == "weixin") return "微信";
  return std::string(platform);
}

std::string SessionName(const InboundMessage& message) {
  if (message.IsGroup()) {
    std::string name = str::Trim(message.conversation_name);
    return name.empty() ? PlatformLabel(message.platform) + "群聊" : name;
  }
  std::string name = str::Trim(message.sender_name);
  return name.empty() ? PlatformLabel(message.platform) + "私聊" : name;
}

Result<std::optional<model::Session>> FindBoundSession(db::Executor& ex, int64_t owner, std::string_view platform,
                                                       uint64_t channel_id, std::string_view peer_id) {
  // The stored peer may carry blanks the comparison ignores; the index finds both forms.
  const std::string raw(peer_id);
  const std::string trimmed = str::Trim(peer_id);
  // Only the owner and the peer go to SQL, so the planner takes the index of the bound peer
  // (another condition, or an order, may lead it to a column index that reads every session).
  auto rows = db::Query(ex, model::SessionModel())
                  .Where("user_id = ?", {db::V(owner)})
                  .Where(std::string(model::kBoundPeerSQL) + " IN (?, ?)", {db::V(raw), db::V(trimmed)})
                  .All();
  if (!rows) return Fail(rows.error());
  std::optional<model::Session> first;
  for (auto& s : *rows) {
    const bool chat_session = s.session_type.empty() || s.session_type == "ai";
    if (!chat_session || !IsBoundTo(s.Config(), platform, channel_id, peer_id)) continue;
    if (!first || s.id < first->id) first = std::move(s);
  }
  return first;
}

Result<model::Session> Orchestrator::PrepareSession(const InboundMessage& message) {
  if (str::Trim(message.platform).empty() || str::Trim(message.peer_id).empty()) return Fail(Plain(kMissingPeer));
  db::Database& db = *ctx_.db;
  auto channel = db::Query(db, model::ChannelModel())
                     .Where("id = ? AND channel_type = ? AND is_enabled = ?",
                            {db::V(message.channel_id), db::V(message.platform), db::V(true)})
                     .First();
  if (!channel) return Fail(channel.error());
  // A bot answers for its owner only while the owner's account stands, across restarts too.
  auto owner_active = identity::AccountActive(db, channel->user_id);
  if (!owner_active) return Fail(owner_active.error());
  if (!*owner_active) return Fail(Plain(kOwnerUnavailable));
  if (str::Trim(channel->role_id).empty()) return Fail(Plain(kNoRole));
  // Only a role the channel's owner may use: another user's personal role is no role at all.
  auto role = role::FindUsableRole(db, channel->user_id, channel->role_id);
  if (!role || !*role || !(*role)->is_active) return Fail(Plain(kRoleUnavailable));

  // Two first messages of one chat make one session.
  auto hold = ctx_.Service<ChannelLocks>().peers.Lock(std::to_string(channel->id) + "\n" + message.peer_id);
  auto found = FindBoundSession(db, channel->user_id, message.platform, channel->id, message.peer_id);
  if (found && *found) {
    model::Session session = std::move(**found);
    RefreshSession(db, session, message);
    return session;
  }
  return CreateBoundSession(db, *channel, **role, message);
}

}  // namespace orv::agent::channelcore
