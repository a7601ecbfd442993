// The agent loop of the built-in runtime: assemble the model context from the stored history,
// call the model in streamed turns, carry out the tool calls it asks for (waiting for the user
// where the permission mode says so) and feed the results back, until a reply asks for no tool.
#include <ctime>
#include <fmt/format.h>

#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/runtime/zede/blocks.h"
#include "modules/agent/runtime/zede/extras.h"
#include "modules/agent/runtime/zede/history.h"
#include "modules/agent/runtime/zede/prompt.h"
#include "modules/agent/runtime/zede/runtime.h"
#include "modules/agent/runtime/zede/state.h"
#include "modules/agent/runtime/zede/kit.h"
#include "platform/core/log_debug.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/instant.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::zede {

namespace {

using Clock = std::chrono::steady_clock;
using contract::EmitFunc;

Json UserMessage(std::string content) { return {{"role", "user"}, {"content", std::move(content)}}; }

// Sent in the user role, so the tags are what sets this text apart from the user's own words.
Json Reminder(std::string_view body) {
  std::string text = "<system-reminder>\n";
  text.append(body);
  text.append("\n</system-reminder>");
  return UserMessage(std::move(text));
}

Json InterruptedTaskReminder(std::string_view reason) {
  std::string body = "上一轮任务已被用户明确停止（";
  body.append(str::TrimView(reason));
  body.append("）。不要自动继续或恢复上一轮未完成的计划、工具调用和步骤，只处理用户最新发送的消息；仅当用户明确要求继续时才恢复。");
  return Reminder(body);
}

// The local time as 2025-03-01 14:05:09 CST.
std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The _r form fills the caller's struct instead of a shared static one, so runs on several
  // threads do not overwrite each other's time.
  localtime_r(&now, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local);
  return std::string(buf, n);
}

Json CurrentTimeReminder() {
  std::string body = "当前日期时间是 ";
  body.append(LocalTimeText());
  body.append("。\n只在任务确实需要日期或时间信息时使用；否则不要在回复中提及或复述当前时间。");
  return Reminder(body);
}

Json SummaryReminder(const std::string& summary) {
  std::string body = "此前较早的对话已经压缩为摘要，后续回答需要把它作为历史上下文参考：\n\n";
  body.append(summary);
  return Reminder(body);
}

// The tool's arguments as an object; anything else counts as {}.
Json ParseArgs(const std::string& arguments) {
  auto decoded = json::Parse(arguments);
  // Malformed arguments from the model therefore do not end the turn; the call goes on with an
  // empty object.
  return decoded && decoded->is_object() ? std::move(*decoded) : Json::object();
}

// Puts the calls of a turn into one message, with the arguments as the model wrote them rather
// than as ParseArgs reads them.
Json AssistantToolCallMessage(const TurnResult& turn) {
  Json calls = Json::array();
  for (const auto& c : turn.tool_calls) {
    calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
  }
  Json m = {{"role", "assistant"}, {"content", turn.text}, {"tool_calls", std::move(calls)}};
  // Reasoning goes back to the model only for turns of the current run; messages rebuilt by
  // HistoryMessages carry none.
  if (!turn.reasoning.empty()) m["reasoning_content"] = turn.reasoning;
  return m;
}

// Called before the turn's tool calls are handled, so the blocks keep the order reasoning, text,
// calls. An empty part leaves no block.
void AppendTurnBlocks(Json& blocks, const TurnResult& turn) {
  if (!turn.reasoning.empty()) blocks.push_back(ThinkingBlock(turn.reasoning));
  if (!turn.text.empty()) blocks.push_back(TextBlock(turn.text));
}

Error ContextError(const ContextPtr& ctx) {
  std::string why = ctx->Err();
  // The fallback text keeps the error from being blank when the context gives no reason.
  return Error{0, why.empty() ? std::string("context canceled") : why, ErrorCode::kCancelled};
}

int64_t Chars(std::string_view text) { return static_cast<int64_t>(str::RuneLen(text)); }

}  // namespace

Json BuiltinRuntime::ModelMessages(const ContextPtr& ctx, const EmitFunc& emit, RunRecord& run) {
  const auto start = Clock::now();
  // Comes before the prompt, the rows and the summary are read, so that they can reflect a
  // compaction made just now.
  CompactIfNeeded(ctx, emit, run, Compaction());
  const auto compact_done = Clock::now();

  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", BuildSystemPrompt(mc_, run.session)}});
  const auto prompt_done = Clock::now();

  const std::string& id = run.session.session_id;
  auto stored = LoadMessagesForModel(*mc_.db, run.session);
  const auto query_done = Clock::now();
  // A failed load counts as no rows: the context then holds the system prompt and whatever
  // reminders apply.
  std::vector<model::Message> rows = stored ? std::move(*stored) : std::vector<model::Message>{};

  Interruption interruption = ConsumeInterrupted(*mc_.db, id);
  // Stays true until the notice has been placed, so it goes out once: before a final user row, or
  // after the loop when the last row is not the user's.
  bool interrupted = interruption.found;

  if (std::string summary = CompactSummary(run.session); !summary.empty()) messages.push_back(SummaryReminder(summary));
  for (size_t i = 0; i < rows.size(); ++i) {
    // Only the last row qualifies. For rows user, assistant, user the order is user, assistant,
    // stop notice if any, time, user; the changing time thus leaves the earlier messages as they
    // were. A history ending in an assistant row gets no time.
    if (i + 1 == rows.size() && rows[i].role == "user") {
      if (interrupted) {
        messages.push_back(InterruptedTaskReminder(interruption.reason));
        interrupted = false;
      }
      messages.push_back(CurrentTimeReminder());
    }
    for (auto& m : HistoryMessages(rows[i])) messages.push_back(std::move(m));
  }
  if (interrupted) messages.push_back(InterruptedTaskReminder(interruption.reason));

  log::Debugf(
      "[Zede][Timing] context_prepare session_id={} model={} compact={} prompt={} rows_query={} "
      "rows={} open_messages={} total={}",
      id, run.model, TimingDuration(compact_done - start), TimingDuration(prompt_done - compact_done),
      TimingDuration(query_done - prompt_done), rows.size(), messages.size(), TimingDuration(Clock::now() - start));
  return messages;
}

// Keeps two records side by side: messages is what the model sees and grows with each round,
// out.blocks is what the caller receives. Each return hands over the blocks gathered so far, so a
// failed run keeps its partial output.
BuiltinRuntime::LoopResult BuiltinRuntime::CallOpenAICompatible(const ContextPtr& ctx, const EmitFunc& emit,
                                                                RunRecord& run) {
  LoopResult out;
  Json messages = ModelMessages(ctx, emit, run);
  const int64_t limit = run.session.max_turns > 0 ? run.session.max_turns : model::kDefaultMaxTurns;
  const ToolRegistry& tools = mc_.Service<ToolRegistry>();

  for (int64_t done_turns = 0;; ++done_turns) {
    TurnRequest request;
    request.session_id = run.session.session_id;
    request.catalog_id = run.provider.catalog_id;
    request.base_url = run.provider.base_url;
    request.api_key = run.provider.api_key;
    request.model = run.model;
    request.tools = tools.ToolSchemas(run.session);
    // Worked out again in each round, because messages has grown by the last calls and results.
    request.output_budget = OutputBudget(messages, run);
    ApplyRequestExtras(request.extras, run);
    request.messages = messages;

    const auto turn_start = Clock::now();
    TurnResult turn = ModelTurn(ctx, emit, request, options_.turn);
    // A finished context ends the run even when the turn itself came back ok. Text and reasoning
    // received up to then are kept, but the turn's tool calls are not carried out.
    if (!turn.ok() || ctx->Done()) {
      AppendTurnBlocks(out.blocks, turn);
      // The turn's own error says more than the context's, so it is preferred.
      out.error = turn.error ? *turn.error : ContextError(ctx);
      return out;
    }
    log::Debugf(
        "[Zede][Timing] agent_turn session_id={} model={} turn={} model_turn={} text_chars={} reasoning_chars={} "
        "tool_calls={}",
        request.session_id, run.model, done_turns + 1, TimingDuration(Clock::now() - turn_start), Chars(turn.text),
        Chars(turn.reasoning), turn.tool_calls.size());
    AppendTurnBlocks(out.blocks, turn);

    if (turn.tool_calls.empty()) {
      // out.blocks spans all turns, so the empty block is added only when the whole run produced
      // nothing.
      if (out.blocks.empty()) out.blocks.push_back(TextBlock(""));
      return out;
    }
    // done_turns counts the rounds of tools already carried out. With a limit of 2, two rounds run
    // and the model is called a third time; a plain answer is then still accepted, but another
    // tool request ends in this error.
    if (done_turns == limit) {
      out.error = Error{0, fmt::format("工具调用轮次达到上限（{}）", limit), ErrorCode::kInvalid};
      return out;
    }
    // Must go in before the results: chat-completions ties each tool message to a call in a
    // preceding assistant message.
    messages.push_back(AssistantToolCallMessage(turn));
    for (const auto& call : turn.tool_calls) {
      // False means the run is over, not that the tool failed; the remaining calls of the turn are
      // then left undone.
      if (!HandleToolCall(ctx, emit, run, call, out.blocks, messages)) {
        out.error = ContextError(ctx);
        return out;
      }
    }
  }
}

// Handles one call and records it on each path as a use block, a result block and a tool message.
// Denials and tool failures become result text for the model; false is returned only when the
// context is done.
bool BuiltinRuntime::HandleToolCall(const ContextPtr& ctx, const EmitFunc& emit, const RunRecord& run,
                                    const ToolCall& call, Json& blocks, Json& messages) {
  Json input = ParseArgs(call.arguments);
  const bool asks_user = call.name == kAskUserQuestion;

  if (ToolRequiresApproval(call.name, run.session, run.restricted_sender)) {
    // Questions are shown with their input as it is, while other tools have it wrapped under
    // "arguments".
    const Json shown = asks_user ? input : Json{{"arguments", input}};
    // The owner of a bot may be away: an outside sender's turn does not wait for ever.
    std::optional<std::chrono::seconds> limit;
    if (run.restricted_sender)
      limit = std::chrono::seconds(
          mc_.settings.Sys.PositiveSetting("channel_approval_timeout_seconds", kDefaultChannelApprovalSeconds));
    ApprovalAnswer answer = RequestApproval(ctx, run.session.session_id, emit, call.name, shown,
                                            std::string(kApprovalReason), limit);
    if (!answer.approved) {
      // The denial, or the reason given with it, becomes the call's result, so the model learns
      // why nothing ran and can go on from there.
      std::string text = answer.reason.empty() ? std::string(kToolDenied) : answer.reason;
      blocks.push_back(ToolUseBlock(call.id, call.name, input));
      blocks.push_back(ToolResultBlock(call.id, call.name, text, std::nullopt));
      messages.push_back(ToolMessage(call.id, std::move(text)));
      // A wait that the run's end cut short (its session deleted, its owner gone, the server
      // stopping) ends the turn here.
      return !ctx->Done();
    }
    // The user's answers are the result here, so the tool itself is not executed. They are also
    // added to input, which keeps questions and answers together in the use block.
    if (asks_user) {
      Json answers = json::SortedKeys(answer.answers.is_object() ? answer.answers : Json::object());
      // Must be dumped before the next line moves answers away.
      std::string text = json::Dump(answers);
      input["answers"] = std::move(answers);
      blocks.push_back(ToolUseBlock(call.id, call.name, input));
      blocks.push_back(ToolResultBlock(call.id, call.name, text, std::nullopt));
      messages.push_back(ToolMessage(call.id, std::move(text)));
      return true;
    }
  }

  emit({{"type", "tool_use_done"}, {"tool_call_id", call.id}, {"tool_name", call.name}, {"tool_input", input}});
  // Goes in before the result block, since CompleteToolCallIDs accepts only a result that follows
  // its call.
  blocks.push_back(ToolUseBlock(call.id, call.name, input));

  const auto start = Clock::now();
  ToolExecutionResult result = mc_.Service<ToolRegistry>().ExecuteTool(ctx, call.name, input, run.session);
  log::Debugf("[Zede][Timing] tool_execute session_id={} tool={} ok={} cost={} result_chars={}",
              run.session.session_id, call.name, result.success, TimingDuration(Clock::now() - start),
              Chars(result.content));
  emit({{"type", "tool_call_finished"},
        {"tool_call_id", call.id},
        {"tool_name", call.name},
        {"content", result.content},
        {"ok", result.success}});
  blocks.push_back(ToolResultBlock(call.id, call.name, result.content, !result.success));
  // The model gets ModelContent(), while the event and the block carry result.content.
  messages.push_back(ToolMessage(call.id, result.ModelContent()));
  // Checked only after recording, so a tool during which the run was cancelled still leaves its
  // result in the blocks.
  return !ctx->Done();
}

}  // namespace orv::agent::zede
