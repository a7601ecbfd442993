/*
 * Lets an agent create, list and cancel scheduled tasks by tool call, with text results the model
 * can read. AddTaskTools pairs each definition with a runner by name and registers a closure
 * holding its own copy of the service. When the tool is called, the closure passes the arguments
 * and the run's session to the runner, which reads the arguments leniently, calls the service and
 * formats the outcome. The session id is always taken from the run, not from the arguments. A
 * refusal by the service becomes an unsuccessful tool result carrying its message.
 */
#include <cmath>
#include <limits>

#include "modules/agent/task/core/service.h"
#include "modules/agent/task/task.h"
#include "platform/core/strings.h"

namespace orv::agent::task {

namespace {

using model::ScheduledTask;
using kit::ToolExecutionResult;

// A string argument as given (the service trims), else empty.
std::string TextArg(const Json& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number as a double; any other value counts as 0.
double NumberArg(const Json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// A number with its fraction dropped; anything else, a numeric string included, gives 0.
int64_t IntegerArg(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return 0;
  // Integers are returned directly, because a detour through double would lose digits above 2^53.
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_number_float()) return 0;
  const double v = std::trunc(it->get<double>());
  // 9.0e18 lies just below the int64_t limit of about 9.22e18, so the cast stays in range; the
  // negated comparison also catches NaN. For example 12.7 gives 12, and 1e19 gives 0.
  if (!(std::fabs(v) < 9.0e18)) return 0;
  return static_cast<int64_t>(v);
}

// 2006-01-02 15:04:05 in the offset the time carries.
std::string ClockText(const Time& t) {
  // The first 19 characters of an RFC 3339 time hold date and clock, with the separator at index
  // 10: "2025-03-04T09:30:00+08:00" becomes "2025-03-04 09:30:00".
  std::string text = t.RFC3339().substr(0, 19);
  text[10] = ' ';
  return text;
}

// A status without a label here is shown as stored, so a new one still appears in the list.
std::string StatusLabel(const std::string& status) {
  if (status == kStatusPending) return "待执行";
  if (status == kStatusRunning) return "执行中";
  if (status == kStatusExecuted) return "已执行";
  if (status == kStatusFailed) return "失败";
  if (status == kStatusCancelled) return "已取消";
  return status;
}

ToolExecutionResult Done(std::string_view tool, std::string text) {
  return {.tool_name = std::string(tool), .success = true, .content = std::move(text)};
}

// The error message becomes the tool's content, so the model can read why the call failed.
ToolExecutionResult Failed(std::string_view tool, const Error& e) {
  return {.tool_name = std::string(tool), .success = false, .content = e.message};
}

ToolExecutionResult CreateTask(const Service& service, const Json& args, const model::Session& session) {
  constexpr std::string_view kName = "create_scheduled_task";
  NewTask in;
  in.session_id = session.session_id;
  in.trigger_message = TextArg(args, "trigger_message");
  in.scheduled_time = TextArg(args, "scheduled_time");
  in.cron_expression = TextArg(args, "cron_expression");
  // A delay that is present but not a number is passed on as 0 and still counts as given, unlike
  // in the HTTP route, where it counts as absent.
  if (auto delay = args.find("delay_minutes"); delay != args.end()) in.delay_minutes = NumberArg(*delay);
  auto task = service.Create(in);
  if (!task) return Failed(kName, task.error());
  // A cron task is described by its expression, any other by its single time; both time fields are
  // optional and print as empty text when unset.
  const std::string when = task->trigger_type == kTriggerCron
                               ? "Cron: " + task->cron_expression
                               : "执行时间: " + (task->scheduled_time ? ClockText(*task->scheduled_time) : "");
  return Done(kName, str::Join({"定时任务已创建", "- ID: " + std::to_string(task->id),
                                "- 内容: " + task->trigger_message, "- " + when,
                                "- 下次执行: " + (task->next_run_time ? ClockText(*task->next_run_time) : "")},
                               "\n"));
}

ToolExecutionResult ListTasks(const Service& service, const Json& args, const model::Session& session) {
  constexpr std::string_view kName = "list_scheduled_tasks";
  auto flag = args.find("include_finished");
  // Only a JSON boolean counts here: the string "true" leaves finished tasks out.
  const bool include_finished = flag != args.end() && flag->is_boolean() && flag->get<bool>();
  // One page of at most 100 tasks from the start is read, and the text does not say when more
  // exist.
  auto page = service.List(session.session_id, include_finished, 100, 0);
  if (!page) return Failed(kName, page.error());
  if (page->tasks.empty()) return Done(kName, "当前会话没有定时任务。");
  std::vector<std::string> lines = {"## 定时任务列表"};
  for (const ScheduledTask& t : page->tasks) {
    std::string entry = "- ID " + std::to_string(t.id) + " [" + StatusLabel(t.status) + "] " + t.trigger_message;
    // The next run and the last error are indented under their entry and left out when unset or
    // blank.
    if (t.next_run_time) entry += "\n  - 下次执行: " + ClockText(*t.next_run_time);
    if (!str::TrimView(t.last_error).empty()) entry += "\n  - 最近错误: " + t.last_error;
    lines.push_back(std::move(entry));
  }
  return Done(kName, str::Join(lines, "\n"));
}

ToolExecutionResult CancelTask(const Service& service, const Json& args, const model::Session& session) {
  constexpr std::string_view kName = "cancel_scheduled_task";
  auto task = service.Cancel(session.session_id, IntegerArg(args, "task_id"));
  if (!task) return Failed(kName, task.error());
  return Done(kName, "定时任务已取消: " + task->trigger_message);
}

using Runner = ToolExecutionResult (*)(const Service&, const Json&, const model::Session&);

// These names must equal those in ToolDefinitions, as a name without a runner gives nullptr and
// AddTaskTools then skips that definition.
Runner RunnerOf(const std::string& name) {
  if (name == "create_scheduled_task") return CreateTask;
  if (name == "list_scheduled_tasks") return ListTasks;
  if (name == "cancel_scheduled_task") return CancelTask;
  return nullptr;
}

}  // namespace

Result<> AddTaskTools(kit::ToolRegistry& registry, db::DB db) {
  // The closures outlive this function, so they capture the service by value instead of referring
  // to this local.
  const Service service(std::move(db));
  for (ToolDefinition& def : ToolDefinitions()) {
    Runner run = RunnerOf(def.name);
    if (run == nullptr) continue;
    kit::ToolDefinition tool{
        .name = def.name,
        .description = std::move(def.description),
        .parameters = kit::ObjectParameters(std::move(def.properties), std::move(def.required)),
        .offered = nullptr,
        .execute = [service, run](const ContextPtr&, const Json& args, const model::Session& session) {
          // The runners call find on the arguments, so anything but an object is replaced by an
          // empty one and reads as if no argument were given.
          return run(service, args.is_object() ? args : Json::object(), session);
        }};
    // The first refused tool ends the loop; tools added before it stay in the registry.
    if (auto added = registry.Add(std::move(tool)); !added) return added;
  }
  return Ok();
}

}  // namespace orv::agent::task
