/*
 * Shows an agent's progress (recent thinking, current tool, elapsed time, last error) as one live
 * Feishu card that is rewritten in place. The setters change fields under mu_ and wake a
 * background thread, which alone creates, updates, renews and replaces the card, so callers do not
 * wait on a request. mu_ is released around the service calls, so results are checked against
 * revision_, card_id_ or closed_ once it is taken again. The first tool call brings the card into
 * being; thinking text alone does not. Remove ends the thread and takes the card out of the chat.
 */
#include "modules/agent/feishu/card.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "modules/agent/feishu/texts.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"

namespace orv::agent::feishu {

namespace {

using Clock = std::chrono::steady_clock;

// The chain node that carries a refusal's code; its text never shows (a wrapping error quotes
// only the outer text).
constexpr std::string_view kCodeMark = "feishu-card-api-code:";

// Zero and negative values both count as unset.
std::chrono::milliseconds OrDefault(std::chrono::milliseconds value, std::chrono::milliseconds fallback) {
  return value.count() > 0 ? value : fallback;
}

// Keeps each interval positive. With a zero update_interval, Run's deadline would have passed at
// once on every turn and the loop would spin.
WorkCardTiming WithDefaults(WorkCardTiming t) {
  const WorkCardTiming defaults;
  t.update_interval = OrDefault(t.update_interval, defaults.update_interval);
  t.heartbeat_interval = OrDefault(t.heartbeat_interval, defaults.heartbeat_interval);
  t.renew_interval = OrDefault(t.renew_interval, defaults.renew_interval);
  t.request_timeout = OrDefault(t.request_timeout, defaults.request_timeout);
  t.backoff_unit = OrDefault(t.backoff_unit, defaults.backoff_unit);
  return t;
}

// For either code Flush gives up on the card and lets ReplaceExpiredCard start another; other
// errors only back off and retry the same card.
bool IsExpiredCard(const Error& error) {
  auto code = CardAPICode(error);
  return code && (*code == 200740 || *code == 200750);
}

}  // namespace

// The code travels twice: in the text for people and in a cause node for CardAPICode. For code
// 200750 the cause's message is "feishu-card-api-code:200750". Callers that wrap this error must
// keep the cause chain, or the code can no longer be found.
Error CardAPIError(std::string_view operation, int64_t code, std::string_view message) {
  Error mark{0, std::string(kCodeMark) + std::to_string(code), ErrorCode::kIO};
  return Error{0, fmt::format("{}失败: code={} msg={}", operation, code, message), ErrorCode::kIO,
               std::make_shared<const Error>(std::move(mark))};
}

// Walks from the error itself down its causes and takes the first marked node. Yields nothing when
// no node is marked or the digits do not parse, so callers treat such an error as an ordinary
// failure.
std::optional<int64_t> CardAPICode(const Error& error) {
  for (const Error* e = &error; e; e = e->cause.get()) {
    if (!e->message.starts_with(kCodeMark)) continue;
    try {
      return std::stoll(e->message.substr(kCodeMark.size()));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The stop button appears only when stop_value is a non-empty object; otherwise the card holds
// just the text element.
Json StreamingCardJSON(const std::string& content, const Json& stop_value) {
  const Json per_platform = [](int v) {
    return Json{{"default", v}, {"pc", v}, {"ios", v}, {"android", v}};
  }(70);
  const Json steps = Json{{"default", 1}, {"pc", 1}, {"ios", 1}, {"android", 1}};
  Json elements = Json::array();
  elements.push_back({{"tag", "markdown"},
                      {"element_id", "status_md"},
                      {"content", content},
                      {"text_align", "left"},
                      {"text_size", "notation"}});
  if (stop_value.is_object() && !stop_value.empty())
    elements.push_back({{"tag", "button"},
                        {"type", "danger"},
                        {"text", {{"tag", "plain_text"}, {"content", "停止"}}},
                        {"behaviors", Json::array({{{"type", "callback"}, {"value", stop_value}}})}});
  return {{"schema", "2.0"},
          {"config",
           {{"streaming_mode", true},
            {"summary", {{"content", "AI 工作过程"}}},
            {"update_multi", true},
            {"streaming_config",
             {{"print_strategy", "fast"}, {"print_frequency_ms", per_platform}, {"print_step", steps}}}}},
          {"body", {{"elements", std::move(elements)}}}};
}

// Rounds down and clamps negatives to zero: 59 s gives "59 秒", 3599 s gives "59 分钟", 3725 s gives
// "1 小时 2 分钟".
std::string FormatWorkCardElapsed(std::chrono::nanoseconds elapsed) {
  const int64_t seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  if (seconds < 60) return fmt::format("{} 秒", seconds);
  if (seconds < 3600) return fmt::format("{} 分钟", seconds / 60);
  return fmt::format("{} 小时 {} 分钟", seconds / 3600, (seconds % 3600) / 60);
}

// Makes text fit one Markdown quote: the caller writes the first "> ", and each further line gets
// its own here. "a\r\n b" becomes "a\n> b".
std::string NormalizeStatusText(std::string_view text) {
  std::string t = str::Trim(text);
  // Pairs go before lone carriage returns; the other way round, each "\r\n" would turn into two
  // line breaks.
  for (size_t at; (at = t.find("\r\n")) != std::string::npos;) t.replace(at, 2, "\n");
  std::replace(t.begin(), t.end(), '\r', '\n');
  std::vector<std::string> lines;
  for (const auto& line : str::Split(t, "\n")) lines.push_back(str::Trim(line));
  return str::Join(lines, "\n> ");
}

// Doubles per failure and levels off: 1 gives 2, 2 gives 4, 5 and above give 32. The clamp also
// keeps the shift in range for a long run of failures.
int64_t BackoffUnits(int64_t failures) { return int64_t{1} << std::clamp<int64_t>(failures, 1, 5); }

WorkCard::WorkCard(std::shared_ptr<WorkCardService> service, Target target, WorkCardTiming timing)
    : service_(std::move(service)), target_(std::move(target)), timing_(WithDefaults(timing)),
      started_at_(Clock::now()) {}

WorkCard::~WorkCard() = default;

// The thread's own shared_ptr keeps the card alive after the caller drops its copy. Run leaves its
// loop only once stop_ is set, which Remove does, so a started card needs a Remove.
std::shared_ptr<WorkCard> WorkCard::Start(std::shared_ptr<WorkCardService> service, Target target,
                                          WorkCardTiming timing) {
  std::shared_ptr<WorkCard> card(new WorkCard(std::move(service), std::move(target), timing));
  // The thread holds the card until it ends; Remove waits for it, bounded.
  std::thread([card] { card->Run(); }).detach();
  return card;
}

Json WorkCard::StopValue() const {
  return {{"action", "stop_agent"},
          {"session_id", target_.session_id},
          {"receive_id", target_.receive_id},
          {"receive_id_type", target_.receive_id_type}};
}

// Common path of the setters. mutate runs with mu_ held, so it must not call anything that takes
// the lock, such as Render or Signal. start allows the card to be created; force lets the next
// update skip the update_interval spacing. After Remove, changes are dropped.
void WorkCard::Change(bool start, bool force, const std::function<void()>& mutate) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    mutate();
    ++revision_;
    dirty_ = true;
    if (start) start_requested_ = true;
    if (force) force_update_ = true;
  }
  Signal();
}

void WorkCard::Signal() {
  std::lock_guard lock(mu_);
  wake_ = true;
  cv_.notify_all();
}

void WorkCard::StartThinking() {
  Change(false, true, [this] { thinking_.clear(); });
}

// Not forced, so a fast stream of deltas is gathered into one update per update_interval.
void WorkCard::AddThinking(std::string_view delta) {
  if (delta.empty()) return;
  Change(false, false, [this, delta] { thinking_.append(delta); });
}

void WorkCard::SetTool(std::string_view name) {
  Change(true, true, [this, name] { current_tool_ = str::Trim(name); });
}

// Clears the running tool only when the names match, so a late finish of one tool does not hide
// another that has since started.
void WorkCard::FinishTool(std::string_view name) {
  Change(false, true, [this, name] {
    const std::string tool = str::Trim(name);
    if (!tool.empty()) latest_tool_ = tool;
    if (current_tool_ == tool) current_tool_.clear();
  });
}

void WorkCard::SetError(std::string_view message) {
  Change(false, true, [this, message] { error_text_ = str::Trim(message); });
}

std::string WorkCard::Render() const {
  std::lock_guard lock(mu_);
  return RenderLocked(Clock::now());
}

// Needs mu_ held. Long texts keep their end, where the newest words are: 900 runes of thinking
// show as "..." and the last 700.
std::string WorkCard::RenderLocked(Clock::time_point now) const {
  std::string tail = str::Trim(thinking_);
  if (RuneCount(tail) > 700) tail = "..." + TailRunes(tail, 700);
  std::string tool_line = "等待工具调用";
  if (!current_tool_.empty()) tool_line = "正在调用：" + current_tool_;
  else if (!latest_tool_.empty()) tool_line = "最近调用：" + latest_tool_;
  std::vector<std::string> lines = {"**思考内容**",
                                    "> " + NormalizeStatusText(tail.empty() ? "正在准备工具调用..." : tail),
                                    "\n**工具调用**",
                                    "> " + tool_line,
                                    "\n**执行状态**",
                                    "> 已运行 " + FormatWorkCardElapsed(now - started_at_)};
  if (!error_text_.empty()) {
    std::string error = error_text_;
    if (RuneCount(error) > 500) error = "..." + TailRunes(error, 500);
    lines.insert(lines.end(), {"", "**错误**", error});
  }
  return str::Join(lines, "\n");
}

ContextPtr WorkCard::RequestContext(const ContextPtr& parent) const {
  return Context::WithTimeout(parent ? parent : Context::Background(), timing_.request_timeout);
}

// Holds mu_ except during Flush. A wake goes first, then the heartbeat, then the update tick; the
// tick picks up changes that were held back by pacing or backoff.
void WorkCard::Run() {
  std::unique_lock lock(mu_);
  auto next_update = Clock::now() + timing_.update_interval;
  auto next_heartbeat = Clock::now() + timing_.heartbeat_interval;
  while (!stop_) {
    cv_.wait_until(lock, std::min(next_update, next_heartbeat), [this] { return stop_ || wake_; });
    if (stop_) break;
    const auto now = Clock::now();
    bool heartbeat = false;
    if (wake_) {
      // Cleared before Flush, so a change that arrives during the requests sets it again and gets
      // its own pass.
      wake_ = false;
    } else if (now >= next_heartbeat) {
      heartbeat = true;
      next_heartbeat = now + timing_.heartbeat_interval;
    } else if (now >= next_update) {
      next_update = now + timing_.update_interval;
    } else {
      continue;
    }
    lock.unlock();
    Flush(heartbeat);
    lock.lock();
  }
  done_ = true;
  cv_.notify_all();
}

// One pass: create the card if due, renew the stream if old, then send the text. A heartbeat sends
// even when nothing changed, which keeps the elapsed time moving.
void WorkCard::Flush(bool heartbeat) {
  if (!service_) return;
  if (auto started = EnsureStarted(); !started) {
    RecordFailure(started.error(), "创建流式工作卡片");
    return;
  }
  std::string card_id;
  Clock::time_point opened;
  {
    std::lock_guard lock(mu_);
    // EnsureStarted also succeeds when it had nothing to do, so there may still be no card here,
    // or a backoff may be running.
    if (closed_ || card_id_.empty() || (retry_after_ && Clock::now() < *retry_after_)) return;
    card_id = card_id_;
    opened = stream_opened_at_;
  }
  if (Clock::now() - opened >= timing_.renew_interval) {
    if (auto renewed = RenewStreamingMode(card_id); !renewed) {
      RecordFailure(renewed.error(), "续期流式工作卡片");
      if (IsExpiredCard(renewed.error())) ReplaceExpiredCard(card_id);
      return;
    }
  }
  std::string content;
  uint64_t revision = 0;
  int64_t sequence = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (dirty_) {
      // Too soon after the last update: dirty_ stays set, and a later timed tick sends the text.
      if (!heartbeat && !force_update_ && now - last_update_ < timing_.update_interval) return;
    } else if (!heartbeat) {
      return;
    }
    content = RenderLocked(now);
    if (content == last_render_ && !heartbeat) {
      dirty_ = false;
      force_update_ = false;
      return;
    }
    // Read under the same lock as the content, so the comparison after sending tells whether the
    // card already shows the latest state.
    revision = revision_;
    sequence = NextSequenceLocked();
  }
  auto update = [&](int64_t seq) {
    return service_->UpdateStreamingCardContent(RequestContext(nullptr), target_.app_id, target_.app_secret, card_id,
                                                content, seq);
  };
  Result<> sent = update(sequence);
  // This refusal gets one renewal of the streaming mode and one more try. The renewal uses up a
  // sequence number, so the retry takes a fresh one.
  if (!sent && CardAPICode(sent.error()) == 200510) {
    if (auto renewed = RenewStreamingMode(card_id); !renewed) {
      sent = Fail(renewed.error());
    } else {
      {
        std::lock_guard lock(mu_);
        sequence = NextSequenceLocked();
      }
      sent = update(sequence);
    }
  }
  if (sent) {
    std::lock_guard lock(mu_);
    last_render_ = content;
    last_update_ = Clock::now();
    failure_count_ = 0;
    retry_after_.reset();
    // If a setter ran during the request, the flags stay set and the newer text goes out on a
    // later pass.
    if (revision_ == revision) {
      dirty_ = false;
      force_update_ = false;
    }
    return;
  }
  RecordFailure(sent.error(), "更新流式工作卡片");
  // Must follow RecordFailure: the replacement clears the retry_after_ just set, so the new card
  // need not wait out the backoff.
  if (IsExpiredCard(sent.error())) ReplaceExpiredCard(card_id);
}

// Creates the card, then sends it as a message, both under one deadline. The ids are stored only
// after both succeed, so a failed send leaves card_id_ empty and the next try begins with a new
// card.
Result<> WorkCard::EnsureStarted() {
  std::string content;
  uint64_t revision = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !card_id_.empty() || !start_requested_ || (retry_after_ && Clock::now() < *retry_after_))
      return Ok();
    content = RenderLocked(Clock::now());
    revision = revision_;
  }
  auto ctx = RequestContext(nullptr);
  auto card_id = service_->CreateStreamingCard(ctx, target_.app_id, target_.app_secret, content, StopValue());
  if (!card_id) return Fail(card_id.error());
  auto message_id = service_->SendCard(ctx, target_.app_id, target_.app_secret, target_.receive_id,
                                       target_.receive_id_type, *card_id);
  if (!message_id) return Fail(message_id.error());
  const auto sent_at = Clock::now();
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      // Removed while the card was being made: its message must not stay in the chat.
      if (auto deleted = service_->DeleteMessage(RequestContext(nullptr), target_.app_id, target_.app_secret,
                                                 *message_id);
          !deleted)
        log::Printf("[Feishu] 清理并发创建的流式工作卡片失败 message_id={} err={}", *message_id,
                    deleted.error().message);
      return Ok();
    }
    card_id_ = *card_id;
    message_id_ = *message_id;
    // Sequence numbers belong to one card, so a new card starts its count again.
    sequence_ = 0;
    stream_opened_at_ = sent_at;
    last_update_ = sent_at;
    last_render_ = content;
    failure_count_ = 0;
    retry_after_.reset();
    if (revision_ == revision) {
      dirty_ = false;
      force_update_ = false;
    }
  }
  log::Printf("[Feishu] 流式工作卡片已创建并发送 card_id={} message_id={} session_id={}", *card_id, *message_id,
              target_.session_id);
  return Ok();
}

// Returns success without a request when the card was closed or swapped in the meantime, as there
// is nothing left to renew.
Result<> WorkCard::RenewStreamingMode(const std::string& card_id) {
  int64_t sequence = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_ || card_id_ != card_id) return Ok();
    sequence = NextSequenceLocked();
  }
  if (auto on = service_->SetStreamingCardMode(RequestContext(nullptr), target_.app_id, target_.app_secret, card_id,
                                               true, sequence);
      !on)
    return on;
  {
    std::lock_guard lock(mu_);
    // The lock was released for the request, so the new opening time is recorded only if this is
    // still the current card.
    if (card_id_ == card_id) stream_opened_at_ = Clock::now();
  }
  log::Printf("[Feishu] 流式工作卡片已续期 card_id={} session_id={}", card_id, target_.session_id);
  return Ok();
}

// Forgets the card first, then deletes its message outside the lock and wakes the thread, whose
// next pass creates a new one. started_at_ is untouched, so the elapsed time carries on. Does
// nothing if Remove has already taken the ids.
void WorkCard::ReplaceExpiredCard(const std::string& card_id) {
  std::string message_id;
  {
    std::lock_guard lock(mu_);
    if (card_id_ != card_id) return;
    message_id = message_id_;
    card_id_.clear();
    message_id_.clear();
    sequence_ = 0;
    start_requested_ = true;
    dirty_ = true;
    force_update_ = true;
    retry_after_.reset();
  }
  if (!message_id.empty()) {
    if (auto deleted =
            service_->DeleteMessage(RequestContext(nullptr), target_.app_id, target_.app_secret, message_id);
        !deleted)
      log::Printf("[Feishu] 删除失效流式工作卡片失败 message_id={} err={}", message_id, deleted.error().message);
  }
  Signal();
}

// Sets the pause before the next try: with a backoff_unit of 1 s, the first failure waits 2 s, the
// second 4 s, and from the fifth on 32 s. A successful creation or update resets the count.
void WorkCard::RecordFailure(const Error& error, std::string_view operation) {
  std::chrono::milliseconds delay{};
  {
    std::lock_guard lock(mu_);
    ++failure_count_;
    delay = timing_.backoff_unit * BackoffUnits(failure_count_);
    retry_after_ = Clock::now() + delay;
    dirty_ = true;
  }
  log::Printf("[Feishu] {}失败 session_id={} retry_after={} err={}", operation, target_.session_id,
              CompactDuration(delay), error.message);
}

// A second call returns at once, even while the first is still waiting or deleting.
void WorkCard::Remove(const ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (removed_) return;
    removed_ = true;
    closed_ = true;
    stop_ = true;
    cv_.notify_all();
  }
  const ContextPtr parent = ctx ? ctx : Context::Background();
  {
    // A request in flight ends first, within its own deadline.
    std::unique_lock lock(mu_);
    const auto limit = Clock::now() + timing_.request_timeout + std::chrono::seconds(1);
    // Wakes at least every 50 ms to notice a cancelled caller. The wait can end with the thread
    // still in a request, which is why EnsureStarted looks at closed_ again before it stores a new
    // card.
    while (!done_ && Clock::now() < limit && !parent->Done())
      cv_.wait_until(lock, std::min(limit, Clock::now() + std::chrono::milliseconds(50)));
  }
  std::string card_id, message_id;
  int64_t sequence = 0;
  {
    std::lock_guard lock(mu_);
    // Taking the ids under the lock leaves a late ReplaceExpiredCard nothing to match, so the
    // message is not deleted twice.
    card_id = std::exchange(card_id_, "");
    message_id = std::exchange(message_id_, "");
    sequence = NextSequenceLocked();
  }
  if (card_id.empty() || !service_) return;
  if (!message_id.empty()) {
    auto deleted = service_->DeleteMessage(RequestContext(parent), target_.app_id, target_.app_secret, message_id);
    if (deleted) return;
    log::Printf("[Feishu] 删除流式工作卡片消息失败 message_id={} err={}", message_id, deleted.error().message);
  }
  // Reached when there was no message to delete or the deletion failed; the card then stays, but
  // its streaming is ended.
  if (auto closed = service_->CloseStreamingCard(RequestContext(parent), target_.app_id, target_.app_secret, card_id,
                                                 sequence);
      !closed)
    log::Printf("[Feishu] 关闭流式工作卡片失败 card_id={} err={}", card_id, closed.error().message);
}

}  // namespace orv::agent::feishu
