#pragma once
// The runtime of one external agent profile ("acp:<profile>"): a session's turns are answered
// by the agent program, one process per session, bound to an agent session of its own.
//
// A turn stores the user's message, binds the session (starting the agent and resuming,
// loading or creating its agent session), sends one "session/prompt" with the context
// preamble, turns the agent's updates into events and content blocks while it waits, relays
// the agent's permission requests and questions to the user, stores the reply and ends with
// "done". The session's latest events are kept for a reconnecting client.
//
// One lock (Core::mu) guards every per-session map; it is never held while calling the
// agent, a caller's sink or the database. The agent's notifications and requests reach the
// Core through weak references, so a runtime that goes away never waits for them.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/kit/contract.h"
#include "modules/agent/kit/events.h"
#include "modules/agent/profiles/profiles.h"

namespace orv::agent::acp {

inline constexpr std::string_view kUserStopped = "用户手动停止了当前任务。";
inline constexpr std::string_view kAgentIdle = "ACP Agent 长时间无响应";
inline constexpr int64_t kDefaultTurnIdleSeconds = 1800;

struct RuntimeOptions {
  // How long an agent may stay silent after "session/cancel" before it is closed.
  std::chrono::milliseconds cancel_grace{10'000};
  size_t follower_queue_limit = kit::kFollowerQueueLimit;
};

inline constexpr std::string_view kConfigBusy = "消息生成中暂时无法修改 Runtime 配置";

class Runtime final : public contract::Runtime,
                      public contract::AgentProcesses,
                      public contract::SessionConfigurator,
                      public contract::RecentTurns {
 public:
  // Borrows mc (the runtime lives among its services).
  Runtime(const ::orv::contract::ModuleContext& mc, Profile profile, RuntimeOptions options = {});
  // Closes every agent process of the runtime.
  ~Runtime() override;

  Result<> ApproveTool(const std::string& session_id, const Json& answer) override;
  Json GenerationStatus(const std::string& session_id) override;
  bool Interrupt(const std::string& session_id) override;
  std::string Name() const override;
  Json PendingApproval(const std::string& session_id) override;
  void Replay(const ContextPtr& ctx, const std::string& session_id, const contract::EmitFunc& emit) override;
  Result<> Run(const ContextPtr& ctx, const contract::RunInput& input, const contract::EmitFunc& emit) override;

  // The agent session's configuration options (binding the session when needed); when the
  // caller's context ends first, the stored copy when it holds any.
  Result<std::vector<Json>> SessionConfigOptions(const ContextPtr& ctx, const std::string& session_id) override;
  // Sets one option on the agent (refused while a turn runs) and answers the new list, which
  // is also stored.
  Result<std::vector<Json>> SetSessionConfigOption(const ContextPtr& ctx, const std::string& session_id,
                                                   const std::string& option_id, const Json& value) override;

  void CloseSession(const std::string& session_id) override;
  void CloseAll() override;
  void ForgetSession(const std::string& session_id) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

std::shared_ptr<contract::Runtime> NewRuntime(const ::orv::contract::ModuleContext& mc, const Profile& profile,
                                              RuntimeOptions options = {});

// "<name> 不可用: <detail>" with the way to configure and detect the agent again.
std::string RuntimeUnavailableText(const std::string& detail, const Profile& profile);

}  // namespace orv::agent::acp
