/*
 * Shortens a session's prompt by replacing older messages with a summary and storing the id of the
 * last message it covers as a boundary in the runtime state. CompactContext reads the history
 * after the old boundary, keeps a tail of recent messages, has the rest summarized by the model
 * or, when that fails, by a local digest, then saves the state and reloads the session. The
 * message rows stay in the database; the loading functions skip those up to the boundary. The
 * previous summary goes into the next one, so its content can carry over.
 */
#include "modules/agent/runtime/zede/compaction.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/runtime/zede/blocks.h"
#include "modules/agent/runtime/zede/extras.h"
#include "modules/agent/runtime/zede/history.h"
#include "modules/agent/runtime/zede/state.h"
#include "modules/agent/runtime/zede/turn.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"

namespace orv::agent::zede {
namespace {

constexpr int64_t kDefaultPreserveMessages = 12;
// Applied in CompactContext: a session configured to keep 1 message still keeps 2.
constexpr int64_t kMinPreserveMessages = 2;

constexpr std::string_view kSourceLLM = "llm";
constexpr std::string_view kSourceLocal = "local";
// Marks a digest made because the model's summary failed; kSourceLocal marks one made because the
// session switched the model's summary off.
constexpr std::string_view kSourceFallback = "local_fallback";
constexpr std::string_view kSourceExisting = "existing";

constexpr std::string_view kSummarySystemPrompt = "你只负责压缩对话历史。不要调用工具，只输出摘要正文。";
constexpr std::string_view kPromptHead =
    "请把下面较早的对话压缩成后续继续对话所需的上下文摘要。\n\n要求：\n"
    "- 保留用户明确要求、关键决策、已修改/生成的文件路径、工具执行结果、失败原因、待办下一步。\n"
    "- 删除寒暄和重复流式片段。\n"
    "- 不要编造没有出现过的信息。\n"
    "- 输出中文摘要，使用紧凑分节。\n\n<conversation>\n";
constexpr std::string_view kPromptTail = "\n</conversation>";
constexpr std::string_view kPreviousSummaryHead = "已有历史摘要：\n";
constexpr std::string_view kNewMessagesHead = "\n\n新增待压缩消息：\n";
constexpr std::string_view kTruncationMarker = "\n...[输出已截断]";

// This and the next limits count bytes, except kDigestMaxLines. A Chinese character usually takes
// three bytes in UTF-8, so 6000 bytes hold about 2000 of them.
constexpr size_t kRowTextBytes = 6000;
constexpr size_t kDigestLineBytes = 420;
constexpr size_t kDigestMaxLines = 60;
constexpr size_t kDigestBytes = 12000;
constexpr size_t kSummaryBytes = 24000;
constexpr size_t kMaxReplyBytes = 2 * 1024 * 1024;
// Counted in tokens, unlike the byte limits above; LatestCompactRows takes it off the budget for
// rows.
constexpr int64_t kRowBudgetReserve = 2048;

// The first n bytes followed by the truncation marker; the text itself when not longer.
std::string Cut(std::string_view text, size_t n) {
  // n limits the kept text, not the result, which is longer by the marker when something was cut.
  if (text.size() <= n) return std::string(text);
  std::string out(text.substr(0, n));
  out += kTruncationMarker;
  return out;
}

bool Blank(std::string_view text) { return str::TrimView(text).empty(); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A config number cut to its whole part; nullopt for anything that is not a JSON number.
std::optional<int64_t> WholeNumber(const Json& config, std::string_view key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_number()) return std::nullopt;
  const double value = NumberValue(*it);
  // Converting a double outside the int64 range is undefined behaviour, so such values are clamped
  // first: 12.9 gives 12, and 1e30 gives the largest int64.
  constexpr double kLimit = 9.2e18;  // inside the int64 range
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Only an explicit false switches the model's summary off; a missing key or a value of another
// type leaves it on.
bool ModelSummaryOff(const model::Session& session) {
  const Json config = session.Config();
  auto it = config.find("auto_compact_use_llm_summary");
  return it != config.end() && it->is_boolean() && !it->get<bool>();
}

// What a message contributes to the summary input: its history text, else its block text.
std::string RowText(const model::Message& message) {
  std::string text = str::Trim(HistoryContentText(message));
  if (!text.empty()) return text;
  return str::Trim(BlocksText(message.content_json));
}

// Used both to price a row and to write it into the transcript, so the budget is measured on the
// very text that is sent, after the cut.
std::string RowLine(const model::Message& message, std::string_view text) {
  return Upper(message.role) + ": " + Cut(text, kRowTextBytes) + "\n\n";
}

std::string TextMember(const Json& block, std::string_view key) {
  auto it = block.find(key);
  return it != block.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Now() { return Time::Now().RFC3339Nano(); }

std::string SystemPrompt(const CompactionDeps& deps, const model::Session& session) {
  return deps.system_prompt ? deps.system_prompt(session) : std::string();
}

// A session's messages in the order they were written: the row id. Stored times stay as they
// were written, but a wall clock that stepped back between two turns would put them out of order.
std::string OldestFirst() { return "id ASC"; }
std::string NewestFirst() { return "id DESC"; }

// The session's messages written after (before) the row with the given id.
constexpr const char* kAfterRow = "id > ?";
constexpr const char* kBeforeRow = "id < ?";

// Rows read at a time when the history is read from its newest message back.
constexpr int64_t kWindowPage = 256;

// The row id of the stored boundary among the session's messages; nothing when there is no
// boundary or it names no message of the session.
Result<std::optional<int64_t>> BoundaryRow(db::Database& db, const model::Session& session) {
  // The state stores a message id, but the range queries compare row ids, so the boundary has to
  // be looked up. A boundary that names no message gives nullopt, and the whole history is then
  // read; a failed query is an error, so that it isn't mistaken for a missing boundary.
  const Json state = CompactState(session);
  auto it = state.find("compacted_until_message_id");
  if (it == state.end() || !it->is_string()) return std::optional<int64_t>();
  auto row = db::Query(db, model::MessageModel())
                 .Where("session_id = ? AND message_id = ?", {db::V(session.session_id), db::V(it->get<std::string>())})
                 .Take();
  if (!row) return Fail(row.error());
  return *row ? std::optional<int64_t>((*row)->id) : std::nullopt;
}

// The session's messages after the boundary row (all of them without one).
db::QueryBuilder<model::Message> AfterBoundary(db::Database& db, const std::string& session_id,
                                               std::optional<int64_t> boundary) {
  auto query = db::Query(db, model::MessageModel()).Where("session_id = ?", {db::V(session_id)});
  if (boundary) query.Where(kAfterRow, {db::V(*boundary)});
  return query;
}

// What one message adds to the prompt estimate.
int64_t MessageEstimate(const model::Message& m) {
  // Thinking, tool calls and tool results count for assistant messages only; for other roles the
  // history text is all that counts.
  int64_t tokens = EstimateTokens(HistoryContentText(m));
  if (m.role == "assistant") tokens += EstimateTokens(BlocksText(m.content_json));
  return tokens;
}

// What decides how much of the history after the boundary a compaction needs.
struct WindowNeeds {
  int64_t base_estimate = 0;  // the system prompt and the previous summary
  int64_t threshold = 0;
  bool force = false;
  size_t tail = 0;
  int64_t summary_budget = 0;  // the summary request's input budget
};

// Takes the messages newest first and tells when the older ones can no longer change the
// compaction: the estimate is past the threshold (or the compaction is forced), the tail is
// whole, and the summary's input lies within what was taken, whether it comes from the model
// (the newest rows whose cost fits its budget) or from the digest (the last lines with text).
class WindowMeter {
 public:
  explicit WindowMeter(const WindowNeeds& needs) : needs_(needs), estimate_(needs.base_estimate) {}

  void Add(const model::Message& m) {
    estimate_ += MessageEstimate(m);
    // The newest messages up to the tail size add to the estimate alone, as they are not
    // summarized. With a tail of 12, the 13th message is the first to count towards the summary's
    // input.
    if (taken_++ < needs_.tail) return;
    const std::string text = RowText(m);
    // A row without text is priced too, in the same way as LatestCompactRows does, so both reach
    // their limit at the same rows.
    summary_cost_ += EstimateTokens(RowLine(m, text));
    if (!text.empty()) ++summary_lines_;
  }

  bool Enough() const {
    // The digest's line count is required even when the model is to summarize, because a failed
    // request falls back to the digest. A budget of zero or less never counts as enough, since
    // LatestCompactRows then takes every message. The cost is held against the full budget, which
    // is more than the rows get after the deductions, so enough rows are read.
    return taken_ > needs_.tail && (needs_.force || estimate_ > needs_.threshold) && needs_.summary_budget > 0 &&
           summary_cost_ > needs_.summary_budget && summary_lines_ >= kDigestMaxLines;
  }

  int64_t estimate() const { return estimate_; }

 private:
  // A reference, so the needs must outlive the meter.
  const WindowNeeds& needs_;
  int64_t estimate_ = 0;
  size_t taken_ = 0;
  int64_t summary_cost_ = 0;
  size_t summary_lines_ = 0;
};

// The history after the boundary as far as a compaction needs it.
struct HistoryWindow {
  std::vector<model::Message> messages;  // the newest ones, oldest first
  int64_t count = 0;                     // every message after the boundary, read or not
  int64_t estimate = 0;                  // the prompt estimate of what was read
};

// Reads the history after the boundary newest first, a page at a time, until the rest cannot
// change the compaction: a first compaction of a long history reads what its summary request
// can hold, not every message the session ever stored. The estimate before then counts what was
// read, which is already past the threshold. A failed read counts as no messages.
HistoryWindow ReadHistoryWindow(const CompactionDeps& deps, const model::Session& session, const WindowNeeds& needs) {
  // The early returns leave count at 0, which is within any tail, so CompactContext compacts
  // nothing after a failed read, even when forced.
  HistoryWindow window{.estimate = needs.base_estimate};
  if (!deps.db) return window;
  auto boundary = BoundaryRow(*deps.db, session);
  if (!boundary) return window;
  WindowMeter meter(needs);
  std::vector<model::Message> newest_first;
  bool whole = false;
  while (!whole && !meter.Enough()) {
    auto query = AfterBoundary(*deps.db, session.session_id, *boundary);
    // Pages by row id instead of an offset, so messages written meanwhile cannot shift a page and
    // cause rows to be repeated or skipped.
    if (!newest_first.empty()) query.Where(kBeforeRow, {db::V(newest_first.back().id)});
    auto page = query.Order(NewestFirst()).Limit(kWindowPage).All();
    if (!page) return window;
    // A short page means the oldest message was reached: 600 messages come as 256, 256 and 88.
    // With exactly 512, a third, empty page ends the loop.
    whole = static_cast<int64_t>(page->size()) < kWindowPage;
    for (auto& m : *page) {
      meter.Add(m);
      newest_first.push_back(std::move(m));
    }
  }
  window.count = static_cast<int64_t>(newest_first.size());
  // When the reading stopped early, the number of messages is unknown and needs its own query;
  // otherwise the rows read are all there are.
  if (!whole) {
    auto count = AfterBoundary(*deps.db, session.session_id, *boundary).Count();
    if (!count) return HistoryWindow{.estimate = needs.base_estimate};
    window.count = *count;
  }
  // Turns the order round to oldest first, which the split into head and tail and the summary
  // depend on.
  window.messages.assign(std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend()));
  window.estimate = meter.estimate();
  return window;
}

void Save(const CompactionDeps& deps, const std::string& session_id, const Json& patch) {
  if (deps.db) (void)SaveRuntimeState(*deps.db, session_id, patch);
}

// Reads the session row again so the rest of the run sees the state just saved.
void Reload(const CompactionDeps& deps, model::Session& session) {
  // CompactSummary and MessagesForModel read the state from the session object, so without this
  // they would still use the old boundary and summary. If the read fails, the object stays as it
  // was.
  if (!deps.db) return;
  auto row = db::Query(*deps.db, model::SessionModel()).Where("session_id = ?", {db::V(session.session_id)}).Take();
  if (row && *row) session = std::move(**row);
}

Json ContextState(int64_t estimated, int64_t threshold, bool will_compact, const std::string& at) {
  Json context = Json::object();
  context["estimated_tokens"] = estimated;
  context["compact_threshold_tokens"] = threshold;
  context["will_compact"] = will_compact;
  context["updated_at"] = at;
  return context;
}

// The model's summary of the transcript: the reply's first choice, trimmed and capped.
Result<std::string> RequestSummary(const ContextPtr& ctx, const RunRecord& run, const std::string& transcript,
                                   const CompactionDeps& deps) {
  Json body = Json::object();
  body["model"] = run.model;
  body["messages"] = Json::array({
      Json{{"role", "system"}, {"content", std::string(kSummarySystemPrompt)}},
      Json{{"role", "user"}, {"content", std::string(kPromptHead) + transcript + std::string(kPromptTail)}},
  });
  body["stream"] = false;
  ApplyRequestExtras(body, run);
  // Removed after the extras are applied, so that nothing they put under these keys goes out: the
  // reply has to be plain text.
  body.erase("tools");
  body.erase("tool_choice");
  auto payload = json::Encode(body);
  if (!payload) return std::unexpected(payload.error());

  httpclient::Request req;
  req.method = "POST";
  req.url = ChatCompletionsURL(run.provider.base_url);
  req.headers.emplace_back("Content-Type", "application/json");
  // A provider without a key gets no Authorization header at all instead of an empty token.
  if (!run.provider.api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + run.provider.api_key);
  req.body = std::move(*payload);
  req.ctx = ctx;
  req.timeout = deps.summary_timeout;
  req.max_body_bytes = kMaxReplyBytes;
  auto resp = httpclient::Do(req);
  if (!resp) return std::unexpected(resp.error());
  // Redirect answers count as failures too. Like every error here, this one makes CompactContext
  // use the local digest.
  if (resp->status >= 300) return Fail("summary request answered " + std::to_string(resp->status));

  auto reply = json::Parse(resp->body);
  if (!reply || !reply->is_object()) return Fail("summary reply is not a JSON object");
  auto choices = reply->find("choices");
  if (choices == reply->end() || !choices->is_array() || choices->empty()) return Fail("summary reply has no choices");
  const Json& choice = choices->front();
  // Stays null when the choice, its message or the content is missing or malformed, so one test
  // below covers all these cases. It points into reply, which must live until the text is copied.
  const Json* content = nullptr;
  if (choice.is_object()) {
    auto message = choice.find("message");
    if (message != choice.end() && message->is_object()) {
      auto it = message->find("content");
      if (it != message->end()) content = &*it;
    }
  }
  if (!content || !content->is_string()) return Fail("summary reply has no text content");
  std::string text = str::Trim(content->get_ref<const std::string&>());
  if (text.empty()) return Fail("summary reply is empty");
  return Cut(text, kSummaryBytes);
}

}  // namespace

// Applies the boundary in the query, where MessagesForModel applies it to messages already loaded.
// A failed boundary lookup is returned as an error; treating it as no boundary would load the
// compacted messages again.
Result<std::vector<model::Message>> LoadMessagesForModel(db::Database& db, const model::Session& session) {
  auto boundary = BoundaryRow(db, session);
  if (!boundary) return Fail(boundary.error());
  return AfterBoundary(db, session.session_id, *boundary).Order(OldestFirst()).All();
}

std::vector<model::Message> MessagesForModel(std::vector<model::Message> messages, const model::Session& session) {
  const Json state = CompactState(session);
  auto it = state.find("compacted_until_message_id");
  if (it == state.end() || !it->is_string()) return messages;
  const std::string& boundary = it->get_ref<const std::string&>();
  auto at = std::find_if(messages.begin(), messages.end(),
                         [&](const model::Message& m) { return m.message_id == boundary; });
  if (at == messages.end()) return messages;
  // The boundary message is covered by the summary and goes as well: of a, b, c, d with boundary
  // b, c and d remain. The messages must be oldest first; an unknown boundary leaves them
  // unchanged.
  messages.erase(messages.begin(), at + 1);
  return messages;
}

// Gives an empty object for a missing or malformed state, so callers can look up keys without
// testing the type first.
Json CompactState(const model::Session& session) {
  Json state = DecodeObject(session.runtime_state);
  auto it = state.find(std::string(kStateCompact));
  if (it == state.end() || !it->is_object()) return Json::object();
  return std::move(*it);
}

std::string CompactSummary(const model::Session& session) { return TextMember(CompactState(session), "summary"); }

int64_t CompactPreserveMessages(const model::Session& session) {
  auto n = WholeNumber(session.Config(), "compact_preserve_messages");
  // Values below 1 and anything that isn't a number fall back to the default: 0 and "5" both give
  // 12, while 5.7 gives 5.
  return n && *n >= 1 ? *n : kDefaultPreserveMessages;
}

int64_t AutoCompactThreshold(std::string_view catalog_id, std::string_view model, const model::Session& session) {
  auto n = WholeNumber(session.Config(), "auto_compact_threshold_tokens");
  // A positive session setting wins over the catalog's threshold for the model.
  if (n && *n > 0) return *n;
  return modelcatalog::CompactThreshold(catalog_id, model);
}

std::string BlocksText(std::string_view content_json) {
  auto blocks = json::Parse(content_json);
  if (!blocks || !blocks->is_array()) return {};
  std::string out;
  for (const auto& block : *blocks) {
    if (!block.is_object()) continue;
    const std::string type = TextMember(block, "type");
    if (type == "thinking") {
      out += "[thinking] " + TextMember(block, "thinking");
    } else if (type == "tool_use") {
      auto input = block.find("tool_input");
      // A tool call without input is written as null, so its name still shows up.
      out += "[tool_use " + TextMember(block, "tool_name") + "] " +
             (input == block.end() ? std::string("null") : json::Dump(*input));
    } else if (type == "tool_result") {
      out += "[tool_result " + TextMember(block, "tool_name") + "] " + TextMember(block, "tool_result");
    }
    // Added for every block that is an object, so a text block, whose text is not copied here,
    // leaves just an empty line.
    out += '\n';
  }
  return out;
}

// Takes the summary as an argument, so that CompactContext can price a new summary before it is
// saved to the session.
int64_t EstimatePromptTokensWithSummary(std::string_view system_prompt, std::string_view summary,
                                        std::span<const model::Message> messages) {
  int64_t total = EstimateTokens(system_prompt) + EstimateTokens(summary);
  for (const auto& m : messages) total += MessageEstimate(m);
  return total;
}

int64_t EstimatePromptTokens(std::string_view system_prompt, std::span<const model::Message> messages,
                             const model::Session& session) {
  return EstimatePromptTokensWithSummary(system_prompt, CompactSummary(session), messages);
}

int64_t CompactInputTokenBudget(std::string_view catalog_id, std::string_view model) {
  auto known = modelcatalog::FindModel(catalog_id, model);
  // A known context of 200000 tokens gives a budget of 160000. Without one, a compaction threshold
  // of 90000 gives 80000.
  if (known && known->context_tokens > 0) return known->context_tokens * 80 / 100;
  return modelcatalog::CompactThreshold(catalog_id, model) * 8 / 9;
}

// Walks back from the newest message and returns the unbroken run at the end that fits the budget.
// With 100 tokens left and costs of 50, 60 and 30 from oldest to newest, 30 leaves 70, 60 leaves
// 10, and 50 no longer fits, so the last two are returned.
std::span<const model::Message> LatestCompactRows(std::string_view previous_summary,
                                                  std::span<const model::Message> messages, int64_t budget) {
  if (messages.empty() || budget <= 0) return messages;
  const std::string frame = std::string(kPromptHead) + std::string(previous_summary) + std::string(kPromptTail);
  int64_t left = budget - EstimateTokens(frame) - kRowBudgetReserve;
  // A budget used up by the frame still leaves 1, and the newest row is taken whatever it costs,
  // so the result is not empty when there are messages.
  if (left <= 0) left = 1;
  for (size_t i = messages.size(); i-- > 0;) {
    const int64_t cost = EstimateTokens(RowLine(messages[i], RowText(messages[i])));
    const bool newest = i + 1 == messages.size();
    if (!newest && cost > left) return messages.subspan(i + 1);
    left -= cost;
    if (left <= 0) return messages.subspan(i);
  }
  return messages;
}

std::string CompactTranscript(std::string_view previous_summary, std::span<const model::Message> rows) {
  std::string out;
  if (!Blank(previous_summary)) {
    out += kPreviousSummaryHead;
    out += previous_summary;
    out += kNewMessagesHead;
  }
  for (const auto& m : rows) {
    const std::string text = RowText(m);
    // Rows without text are left out of the transcript, so it is empty when there is no previous
    // summary and no row has text.
    if (!text.empty()) out += RowLine(m, text);
  }
  return out;
}

std::string DeterministicSummary(std::string_view previous_summary, std::span<const model::Message> messages) {
  std::vector<std::string> parts;
  if (!Blank(previous_summary)) parts.push_back("## Earlier Summary\n" + str::Trim(previous_summary));
  std::vector<std::string> lines;
  for (const auto& m : messages) {
    std::string text = RowText(m);
    if (text.empty()) continue;
    // Keeps each message on one line, so that the line limit below counts messages.
    std::replace(text.begin(), text.end(), '\n', ' ');
    lines.push_back("- " + m.role + ": " + Cut(text, kDigestLineBytes));
  }
  // Drops the oldest lines: of 75, the first 15 go.
  if (lines.size() > kDigestMaxLines) lines.erase(lines.begin(), lines.end() - kDigestMaxLines);
  parts.push_back("## Compacted Conversation\n" + str::Join(lines, "\n"));
  return Cut(str::Join(parts, "\n\n"), kDigestBytes);
}

// Chooses where the summary comes from and returns a failure without covering it; the fallback is
// left to CompactContext. The switch is tested first, so a session with the model's summary off
// needs no provider address.
Result<CompactSummaryResult> SummarizeForCompact(const ContextPtr& ctx, const RunRecord& run,
                                                 std::string_view previous_summary,
                                                 std::span<const model::Message> messages,
                                                 const CompactionDeps& deps) {
  if (ModelSummaryOff(run.session))
    return CompactSummaryResult{DeterministicSummary(previous_summary, messages), std::string(kSourceLocal)};
  if (Blank(run.provider.base_url)) return Fail("provider base URL is blank");
  const int64_t budget = CompactInputTokenBudget(run.provider.catalog_id, run.model);
  const std::string transcript =
      CompactTranscript(previous_summary, LatestCompactRows(previous_summary, messages, budget));
  // Reached when there is neither an earlier summary nor a row with text, so no request is sent
  // for an empty conversation.
  if (Blank(transcript)) return CompactSummaryResult{std::string(previous_summary), std::string(kSourceExisting)};
  auto summary = RequestSummary(ctx, run, transcript, deps);
  if (!summary) return std::unexpected(summary.error());
  return CompactSummaryResult{std::move(*summary), std::string(kSourceLLM)};
}

CompactResult CompactContext(const ContextPtr& ctx, const contract::EmitFunc& emit, RunRecord& run, bool force,
                             const CompactionDeps& deps) {
  const std::string session_id = run.session.session_id;
  const int64_t threshold = AutoCompactThreshold(run.provider.catalog_id, run.model, run.session);
  const int64_t tail = std::max(CompactPreserveMessages(run.session), kMinPreserveMessages);
  const std::string system_prompt = SystemPrompt(deps, run.session);
  const std::string previous = CompactSummary(run.session);
  const WindowNeeds needs{.base_estimate = EstimateTokens(system_prompt) + EstimateTokens(previous),
                          .threshold = threshold,
                          .force = force,
                          .tail = static_cast<size_t>(tail),
                          .summary_budget = CompactInputTokenBudget(run.provider.catalog_id, run.model)};
  const HistoryWindow window = ReadHistoryWindow(deps, run.session, needs);
  const std::vector<model::Message>& messages = window.messages;
  const int64_t count = window.count;
  const int64_t before = window.estimate;
  const CompactResult unchanged{.tokens_before = before, .tokens_after = before};

  // An estimate equal to the threshold does not compact yet. The estimate is saved even so, which
  // keeps the session's stored context figures current.
  if (!force && before <= threshold) {
    Json patch = Json::object();
    patch[std::string(kStateModel)] = run.model;
    patch[std::string(kStateContext)] = ContextState(before, threshold, false, Now());
    Save(deps, session_id, patch);
    Reload(deps, run.session);
    return unchanged;
  }

  // With no message before the tail there is nothing to summarize, even when forced. From here on
  // at least one message lies ahead of the tail.
  if (count <= tail) return unchanged;
  if (emit)
    emit(Json{{"type", "auto_compact_start"},
              {"threshold_tokens", threshold},
              {"estimated_tokens", before},
              {"preserved_tail_count", tail}});

  // Behind the boundary go every message before the tail; the head holds those of them read.
  const int64_t compacted = count - tail;
  // The subtraction cannot go below zero: either the whole history was read and count exceeds the
  // tail, or the meter stopped the reading, which requires more messages than the tail.
  const auto head = std::span<const model::Message>(messages).first(messages.size() - static_cast<size_t>(tail));
  const auto kept = std::span<const model::Message>(messages).last(static_cast<size_t>(tail));
  auto made = SummarizeForCompact(ctx, run, previous, head, deps);
  if (!made) {
    log::Printf("[Zede] compact summary falls back to the local digest session_id={} err={}", session_id,
                made.error().message);
    // The digest needs no network, so a failed model request does not stop the compaction.
    made = CompactSummaryResult{DeterministicSummary(previous, head), std::string(kSourceFallback)};
  }
  // The last message before the tail. Older messages that were not read fall behind this boundary
  // too.
  const std::string& boundary = head.back().message_id;
  const int64_t after = EstimatePromptTokensWithSummary(system_prompt, made->summary, kept);

  const std::string at = Now();
  Json compact = Json::object();
  compact["summary"] = made->summary;
  compact["source"] = made->source;
  compact["compacted_until_message_id"] = boundary;
  compact["compacted_message_count"] = compacted;
  compact["preserved_tail_count"] = tail;
  compact["pre_compact_token_count"] = before;
  compact["post_compact_token_count"] = after;
  compact["threshold_tokens"] = threshold;
  compact["updated_at"] = at;
  Json patch = Json::object();
  patch[std::string(kStateModel)] = run.model;
  // Summary and boundary go into one patch. A boundary stored without its summary would take the
  // messages out of the prompt with nothing in their place.
  patch[std::string(kStateCompact)] = std::move(compact);
  patch[std::string(kStateContext)] = ContextState(after, threshold, after >= threshold, at);
  Save(deps, session_id, patch);

  if (emit)
    emit(Json{{"type", "auto_compact_summary"},
              {"threshold_tokens", threshold},
              {"pre_compact_token_count", before},
              {"post_compact_token_count", after},
              {"preserved_tail_count", tail},
              {"compacted_until_message_id", boundary},
              {"source", made->source}});

  // The prompt built after this must start from the new boundary and summary, which the session
  // object gets here.
  Reload(deps, run.session);
  return CompactResult{.compacted = true,
                       .compacted_count = compacted,
                       .preserved_tail = tail,
                       .tokens_before = before,
                       .tokens_after = after};
}

void CompactIfNeeded(const ContextPtr& ctx, const contract::EmitFunc& emit, RunRecord& run,
                     const CompactionDeps& deps) {
  (void)CompactContext(ctx, emit, run, false, deps);
}

}  // namespace orv::agent::zede
