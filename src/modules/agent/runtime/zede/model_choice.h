#pragma once
// Which model a run of the built-in runtime calls and through which provider.
//
// The run control resolves the run record once per turn (and per manual compaction) and hands
// it to the loop, the model turn, the request extras and the compaction:
//
//   auto run = zede::ChooseRunModel(module_ctx, turn_ctx, session_id, payload);
//   if (!run) { emit error run.error().message, then done }
//   POST zede::ChatCompletionsURL(run->provider.base_url) with "Bearer " + run->provider.api_key
//
// Rule order: with nothing chosen, the default model source; unless the session picks a model
// record or the "local" source, the remote platform, then the model gateway; then the picked
// model record; then a provider offering the model; then the default (or first) provider.
// Provider keys come out in the clear (stored keys are sealed).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/kit.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::zede {

// What one run talks to: the session, the provider (address, key in the clear, catalogue id,
// its model records) and the model id sent to it.
struct RunRecord {
  model::Session session;
  model::Provider provider;
  std::string model;
  // The turn comes from an outside sender the owner has not allowed (RunInput::RestrictedSender).
  bool restricted_sender = false;
};

// Failure texts of the choice; the run reports them in its "error" event.
inline constexpr std::string_view kNoSession = "会话不存在";
inline constexpr std::string_view kNoRemoteToken = "远程平台登录令牌为空，请重新登录";
inline constexpr std::string_view kNoRemoteModel = "远程模型不能为空，请先选择可用模型";
inline constexpr std::string_view kRemoteUnavailable = "远程模型供应商不可用";
inline constexpr std::string_view kChosenProviderDisabled = "所选模型供应商未启用";
inline constexpr std::string_view kNoProvider = "请先配置模型供应商";
inline constexpr std::string_view kNoModel = "请先配置模型";
inline constexpr std::string_view kBlankBaseURL = "模型供应商 Base URL 为空，请在模型配置中填写 Base URL";

// The run record of a turn of the session. The requested model is the payload's "model" (when
// text); the payload's "_hybrid_remote_authorization" is the remote platform token.
Result<RunRecord> ChooseRunModel(const ::orv::contract::ModuleContext& mc, const ContextPtr& ctx, const std::string& session_id,
                                 const Json& payload);

// The provider of the remote platform for the session's user, when hybrid mode has an AI
// gateway address (nullopt otherwise).
Claim RemotePlatformProvider(const ::orv::contract::ModuleContext& mc, const ContextPtr& ctx, int64_t user_id,
                             const std::string& model, const Json& payload);

// The first enabled provider with an address that offers exactly this model id: default
// providers first, then by id; with all its model records. Key still sealed.
std::optional<model::Provider> ProviderForModel(db::Executor& ex, const std::string& model_id);

}  // namespace orv::agent::zede
