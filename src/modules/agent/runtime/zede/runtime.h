#pragma once
// The built-in runtime "zede": one agent turn at a time per session. A turn stores the user's
// message, chooses the model, runs the agent loop (model turns, approvals, tools), stores the
// reply and reports everything as events. The same record offers manual compaction, the stop
// of a turn with its reason, the hand-over of tool approvals and the generation status.
//
// One lock (control_mu_) guards the per-session run control: the cancel functions, the stop
// reasons and the waiting approvals. It is taken before the event path's own lock (never the
// other way round) and is never held while a caller's sink runs.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/contract/context.h"
#include "modules/agent/kit/contract.h"
#include "modules/agent/runtime/zede/approval.h"
#include "modules/agent/runtime/zede/compaction.h"
#include "modules/agent/runtime/zede/kit.h"
#include "modules/agent/runtime/zede/model_choice.h"
#include "modules/agent/runtime/zede/turn.h"

namespace orv::agent::zede {

inline constexpr std::string_view kRuntimeName = "zede";
inline constexpr std::string_view kBusyRun = "当前会话仍有任务正在执行或停止中，请稍候再发送";
inline constexpr std::string_view kBusyCompact = "当前会话仍有任务正在执行或停止中，请稍候再压缩";
inline constexpr std::string_view kUserStopped = "用户手动停止了当前任务。";
inline constexpr std::string_view kTurnInterrupted = "当前任务已中断。";
inline constexpr std::string_view kApprovalReplaced = "新的审批请求已替换当前请求";
inline constexpr std::string_view kApprovalCancelled = "工具执行已取消";
inline constexpr std::string_view kApprovalReason = "工具执行需要你的确认";
inline constexpr std::string_view kToolDenied = "用户拒绝执行工具";
inline constexpr std::string_view kReplyNotStored = "保存助手消息失败";

struct RuntimeOptions {
  TurnOptions turn;
  std::chrono::milliseconds summary_timeout{180'000};
  size_t follower_queue_limit = kFollowerQueueLimit;
};

class BuiltinRuntime final : public contract::Runtime,
                             public contract::SessionCompactor,
                             public contract::RecentTurns {
 public:
  // Borrows mc: the runtime lives among mc's services (the runtime registry), so a copy of mc
  // would keep those services, and so itself, alive for ever.
  explicit BuiltinRuntime(const ::orv::contract::ModuleContext& mc, RuntimeOptions options = {});
  ~BuiltinRuntime() override;

  Result<> ApproveTool(const std::string& session_id, const Json& answer) override;
  Json GenerationStatus(const std::string& session_id) override;
  bool Interrupt(const std::string& session_id) override;
  std::string Name() const override { return std::string(kRuntimeName); }
  Json PendingApproval(const std::string& session_id) override;
  void Replay(const ContextPtr& ctx, const std::string& session_id, const contract::EmitFunc& emit) override;
  Result<> Run(const ContextPtr& ctx, const contract::RunInput& input, const contract::EmitFunc& emit) override;
  Result<> Compact(const ContextPtr& ctx, const contract::RunInput& input, const contract::EmitFunc& emit) override;
  void ForgetSession(const std::string& session_id) override { events_.Forget(session_id); }

  // Parks a tool call until the user answers it: emits "tool_approval_required" with a fresh
  // "approval_id" and waits for the answer, a newer approval of the session (which denies this
  // one), an interrupt, or the end of ctx, which the run's owner ends when it goes away
  // ("工具执行已取消"). With a limit, an answer that does not come within it is a
  // refusal (kOwnerDidNotConfirm).
  ApprovalAnswer RequestApproval(const ContextPtr& ctx, const std::string& session_id, const contract::EmitFunc& emit,
                                 const std::string& tool_name, const Json& input, const std::string& reason,
                                 std::optional<std::chrono::seconds> limit = std::nullopt);

  RunEvents& Events() { return events_; }

 private:
  struct Pending;
  struct LoopResult {
    Json blocks = Json::array();
    std::optional<Error> error;
  };

  // The agent loop of one turn.
  LoopResult CallOpenAICompatible(const ContextPtr& ctx, const contract::EmitFunc& emit, RunRecord& run);
  Json ModelMessages(const ContextPtr& ctx, const contract::EmitFunc& emit, RunRecord& run);
  // One tool call of a reply; false when the run's context ended while it waited or ran.
  bool HandleToolCall(const ContextPtr& ctx, const contract::EmitFunc& emit, const RunRecord& run,
                      const ToolCall& call, Json& blocks, Json& messages);

  bool BeginRun(const std::string& session_id, const ContextPtr& turn);
  void FinishRun(const std::string& session_id);
  std::string ConsumeInterruptReason(const std::string& session_id);
  CompactionDeps Compaction() const;

  const ::orv::contract::ModuleContext& mc_;
  RuntimeOptions options_;
  RunEvents events_;
  std::mutex control_mu_;
  std::map<std::string, ContextPtr> cancel_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::map<std::string, std::string> interrupt_reasons_;
};

// The built-in runtime over the module context (its database the registry's); mc must outlive it.
std::shared_ptr<contract::Runtime> NewBuiltinRuntime(const ::orv::contract::ModuleContext& mc, RuntimeOptions options = {});

}  // namespace orv::agent::zede
