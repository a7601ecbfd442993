#include "modules/agent/task/core/service.h"

#include <cmath>

#include "common/cron/cron.h"
#include "modules/agent/model/session.h"
#include "platform/core/strings.h"
#include "platform/db/instant.h"
#include "platform/db/mapper.h"

namespace orv::agent::task {

namespace {

using namespace std::chrono;
using model::ScheduledTask;

constexpr std::string_view kTaskNotFound = "任务不存在或不属于当前会话";
// Delays longer than this are refused rather than carried past what a time can hold.
constexpr double kLongestDelayMinutes = 100.0 * 366 * 24 * 60;

Time LocalTime(sys_time<nanoseconds> instant) {
  Time t;
  t.instant = instant;
  t.offset_seconds = cron::Zone::Local().OffsetAt(floor<seconds>(instant));
  return t;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD" followed by sep and "HH:MM:SS", checked by shape only.
bool HasDateTimeShape(std::string_view s, char sep) {
  if (s.size() < 19) return false;
  for (size_t i = 0; i < 19; ++i) {
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? sep : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !IsDigit(s[i]) : s[i] != want) return false;
  }
  return true;
}

// RFC 3339: the date-time shape with "T", optional fraction, then "Z" or "+hh:mm".
bool IsRFC3339(std::string_view s) {
  if (!HasDateTimeShape(s, 'T')) return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const size_t digits = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == digits) return false;
  }
  const std::string_view zone = s.substr(i);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && IsDigit(zone[1]) && IsDigit(zone[2]) &&
         zone[3] == ':' && IsDigit(zone[4]) && IsDigit(zone[5]);
}

Result<> CheckSessionExists(db::Database& db, const std::string& session_id) {
  auto found = db::Query(db, model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).Exists();
  if (!found) return Fail(found.error());
  if (!*found) return Fail("会话不存在", ErrorCode::kNotFound);
  return Ok();
}

// Fills the trigger fields of a task from the one time argument given, or one minute from now.
Result<> Schedule(const NewTask& in, const Time& now, ScheduledTask& t) {
  const std::string scheduled = str::Trim(in.scheduled_time);
  const std::string cron = str::Trim(in.cron_expression);
  const int given = (in.delay_minutes ? 1 : 0) + (scheduled.empty() ? 0 : 1) + (cron.empty() ? 0 : 1);
  if (given > 1) return Fail("delay_minutes、scheduled_time、cron_expression 只能填写一个", ErrorCode::kInvalid);

  t.trigger_type = std::string(kTriggerDate);
  if (in.delay_minutes) {
    const double delay = *in.delay_minutes;
    if (!(delay > 0)) return Fail("延迟分钟数必须大于 0", ErrorCode::kInvalid);
    if (delay > kLongestDelayMinutes) return Fail("延迟分钟数过大", ErrorCode::kInvalid);
    const auto offset = duration_cast<nanoseconds>(duration<double>(delay * 60.0));
    t.scheduled_time = LocalTime(now.instant + offset);
    t.delay_ns = offset.count();
  } else if (!scheduled.empty()) {
    auto at = ParseTime(scheduled);
    if (!at) return Fail("触发时间无效，请使用 YYYY-MM-DD HH:MM:SS 或 RFC3339 格式", ErrorCode::kInvalid);
    if (!(*at > now)) return Fail("触发时间必须晚于当前时间", ErrorCode::kInvalid);
    // Kept in the offset it was given in (an RFC 3339 time's own, else local): stored times
    // compare as instants, and the confirmation shows the clock the caller wrote.
    t.scheduled_time = *at;
  } else if (!cron.empty()) {
    auto next = NextCronTime(cron, now);
    if (!next) return Fail("Cron 表达式无效: " + next.error().message, ErrorCode::kInvalid);
    t.trigger_type = std::string(kTriggerCron);
    t.cron_expression = cron;
    t.next_run_time = *next;
    return Ok();
  } else {
    t.scheduled_time = LocalTime(now.instant + minutes(1));
    t.delay_ns = nanoseconds(minutes(1)).count();
  }
  t.next_run_time = t.scheduled_time;
  return Ok();
}

}  // namespace

Time Service::Now() const { return LocalTime(time_point_cast<nanoseconds>(clock_.Now())); }

Result<ScheduledTask> Service::Create(const NewTask& in) const {
  if (str::TrimView(in.session_id).empty()) return Fail("会话不能为空", ErrorCode::kInvalid);
  const std::string trigger = str::Trim(in.trigger_message);
  if (trigger.empty()) return Fail("触发消息不能为空", ErrorCode::kInvalid);
  if (auto exists = CheckSessionExists(*db_, in.session_id); !exists) return Fail(exists.error());

  ScheduledTask t;
  t.session_id = in.session_id;
  t.trigger_message = trigger;
  t.status = std::string(kStatusPending);
  if (auto scheduled = Schedule(in, Now(), t); !scheduled) return Fail(scheduled.error());
  if (auto inserted = db::Insert(*db_, model::ScheduledTaskModel(), t); !inserted) return Fail(inserted.error());
  return t;
}

Result<TaskPage> Service::List(const std::string& session_id, bool include_finished, int64_t limit,
                               int64_t offset) const {
  if (limit < 1 || limit > 100) limit = 20;
  if (offset < 0) offset = 0;
  auto query = db::Query(*db_, model::ScheduledTaskModel()).Where("session_id = ?", {db::V(session_id)});
  if (!include_finished)
    query.Where("status IN (?, ?)", {db::V(kStatusPending), db::V(kStatusRunning)});
  auto total = query.Count();
  if (!total) return Fail(total.error());
  auto rows = query.Order("id DESC").Limit(limit).Offset(offset).All();
  if (!rows) return Fail(rows.error());
  return TaskPage{std::move(*rows), *total};
}

Result<ScheduledTask> Service::Owned(const std::string& session_id, int64_t task_id) const {
  if (task_id <= 0) return Fail(std::string(kTaskNotFound), ErrorCode::kNotFound);
  auto found = db::Query(*db_, model::ScheduledTaskModel())
                   .Where("id = ? AND session_id = ?", {db::V(task_id), db::V(session_id)})
                   .Take();
  if (!found) return Fail(found.error());
  if (!*found) return Fail(std::string(kTaskNotFound), ErrorCode::kNotFound);
  return std::move(**found);
}

Result<ScheduledTask> Service::Cancel(const std::string& session_id, int64_t task_id) const {
  if (task_id <= 0) return Fail(std::string(kTaskNotFound), ErrorCode::kNotFound);
  // The dispatcher claims pending tasks with a conditional update of its own: only one of the
  // two can move a task out of "pending".
  auto changed = db::UpdateWhere(*db_, model::ScheduledTaskModel(),
                                 {{"status", db::V(kStatusCancelled)}, {"next_run_time", db::Null{}}},
                                 "id = ? AND session_id = ? AND status = ?",
                                 {db::V(task_id), db::V(session_id), db::V(kStatusPending)});
  if (!changed) return Fail(changed.error());
  auto task = Owned(session_id, task_id);
  if (!task) return Fail(task.error());
  if (*changed == 0) return Fail("任务当前状态为 " + task->status + "，无法取消", ErrorCode::kConflict);
  return task;
}

Result<> Service::Delete(const std::string& session_id, int64_t task_id) const {
  auto task = Owned(session_id, task_id);
  if (!task) return Fail(task.error());
  const auto refuse_running = [] { return Fail("任务正在执行，不能删除", ErrorCode::kConflict); };
  if (task->status == kStatusRunning) return refuse_running();
  auto removed = db::DeleteWhere(*db_, model::ScheduledTaskModel(), "id = ? AND session_id = ? AND status <> ?",
                                 {db::V(task_id), db::V(session_id), db::V(kStatusRunning)});
  if (!removed) return Fail(removed.error());
  if (*removed == 0) {
    // Claimed or removed since the read.
    auto again = Owned(session_id, task_id);
    if (!again) return Fail(again.error());
    return refuse_running();
  }
  return Ok();
}

Result<int64_t> Service::DeleteOfUser(int64_t user_id) const {
  return db::DeleteWhere(*db_, model::ScheduledTaskModel(),
                         "session_id IN (SELECT session_id FROM agent_sessions WHERE user_id = ?)", {db::V(user_id)});
}

namespace {

// Not a task of a session whose owner is disabled or deleted.
constexpr std::string_view kOwnerActive =
    "NOT EXISTS (SELECT 1 FROM agent_sessions AS s WHERE s.session_id = agent_scheduled_tasks.session_id AND "
    "NOT EXISTS (SELECT 1 FROM users AS u WHERE u.id = s.user_id AND u.is_active = 1))";

db::Args DueArgs(const Time& at) { return {db::V(at.Unix()), db::V(at.Unix()), db::V(at.DBText())}; }

db::Value TimeValue(const std::optional<Time>& t) { return t ? db::V(t->DBText()) : db::Value(db::Null{}); }

}  // namespace

void Service::Restore(const Time& now) const {
  const auto& tasks = model::ScheduledTaskModel();
  (void)db::UpdateWhere(*db_, tasks,
                        {{"status", db::V(kStatusPending)},
                         {"next_run_time", db::V(now.DBText())},
                         {"last_error", db::V("服务重启，恢复上次未完成的任务")}},
                        "status = ?", {db::V(kStatusRunning)});

  auto unscheduled = db::Query(*db_, tasks)
                         .Where("status = ? AND next_run_time IS NULL", {db::V(kStatusPending)})
                         .Order("id")
                         .All();
  if (!unscheduled) return;
  for (const auto& task : *unscheduled) {
    std::vector<std::pair<std::string, db::Value>> set;
    if (task.trigger_type == kTriggerCron) {
      auto next = NextCronTime(task.cron_expression, now);
      if (next) set = {{"next_run_time", db::V(next->DBText())}};
      else set = {{"status", db::V(kStatusFailed)}, {"last_error", db::V("Cron 表达式无效: " + next.error().message)}};
    } else if (task.trigger_type == kTriggerDate && task.scheduled_time) {
      set = {{"next_run_time", db::V(task.scheduled_time->DBText())}};
    } else {
      set = {{"status", db::V(kStatusFailed)}, {"last_error", db::V("任务缺少下次执行时间")}};
    }
    (void)db::UpdateWhere(*db_, tasks, set, "id = ? AND status = ? AND next_run_time IS NULL",
                          {db::V(task.id), db::V(kStatusPending)});
  }
  // The wall clock may have stepped back while the server was stopped.
  Reschedule(now);
}

namespace {

// The latest next run that a pending task's own schedule allows from `now`, and the time it
// moves to when it lies further ahead; nothing when the task's schedule bounds nothing (a time
// given as a date stays as given) or no longer reads (its next run fails it as ever).
//   - cron: at most the second match after now, so that the slot just run (or one a short step
//     back brought into the future again) does not run twice; moved to the first match;
//   - a delay: at most the whole delay, moved to now plus the delay.
struct WaitBound {
  Time latest;
  Time moved_to;
};

std::optional<WaitBound> AllowedWait(const ScheduledTask& task, const Time& now) {
  if (task.trigger_type == kTriggerCron) {
    auto first = NextCronTime(task.cron_expression, now);
    if (!first) return std::nullopt;
    auto second = NextCronTime(task.cron_expression, *first);
    if (!second) return std::nullopt;
    return WaitBound{*second, *first};
  }
  if (task.trigger_type != kTriggerDate || !task.delay_ns || *task.delay_ns < 0) return std::nullopt;
  const Time moved = LocalTime(now.instant + nanoseconds(*task.delay_ns));
  return WaitBound{moved, moved};
}

}  // namespace

bool WithinOwnWait(const ScheduledTask& task, const Time& at, const Time& now) {
  const auto bound = AllowedWait(task, now);
  return !bound || !(at > bound->latest);
}

void Service::Reschedule(const Time& now) const {
  const auto& tasks = model::ScheduledTaskModel();
  auto ahead = db::Query(*db_, tasks)
                   .Where("status = ? AND next_run_time IS NOT NULL AND unixepoch(next_run_time) >= ?",
                          {db::V(kStatusPending), db::V(now.Unix())})
                   .Order("id")
                   .All();
  if (!ahead) return;
  for (const auto& task : *ahead) {
    const auto bound = AllowedWait(task, now);
    if (!bound || !task.next_run_time || !(*task.next_run_time > bound->latest)) continue;
    // Only the row as it was read: a task claimed, cancelled or moved meanwhile is left alone. The
    // stored time is compared as an instant: an older program wrote it in another form than the
    // one it reads back as.
    (void)db::UpdateWhere(*db_, tasks, {{"next_run_time", db::V(bound->moved_to.DBText())}},
                          "id = ? AND status = ? AND julianday(next_run_time) = julianday(?)",
                          {db::V(task.id), db::V(kStatusPending), db::V(task.next_run_time->DBText())});
  }
}

Result<std::vector<ScheduledTask>> Service::Due(const Time& at, int64_t limit) const {
  db::Args args = {db::V(kStatusPending)};
  for (auto& a : DueArgs(at)) args.push_back(std::move(a));
  return db::Query(*db_, model::ScheduledTaskModel())
      .Where("status = ? AND " + std::string(kDueBy) + " AND " + std::string(kOwnerActive), std::move(args))
      .Order(db::ByInstant("next_run_time", "ASC") + ", id ASC")
      .Limit(limit)
      .All();
}

Result<bool> Service::Claim(int64_t id, const Time& at) const {
  db::Args args = {db::V(id), db::V(kStatusPending)};
  for (auto& a : DueArgs(at)) args.push_back(std::move(a));
  auto changed = db::UpdateWhere(*db_, model::ScheduledTaskModel(),
                                 {{"status", db::V(kStatusRunning)}, {"updated_at", db::V(at.DBText())}},
                                 "id = ? AND status = ? AND " + std::string(kDueBy), args);
  if (!changed) return Fail(changed.error());
  return *changed > 0;
}

Result<bool> Service::HandBack(int64_t id, const Time& next) const {
  auto changed = db::UpdateWhere(*db_, model::ScheduledTaskModel(),
                                 {{"status", db::V(kStatusPending)}, {"next_run_time", db::V(next.DBText())}},
                                 "id = ? AND status = ?", {db::V(id), db::V(kStatusRunning)});
  if (!changed) return Fail(changed.error());
  return *changed > 0;
}

Result<bool> Service::Finish(int64_t id, const RunOutcome& outcome) const {
  const std::string& table = model::ScheduledTaskModel().Table();
  auto changed = db_->Exec(
      "UPDATE " + table +
          " SET status = ?, next_run_time = ?, last_error = ?, last_triggered_at = ?, run_count = run_count + 1, "
          "updated_at = ? WHERE id = ? AND status = ?",
      {db::V(outcome.status), TimeValue(outcome.next_run_time), db::V(outcome.last_error),
       db::V(outcome.finished_at.DBText()), db::V(Now().DBText()), db::V(id), db::V(kStatusRunning)});
  if (!changed) return Fail(changed.error());
  if (*changed > 0 && db_->WantsHooks(table, db::Op::Update)) db_->NotifyCommitted({table, db::Op::Update, {id}});
  return *changed > 0;
}

Result<Time> ParseTime(std::string_view text) {
  const std::string_view s = str::TrimView(text);
  if (s.size() == 19 && HasDateTimeShape(s, ' ')) {
    // Read as UTC, the result is the wall-clock time; the local zone places it.
    if (auto wall = Time::Parse(s))
      return LocalTime(cron::Zone::Local().FirstInstant(floor<seconds>(wall->instant)));
  } else if (IsRFC3339(s)) {
    if (auto at = Time::Parse(s)) return *at;
  }
  return Fail("时间格式无效", ErrorCode::kInvalid);
}

Result<Time> NextCronTime(std::string_view expression, const Time& after) {
  return cron::NextTime(str::TrimView(expression), after);
}

std::vector<ToolDefinition> ToolDefinitions() {
  const auto prop = [](std::string_view type, std::string_view description) {
    return Json{{"type", type}, {"description", description}};
  };
  std::vector<ToolDefinition> tools;
  tools.push_back(
      {.name = "create_scheduled_task",
       .description = "给当前会话创建定时任务。到时间后系统会把 trigger_message 作为新消息发送给当前 Agent "
                      "并自动执行。支持延迟分钟、指定时间和标准五段 Cron，三种时间参数互斥；都不填写时默认一分钟后执行。"
                      "用户要求稍后提醒、定时执行或周期执行时应调用此工具，不要只口头答应。",
       .properties = {{"trigger_message", prop("string", "任务触发时发送给 Agent 的指令，例如：提醒用户该开会了。")},
                      {"delay_minutes", prop("number", "延迟分钟数，例如 3 表示三分钟后触发。")},
                      {"scheduled_time", prop("string", "指定本地时间，格式 YYYY-MM-DD HH:MM:SS，也支持 RFC3339。")},
                      {"cron_expression", prop("string", "标准五段 Cron 表达式，例如 0 9 * * 1-5 表示工作日每天 9 点。")}},
       .required = {"trigger_message"}});
  tools.push_back({.name = "list_scheduled_tasks",
                   .description = "列出当前会话的定时任务。默认只显示待执行和正在执行的任务，可选择包含已执行、失败和已取消任务。",
                   .properties = {{"include_finished", prop("boolean", "是否包含已执行、失败和已取消任务，默认 false。")}},
                   .required = {}});
  tools.push_back({.name = "cancel_scheduled_task",
                   .description = "取消当前会话中一个尚未开始执行的定时任务。",
                   .properties = {{"task_id", prop("integer", "要取消的任务 ID。")}},
                   .required = {"task_id"}});
  return tools;
}

}  // namespace orv::agent::task
