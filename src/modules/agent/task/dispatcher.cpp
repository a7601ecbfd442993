#include "modules/agent/task/dispatcher.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "common/record/json_text.h"
#include "common/secret/secret.h"
#include "modules/agent/kit/feishu_reply.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/model/session.h"
#include "modules/agent/task/core/service.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::task {

namespace {

using model::ScheduledTask;
using std::chrono::steady_clock;

constexpr std::string_view kTriggerPrefix = "[定时任务触发] ";

// ---- Readers of loosely typed JSON values ----

// A text value trimmed; "" for any other value and a missing key.
std::string StringValue(const Json& map, std::string_view key) {
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? str::Trim(it->get<std::string>()) : std::string();
}

// The number a value holds as a float; 0 for anything that is not a JSON number.
double NumberValue(const Json& map, std::string_view key) {
  auto it = map.find(key);
  return it != map.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string FirstNonEmpty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts)
    if (auto trimmed = str::Trim(t); !trimmed.empty()) return trimmed;
  return "";
}

bool IsGenerating(const Json& status) {
  const auto flag = [&](std::string_view key) {
    auto it = status.find(key);
    return it != status.end() && it->is_boolean() && it->get<bool>();
  };
  return flag("generating") || flag("is_generating");
}

Time After(const Time& t, std::chrono::milliseconds d) {
  Time later = t;
  later.instant += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  return later;
}

// What a run told through its events: the last "message_completed" content and the message of
// the last "error" event.
struct Capture {
  std::optional<Json> content;
  std::string error;

  void operator()(const contract::Event& event) {
    auto type = event.find("type");
    const std::string kind = type != event.end() && type->is_string() ? str::Trim(type->get<std::string>()) : "";
    if (kind == "error") {
      error = StringValue(event, "message");
    } else if (kind == "message_completed") {
      auto it = event.find("content");
      content = it != event.end() ? *it : Json();
    }
  }
};

// More cron tasks than one desktop server runs; past it the kept schedules start over.
constexpr size_t kMaxKeptSchedules = 4096;

// The state a finished run leaves its task in: a cron task goes on at its next time (failed
// only when its expression no longer reads), any other task ends. The next time follows both
// now and the slot just run, so a wall clock that stepped back during the run does not bring
// that slot round again; a slot further ahead than the schedule allows from now (the clock was
// far ahead when it was taken) is not followed.
RunOutcome Outcome(const ScheduledTask& task, const std::optional<Error>& err, const Time& now,
                   CronSchedules& schedules) {
  RunOutcome out;
  out.finished_at = now;
  if (task.trigger_type == kTriggerCron) {
    const bool follow_slot =
        task.next_run_time && *task.next_run_time > now && WithinOwnWait(task, *task.next_run_time, now);
    const Time& slot = follow_slot ? *task.next_run_time : now;
    auto next = schedules.Next(task, slot);
    if (!next) {
      schedules.Forget(task.id);
      out.status = std::string(kStatusFailed);
      out.last_error = "Cron 表达式无效: " + next.error().message;
      return out;
    }
    out.status = std::string(kStatusPending);
    out.next_run_time = *next;
    if (err) out.last_error = err->message;
    return out;
  }
  out.status = std::string(err ? kStatusFailed : kStatusExecuted);
  if (err) out.last_error = err->message;
  return out;
}

void Finish(const Service& tasks, const ScheduledTask& task, const std::optional<Error>& err, CronSchedules& schedules) {
  (void)tasks.Finish(task.id, Outcome(task, err, Time::Now(), schedules));
  if (err)
    log::Printf("[AgentTask] 执行失败 task_id={} session_id={} err={}", task.id, task.session_id, err->message);
  else
    log::Printf("[AgentTask] 执行完成 task_id={} session_id={}", task.id, task.session_id);
}

// Sends the answer to the Feishu chat the session is bound to; nothing for other sessions and
// for an empty answer.
Result<> DeliverChannelReply(const ::orv::contract::ModuleContext& ctx, const ContextPtr& run_ctx, const std::string& text,
                             const model::Session& session) {
  const Json config = record::JsonTextObject(session.config_json);
  if (StringValue(config, "source") != "feishu" || str::TrimView(text).empty()) return Ok();

  const double number = NumberValue(config, "channel_id");
  const int64_t channel_id = number >= 1 && number < 9.2e18 ? static_cast<int64_t>(number) : 0;
  std::optional<model::Channel> channel;
  if (channel_id > 0) {
    auto found = db::Query(*ctx.db, model::ChannelModel()).Where("id = ?", {db::V(channel_id)}).Take();
    if (!found) return Fail(found.error());
    channel = std::move(*found);
  }
  if (!channel) return Fail("飞书渠道不存在");

  // A credential that does not open counts as missing.
  const Json channel_config =
      model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), channel->config_json).value_or(Json::object());
  kit::FeishuReply reply;
  reply.app_id = StringValue(channel_config, "app_id");
  reply.app_secret = str::Trim(StringValue(channel_config, "app_secret"));
  reply.receive_id = FirstNonEmpty({StringValue(config, "receive_id"), StringValue(config, "feishu_open_id")});
  reply.receive_id_type = FirstNonEmpty({StringValue(config, "receive_id_type"), "open_id"});
  reply.text = text;
  if (reply.app_id.empty() || reply.app_secret.empty() || reply.receive_id.empty())
    return Fail("飞书渠道配置不完整");
  return ctx.Service<kit::FeishuReplySlot>().Send(run_ctx, reply);
}

}  // namespace

bool WallStepWatch::SteppedBack(std::chrono::system_clock::time_point wall, SinceBoot::time_point elapsed) {
  const bool back = last_ && (wall - last_->first) < (elapsed - last_->second) - kStepBack;
  last_ = {wall, elapsed};
  return back;
}

Result<Time> CronSchedules::Next(const ScheduledTask& task, const Time& after) {
  std::unique_lock lock(mu_);
  auto kept = kept_.find(task.id);
  if (kept == kept_.end() || kept->second.expression != task.cron_expression) {
    ++reads_;
    auto parsed = cron::Schedule::Parse(str::TrimView(task.cron_expression));
    if (!parsed) return Fail(parsed.error());
    if (kept_.size() >= kMaxKeptSchedules) kept_.clear();
    kept = kept_.insert_or_assign(task.id, Kept{task.cron_expression, std::move(*parsed)}).first;
  }
  const cron::Schedule schedule = kept->second.schedule;
  lock.unlock();
  return schedule.Next(after);
}

void CronSchedules::Forget(int64_t task_id) {
  std::lock_guard lock(mu_);
  kept_.erase(task_id);
}

size_t CronSchedules::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::string FinalText(const Json& content) {
  if (!content.is_array()) return "";
  std::string result;
  for (const Json& block : content) {
    const Json element = block.is_object() ? block : Json::object();
    const std::string type = StringValue(element, "type");
    if (type == "text") {
      if (auto text = StringValue(element, "text"); !text.empty()) result = std::move(text);
    } else if (type == "tool_use" || type == "tool_result") {
      result.clear();
    }
  }
  return result;
}

Result<> Dispatcher::Start(const ::orv::contract::ModuleContext& ctx, DispatcherOptions options) {
  std::lock_guard lock(mu_);
  if (running_) return Ok();
  ctx_ = &ctx;
  options_ = options;
  options_.slots = std::max(options_.slots, 1);
  run_ctx_ = Context::WithCancel(Context::Background());
  Service(ctx.db).Restore(Time::Now());
  running_ = true;
  busy_ = 0;
  for (int i = 0; i < options_.slots; ++i) workers_.emplace_back([this] { Worker(); });
  loop_ = std::thread([this] { Loop(); });
  return Ok();
}

void Dispatcher::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  run_ctx_->Cancel();
  work_cv_.notify_all();
  loop_.join();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  // Claimed but never begun: due again at once.
  const Service tasks(ctx_->db);
  for (const auto& task : queue_) (void)tasks.HandBack(task.id, Time::Now());
  queue_.clear();
  busy_ = 0;
}

void Dispatcher::Loop() {
  log::Printf("[AgentTask] 定时任务调度器已启动");
  auto next = steady_clock::now() + options_.tick;
  WallStepWatch steps;
  while (!run_ctx_->WaitFor(std::max(next - steady_clock::now(), steady_clock::duration::zero()))) {
    const Time now = Time::Now();
    if (steps.SteppedBack(now.instant, SinceBoot::now())) {
      log::Printf("[AgentTask] 系统时间被调回，重新计算待执行任务的下次执行时间");
      Service(ctx_->db).Reschedule(now);
    }
    DispatchDue(now);
    // Ticks that passed during a long tick are not made up.
    next = std::max(next + options_.tick, steady_clock::now());
  }
}

void Dispatcher::DispatchDue(const Time& at) {
  if (!ctx_) return;
  const Service tasks(ctx_->db);
  auto due = tasks.Due(at, options_.batch);
  if (!due) {
    log::Printf("[AgentTask] 查询到期任务失败: {}", due.error().message);
    return;
  }
  for (const auto& task : *due) {
    auto claimed = tasks.Claim(task.id, at);
    if (!claimed || !*claimed) continue;  // cancelled, deleted or moved in between
    if (!TakeSlot(task)) (void)tasks.HandBack(task.id, After(at, options_.hand_back));
  }
}

bool Dispatcher::TakeSlot(const ScheduledTask& task) {
  {
    std::lock_guard lock(mu_);
    if (!running_ || busy_ >= options_.slots) return false;
    ++busy_;
    queue_.push_back(task);
  }
  work_cv_.notify_one();
  return true;
}

void Dispatcher::Worker() {
  for (;;) {
    ScheduledTask task;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [this] { return !running_ || !queue_.empty(); });
      if (!running_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    Execute(task);
    std::lock_guard lock(mu_);
    --busy_;
  }
}

void Dispatcher::Execute(const ScheduledTask& task) {
  const ::orv::contract::ModuleContext& ctx = *ctx_;
  const Service tasks(ctx.db);
  auto found = db::Query(*ctx.db, model::SessionModel()).Where("session_id = ?", {db::V(task.session_id)}).Take();
  if (!found) return Finish(tasks, task, found.error(), schedules_);
  if (!*found) return Finish(tasks, task, Error{0, "关联会话不存在"}, schedules_);
  const model::Session& session = **found;

  auto runtime = ctx.Service<kit::RuntimeRegistry>().Get(session.runtime);
  // A session still answering (or being cleared) takes the task a little later; the run count
  // and the last error stay as they are.
  auto slot = IsGenerating(runtime->GenerationStatus(session.session_id))
                  ? std::nullopt
                  : ctx.Service<kit::SessionRunSlots>().TryRun(session.session_id, session.user_id, run_ctx_);
  if (!slot) {
    (void)tasks.HandBack(task.id, After(Time::Now(), options_.busy_delay));
    return;
  }

  if (run_ctx_->Done()) {  // stopping: run it at the next start
    (void)tasks.HandBack(task.id, Time::Now());
    return;
  }
  log::Printf("[AgentTask] 开始执行 task_id={} session_id={} type={}", task.id, session.session_id, task.trigger_type);
  Json payload = Json::object();
  payload["message"] = std::string(kTriggerPrefix) + task.trigger_message;
  payload["scheduled_task_id"] = static_cast<uint64_t>(task.id);
  Capture capture;
  auto ran = runtime->Run(slot->RunContext(), contract::RunInput(session.session_id, std::move(payload)),
                          [&capture](const contract::Event& event) { capture(event); });
  // Cut off by the server's stop before it completed: the task stays "running" and runs again
  // at the next start. A run that completed all the same is recorded (the database closes
  // only after the stop has waited for this).
  if (run_ctx_->Done() && !capture.content) return;
  // Its owner went away under it: the task waits for what its owner becomes. A disabled
  // owner's runs once the account is enabled again, a deleted owner's is removed with them,
  // and a deleted session's fails at its next tick as any whose session is gone.
  if (kit::OwnerGone(slot->RunContext())) {
    (void)tasks.HandBack(task.id, Time::Now());
    return;
  }

  std::optional<Error> err;
  if (!ran) err = ran.error();
  else if (!capture.error.empty()) err = Error{0, capture.error};
  if (!err) {
    if (auto sent = DeliverChannelReply(ctx, run_ctx_, FinalText(capture.content.value_or(Json())), session); !sent)
      err = sent.error();
  }
  Finish(tasks, task, err, schedules_);
}

}  // namespace orv::agent::task
