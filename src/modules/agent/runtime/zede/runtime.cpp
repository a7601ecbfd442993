/*
 * Drives turns and manual compactions of a session and lets other threads stop them or answer
 * their approvals. Run and Compact share one frame: BeginRun claims the session, events go out
 * through a sink tied to it, rows are stored, and FinishRun gives the session back. Interrupt
 * cancels the turn's context and leaves a reason, which Run picks up once the agent loop returns.
 * RequestApproval parks the turn's thread on a Pending record that ApproveTool, Interrupt or a
 * newer request fills. Once a session is claimed, failures are reported as events, not as the
 * returned result.
 */
#include "modules/agent/runtime/zede/runtime.h"

#include <condition_variable>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "common/record/json_text.h"
#include "modules/agent/kit/approvals.h"
#include "modules/agent/kit/turn_messages.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/blocks.h"
#include "modules/agent/runtime/zede/ids.h"
#include "modules/agent/runtime/zede/prompt.h"
#include "modules/agent/runtime/zede/state.h"
#include "platform/core/context_wait.h"
#include "platform/core/log_debug.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::zede {

using Clock = std::chrono::steady_clock;
using contract::EmitFunc;

// A waiting approval: what the user is shown, and a one-answer slot that senders fill without
// waiting (an answer that finds the slot taken is dropped: the first answer wins).
struct BuiltinRuntime::Pending {
  // These four fields are filled before the record is put into pending_ and not changed
  // afterwards, which is why PublicData reads them without mu.
  std::string approval_id;
  std::string tool_name;
  Json input;
  std::string reason;

  bool Offer(ApprovalAnswer a) {
    {
      std::lock_guard lock(mu);
      if (answer) return false;
      answer = std::move(a);
    }
    // Notifies after mu is released, so the woken waiter can take the lock at once.
    cv.notify_all();
    return true;
  }

  // The answer, or nothing when ctx ended first.
  std::optional<ApprovalAnswer> Wait(const ContextPtr& ctx) {
    std::unique_lock lock(mu);
    WaitCondition(ctx, lock, cv, [&] { return answer.has_value(); });
    // Moving from the optional leaves it engaged, so a later Offer still finds the slot taken and
    // returns false.
    return std::move(answer);
  }

  Json PublicData() const {
    return {{"approval_id", approval_id}, {"tool_name", tool_name}, {"input_data", input}, {"reason", reason}};
  }

  // Guards only answer. Senders take it while holding control_mu_, so code that holds mu must not
  // go on to take control_mu_.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ApprovalAnswer> answer;
};

namespace {

// The row as it was built, with its id, and whether it reached the database. The message is filled
// in either way, so check stored before showing it to the user as saved.
struct StoredMessage {
  model::Message message;
  bool stored = false;
};

// One message row of the built-in runtime's run, counted in its session. A failed write is
// logged here; reporting it is the caller's. A session deleted meanwhile, or a run whose owner
// went away, gets no row.
StoredMessage CreateMessage(db::Database& db, const ContextPtr& run, const std::string& session_id, const std::string& role, const Json& blocks,
                            const std::string& status, const std::string& model = {},
                            std::optional<int64_t> duration_ms = std::nullopt) {
  StoredMessage out;
  out.message.message_id = NewID();
  out.message.session_id = session_id;
  out.message.role = role;
  out.message.content_json = record::JsonText(blocks);
  out.message.status = status;
  out.message.model_name = model;
  out.message.duration_ms = duration_ms;
  auto stored = kit::StoreTurnMessage(db, run, out.message);
  out.stored = stored.has_value();
  if (!stored)
    log::Errorf("[Zede] store {} message session_id={}: {}", role, session_id, stored.error().Text());
  return out;
}

// Whole milliseconds, cut off and not rounded: 1999.9 ms gives 1999. The steady clock keeps the
// duration right when the system time is changed.
int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Json ErrorEvent(const std::string& message) { return {{"type", "error"}, {"message", message}}; }
Json DoneEvent() { return {{"type", "done"}}; }

// Stores the reply and reports it. A reply that could not be stored ends the turn with an
// error and without "done" (false), never with a "message_completed" without its row.
bool CompleteWithMessage(db::Database& db, const ContextPtr& run, const EmitFunc& sink, const std::string& session_id, const Json& blocks,
                         const std::string& model, Clock::time_point since) {
  auto reply = CreateMessage(db, run, session_id, "assistant", blocks, "completed", model, MillisSince(since));
  if (!reply.stored) {
    sink(ErrorEvent(std::string(kReplyNotStored)));
    return false;
  }
  sink({{"type", "message_completed"},
        {"content", blocks},
        {"message", model::MessageResponse(reply.message)},
        {"message_id", reply.message.message_id}});
  return true;
}

}  // namespace

// events_ is built from mc_, which works because the class declares mc_ before events_; members
// are initialised in that order.
BuiltinRuntime::BuiltinRuntime(const ::orv::contract::ModuleContext& mc, RuntimeOptions options)
    : mc_(mc), options_(options), events_(mc_.db, options.follower_queue_limit) {}

BuiltinRuntime::~BuiltinRuntime() = default;

bool BuiltinRuntime::BeginRun(const std::string& session_id, const ContextPtr& turn) {
  std::lock_guard lock(control_mu_);
  // events_ decides whether the session is free. The cancel entry is added under the same lock, so
  // Interrupt cannot see a claimed session that has no entry yet.
  if (!events_.Begin(session_id)) return false;
  cancel_[session_id] = turn;
  return true;
}

// The entries go first and the session is released last. In the other order a new run could
// register its cancel entry in between, and this call would erase it, leaving that run out of
// Interrupt's reach. Erasing the reason also drops a stop that came too late to matter, so it
// cannot be blamed on the next turn.
void BuiltinRuntime::FinishRun(const std::string& session_id) {
  {
    std::lock_guard lock(control_mu_);
    cancel_.erase(session_id);
    interrupt_reasons_.erase(session_id);
  }
  events_.End(session_id);
}

// Reads and removes the reason in one step. Empty means that Interrupt did not stop this turn.
std::string BuiltinRuntime::ConsumeInterruptReason(const std::string& session_id) {
  std::lock_guard lock(control_mu_);
  auto it = interrupt_reasons_.find(session_id);
  if (it == interrupt_reasons_.end()) return {};
  std::string reason = std::move(it->second);
  interrupt_reasons_.erase(it);
  return reason;
}

CompactionDeps BuiltinRuntime::Compaction() const {
  CompactionDeps deps;
  deps.db = mc_.db;
  // Captures the module context itself and not this object, so the callback depends on mc's
  // lifetime. Using BuildSystemPrompt here makes the estimate count the same text that a run
  // sends.
  deps.system_prompt = [&mc = mc_](const model::Session& s) { return BuildSystemPrompt(mc, s); };
  deps.summary_timeout = options_.summary_timeout;
  return deps;
}

// Returns an error only when the session is busy; a failed model choice, loop or reply write is
// told through the sink, and the result is still success. Once BeginRun has succeeded, every path
// must reach FinishRun, or the session stays busy.
Result<> BuiltinRuntime::Run(const ContextPtr& ctx, const contract::RunInput& input, const EmitFunc& emit) {
  const auto start = Clock::now();
  const std::string& id = input.session_id;
  // A child context, so that Interrupt can end this turn without ending the caller's context.
  auto turn = Context::WithCancel(ctx ? ctx : Context::Background());
  if (!BeginRun(id, turn)) {
    turn->Cancel();
    return Fail(std::string(kBusyRun), ErrorCode::kConflict);
  }
  // Done only after the claim succeeded: a caller turned away as busy must not clear what belongs
  // to the turn still running.
  events_.ClearStored(id);
  const EmitFunc sink = events_.SinkFor(id, emit);
  db::Database& db = *mc_.db;

  Clock::duration insert_time{};
  const auto save_start = Clock::now();
  if (!input.skip_user_save) {
    // The result is not looked at: a user row that could not be stored is logged, and the turn
    // goes on. Writes use ctx and not turn, because after a stop turn is already cancelled while
    // the partial reply still has to be stored.
    CreateMessage(db, ctx, id, "user", Json::array({TextBlock(input.message)}), "completed");
    insert_time = Clock::now() - save_start;
  }
  const auto choice_start = Clock::now();
  auto run = ChooseRunModel(mc_, turn, id, input.payload);
  if (!run) {
    sink(ErrorEvent(run.error().message));
    sink(DoneEvent());
  } else {
    // Set here because ChooseRunModel is given only the payload and not the sender.
    run->restricted_sender = input.RestrictedSender();
    const auto choice_done = Clock::now();
    log::Debugf(
        "[Zede][Timing] run_prepare session_id={} model={} user_insert={} user_save={} "
        "runtime_config={} total_before_ai={}",
        id, run->model, TimingDuration(insert_time),
        TimingDuration(choice_start - save_start), TimingDuration(choice_done - choice_start),
        TimingDuration(choice_done - start));
    // The reply's duration starts here, so it leaves out preparation but includes tool runs and
    // time spent waiting for approvals.
    const auto model_start = Clock::now();
    LoopResult result = CallOpenAICompatible(turn, sink, *run);
    // Becomes false only when a finished reply could not be stored; interrupted and failed turns
    // still end with "done".
    bool ends_done = true;
    if (!result.error) {
      ends_done = CompleteWithMessage(db, ctx, sink, id, result.blocks, run->model, model_start);
    } else if (turn->Done() || result.error->Is(ErrorCode::kCancelled)) {
      // Any error that arrives after the turn's context ended counts as an interruption, since a
      // cancelled call may surface as some other failure. With a reason from Interrupt the session
      // is marked with it; if the caller's context ended instead, there is none and the general
      // text is used.
      std::string reason = ConsumeInterruptReason(id);
      if (!reason.empty()) {
        (void)MarkInterrupted(db, id, reason);
      } else {
        reason = kTurnInterrupted;
      }
      // Stays null when the loop produced no blocks or the partial reply was not stored, so the
      // event never shows a message without a row.
      Json message = nullptr;
      if (!result.blocks.empty()) {
        auto partial =
            CreateMessage(db, ctx, id, "assistant", result.blocks, "interrupted", run->model, MillisSince(model_start));
        if (partial.stored) message = model::MessageResponse(partial.message);
      }
      sink({{"type", "interrupted"}, {"reason", reason}, {"message", std::move(message)}});
    } else {
      sink(ErrorEvent(result.error->message));
    }
    if (ends_done) sink(DoneEvent());
  }
  // Cancels before the session is released, so work still tied to this turn is told to end before
  // a new run can begin.
  turn->Cancel();
  FinishRun(id);
  return {};
}

// Goes through the same claim as Run, so a compaction and a turn cannot overlap in one session,
// and Interrupt can cancel it. The outcome is stored as an ordinary assistant reply.
Result<> BuiltinRuntime::Compact(const ContextPtr& ctx, const contract::RunInput& input, const EmitFunc& emit) {
  const auto start = Clock::now();
  const std::string& id = input.session_id;
  auto turn = Context::WithCancel(ctx ? ctx : Context::Background());
  if (!BeginRun(id, turn)) {
    turn->Cancel();
    return Fail(std::string(kBusyCompact), ErrorCode::kConflict);
  }
  events_.ClearStored(id);
  const EmitFunc sink = events_.SinkFor(id, emit);
  db::Database& db = *mc_.db;

  std::string text = str::Trim(input.message);
  // A blank message is stored as the command itself, so the history shows what led to the reply.
  if (text.empty()) text = "/compact";
  CreateMessage(db, ctx, id, "user", Json::array({TextBlock(text)}), "completed");

  auto run = ChooseRunModel(mc_, turn, id, input.payload);
  bool ends_done = true;
  if (!run) {
    sink(ErrorEvent(run.error().message));
  } else {
    const CompactResult r = CompactContext(turn, sink, *run, /*force=*/true, Compaction());
    std::string reply;
    if (r.compacted) {
      reply = fmt::format("会话上下文已压缩：本次压缩 {} 条历史消息，保留最近 {} 条，上下文估算由 {} tokens 降至 {} tokens。",
                          r.compacted_count, r.preserved_tail, r.tokens_before, r.tokens_after);
    } else {
      // Nothing was compacted, so the number comes from the session's setting and not from the
      // result.
      reply = fmt::format("当前会话没有足够的历史消息可压缩，已保留最近 {} 条消息。",
                          CompactPreserveMessages(run->session));
    }
    // Counted from the start of the call, so unlike in Run the duration includes storing the user
    // row and choosing the model.
    ends_done = CompleteWithMessage(db, ctx, sink, id, Json::array({TextBlock(reply)}), run->model, start);
  }
  if (ends_done) sink(DoneEvent());
  turn->Cancel();
  FinishRun(id);
  return {};
}

// True when there was a turn to cancel or an approval to refuse. It only signals: the session
// stays busy until the turn has wound down and called FinishRun.
bool BuiltinRuntime::Interrupt(const std::string& session_id) {
  std::lock_guard lock(control_mu_);
  bool stopped = false;
  if (auto it = cancel_.find(session_id); it != cancel_.end()) {
    // Stored before the cancel, and under the lock that ConsumeInterruptReason takes, so the woken
    // turn finds the reason in place.
    interrupt_reasons_[session_id] = std::string(kUserStopped);
    it->second->Cancel();
    // A second stop while the turn winds down finds no entry, so it neither cancels again nor
    // rewrites the reason.
    cancel_.erase(it);
    stopped = true;
  }
  if (auto it = pending_.find(session_id); it != pending_.end()) {
    it->second->Offer(ApprovalAnswer{false, Json::object(), std::string(kUserStopped)});
    pending_.erase(it);
    stopped = true;
  }
  return stopped;
}

Json BuiltinRuntime::PendingApproval(const std::string& session_id) {
  std::lock_guard lock(control_mu_);
  auto it = pending_.find(session_id);
  if (it == pending_.end()) return {{"approval", nullptr}, {"pending", false}};
  return {{"pending", true}, {"approval", it->second->PublicData()}};
}

// Answers the approval waiting now, once: an answer naming another approval, or arriving with
// nothing waiting or after the first answer, runs nothing.
Result<> BuiltinRuntime::ApproveTool(const std::string& session_id, const Json& answer) {
  const std::string named = kit::NamedApproval(answer);
  std::lock_guard lock(control_mu_);
  auto it = pending_.find(session_id);
  if (it == pending_.end()) return Fail(kit::ApprovalConflict(kit::kNothingToApprove));
  // An answer meant for another approval returns before the erase below, so the current one keeps
  // waiting for its own answer.
  if (!kit::AnswersApproval(named, it->second->approval_id)) return Fail(kit::ApprovalConflict(kit::kOtherApproval));
  const bool taken = it->second->Offer(ApprovalAnswerFrom(answer));
  pending_.erase(it);  // answered: a repeated answer finds nothing waiting
  if (!taken) return Fail(kit::ApprovalConflict(kit::kNothingToApprove));
  return {};
}

Json BuiltinRuntime::GenerationStatus(const std::string& session_id) {
  const bool active = events_.Active(session_id);
  return {{"status", active ? "streaming" : "idle"}, {"is_generating", active}, {"generating", active}};
}

void BuiltinRuntime::Replay(const ContextPtr& ctx, const std::string& session_id, const EmitFunc& emit) {
  events_.Replay(ctx ? ctx : Context::Background(), session_id, emit);
}

// Blocks the calling thread, so it must be called without control_mu_: ApproveTool and Interrupt
// need that lock to deliver an answer.
ApprovalAnswer BuiltinRuntime::RequestApproval(const ContextPtr& ctx, const std::string& session_id,
                                               const EmitFunc& emit, const std::string& tool_name, const Json& input,
                                               const std::string& reason,
                                               std::optional<std::chrono::seconds> limit) {
  auto pending = std::make_shared<Pending>();
  pending->approval_id = NewID();
  pending->tool_name = tool_name;
  pending->input = input;
  pending->reason = reason;
  {
    std::lock_guard lock(control_mu_);
    auto& slot = pending_[session_id];
    // A session has one slot. The older request is refused before it is overwritten, or its thread
    // would wait on a record that can no longer be reached through the map.
    if (slot) slot->Offer(ApprovalAnswer{false, Json::object(), std::string(kApprovalReplaced)});
    slot = pending;
  }
  // Sent after the record is in the map, so an answer given as soon as the event arrives finds it,
  // and after the lock is released, since emit is the caller's code.
  emit({{"type", "tool_approval_required"},
        {"approval_id", pending->approval_id},
        {"tool_name", tool_name},
        {"input_data", input},
        {"reason", reason}});
  // A limited wait runs on a child of the turn's context, so its end tells apart from the turn's.
  const ContextPtr wait = limit ? Context::WithTimeout(ctx, *limit) : ctx;
  std::optional<ApprovalAnswer> answer = pending->Wait(wait);
  if (wait != ctx) wait->Cancel();
  {
    std::lock_guard lock(control_mu_);
    auto it = pending_.find(session_id);
    // Compares the record as well as the key: a newer request may have taken the slot while this
    // one was waking, and erasing by session alone would remove that one.
    if (it != pending_.end() && it->second == pending) pending_.erase(it);
  }
  // An answer that arrived wins even if the limit has passed by now. Without one, a live ctx means
  // the limit ran out; if ctx itself ended, the tool call was cancelled, whether or not a limit
  // was set.
  if (!answer && !ctx->Done() && limit)
    return ApprovalAnswer{false, Json::object(), std::string(kOwnerDidNotConfirm)};
  if (!answer) return ApprovalAnswer{false, Json::object(), std::string(kApprovalCancelled)};
  return std::move(*answer);
}

std::shared_ptr<contract::Runtime> NewBuiltinRuntime(const ::orv::contract::ModuleContext& mc, RuntimeOptions options) {
  return std::make_shared<BuiltinRuntime>(mc, options);
}

}  // namespace orv::agent::zede
