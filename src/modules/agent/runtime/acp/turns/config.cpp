// The agent session's configuration options as the session routes list and set them.
#include "modules/agent/runtime/acp/config_options.h"
#include "modules/agent/runtime/acp/turns/core.h"
#include "modules/agent/runtime/acp/updates.h"
#include "platform/db/mapper.h"

namespace orv::agent::acp {

namespace {

// Anything but an array gives an empty vector.
std::vector<Json> AsVector(const Json& options) {
  std::vector<Json> out;
  if (options.is_array())
    for (const auto& o : options) out.push_back(o);
  return out;
}

}  // namespace

// Reads acp.config_options from the session row's runtime state. A missing database, a failed
// query and an unknown session each give an empty array, so callers cannot tell these from a
// session without options.
Json Runtime::Core::PersistedConfigOptions(const std::string& session_id) {
  if (!mc.db) return Json::array();
  auto s = db::Query(*mc.db, model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).Take();
  if (!s || !*s) return Json::array();
  return CloneConfigOptions(Member(Member((*s)->RuntimeState(), "acp"), "config_options"));
}

Result<std::vector<Json>> Runtime::SessionConfigOptions(const ContextPtr& given, const std::string& session_id) {
  const ContextPtr ctx = given ? given : Context::Background();
  auto bound = core_->EnsureClient(ctx, session_id);
  if (!bound) {
    // The caller gave up before the agent was bound: what the session last had, if anything.
    if (ctx->Done() || bound.error().Is(ErrorCode::kCancelled)) {
      // Stored options are used only when there are some; otherwise the caller gets the bind
      // error, not an empty list.
      if (Json stored = core_->PersistedConfigOptions(session_id); !stored.empty()) return AsVector(stored);
    }
    return Fail(bound.error());
  }
  // The client's config is shared under this mutex, and the returned copy is made while it is
  // held.
  std::lock_guard lock(core_->mu);
  return AsVector(bound->client->config);
}

Result<std::vector<Json>> Runtime::SetSessionConfigOption(const ContextPtr& given, const std::string& session_id,
                                                          const std::string& option_id, const Json& value) {
  const ContextPtr ctx = given ? given : Context::Background();
  {
    // Changes are refused while the session has an active turn. The lock covers only this check
    // and is released before the client is bound.
    std::lock_guard lock(core_->mu);
    if (auto it = core_->events.find(session_id); it != core_->events.end() && it->second.active)
      return Fail(std::string(kConfigBusy), ErrorCode::kConflict);
  }
  auto bound = core_->EnsureClient(ctx, session_id);
  if (!bound) return Fail(bound.error());
  SessionClient& sc = *bound->client;
  Json options;
  std::string source;
  {
    std::lock_guard lock(core_->mu);
    // Works on a copy so that the mutex is not held during the call to the agent.
    options = CloneConfigOptions(sc.config);
    source = sc.config_source;
  }

  Json result;
  // Options that came from the model state are changed through a separate request, and the new
  // list is worked out locally rather than read from the reply.
  if (source == "model_state") {
    auto change = UpdateModelStateConfig(options, option_id, value);
    if (!change) return Fail(change.error());
    change->request["sessionId"] = sc.acp_session_id;
    if (auto called = sc.client->Call(ctx, "session/set_model", change->request); !called)
      return Fail(Wrap("修改 ACP 会话模型配置失败", called.error()));
    result = std::move(change->options);
  } else {
    auto params = BuildSetConfigOptionParams(sc.acp_session_id, options, option_id, value);
    if (!params) return Fail(params.error());
    Json reply = Json::object();
    if (auto called = sc.client->Call(ctx, "session/set_config_option", *params, &reply); !called)
      return Fail(Wrap("修改 ACP 会话配置失败", called.error()));
    const Json& given_options = Member(reply, "configOptions");
    // A reply without a non-empty list falls back to the local options, so it cannot wipe them.
    result = given_options.is_array() && !given_options.empty() ? CloneConfigOptions(given_options) : options;
  }
  {
    std::lock_guard lock(core_->mu);
    // Reached only after the agent accepted the change; an earlier failure leaves both the
    // client's options and the stored ones untouched.
    sc.config = CloneConfigOptions(result);
  }
  core_->PersistConfigOptions(session_id, result);
  return AsVector(result);
}

}  // namespace orv::agent::acp
