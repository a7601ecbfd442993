#pragma once
// The scheduled tasks of agent sessions: at a set moment, or repeatedly on a cron schedule, the
// dispatcher sends a task's trigger message to its session's agent. This service creates,
// lists, cancels and deletes the task rows and computes cron times; the task routes, the
// agents' tools and the dispatcher call it. Its errors are texts for the user, passed on
// unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/model/scheduled_task.h"
#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace orv::agent::task {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusExecuted = "executed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kTriggerDate = "date";
inline constexpr std::string_view kTriggerCron = "cron";

// "next_run_time <= ?" by instant, whatever offset each time was stored in: the whole seconds
// first (the key of the index that serves the dispatcher's tick), then, within the same
// second, the Julian day, exact to the millisecond. Its arguments: the bound's seconds twice,
// then its database text.
inline constexpr std::string_view kDueBy =
    "unixepoch(next_run_time) <= ? AND (unixepoch(next_run_time) < ? OR julianday(next_run_time) <= julianday(?))";

// What a new task asks for. At most one of the three times may be given: the delay whenever
// it is present (0 included), the others when not blank.
struct NewTask {
  std::string session_id;
  std::string trigger_message;
  std::optional<double> delay_minutes;
  std::string scheduled_time;   // "YYYY-MM-DD HH:MM:SS" in local time, or RFC 3339
  std::string cron_expression;  // five fields, see common/cron
};

// The state a finished run leaves its task in (see Service::Finish).
struct RunOutcome {
  std::string status;
  std::optional<Time> next_run_time;
  std::string last_error;
  Time finished_at;
};

struct TaskPage {
  std::vector<model::ScheduledTask> tasks;  // newest first
  int64_t total = 0;                        // all tasks that match the status filter
};

// A value over the database handle; holds nothing else and takes no locks.
class Service {
 public:
  explicit Service(db::DB db, Clock clock = {}) : db_(std::move(db)), clock_(std::move(clock)) {}

  // Stores a pending task: a "date" task at the delay or the scheduled time (one minute from
  // now when no time is given), or a "cron" task at the schedule's next time. A schedule that
  // can never fire is refused.
  Result<model::ScheduledTask> Create(const NewTask& in) const;

  // The session's tasks, only the pending and running ones unless finished ones are asked
  // for. A limit outside 1..100 becomes 20; a negative offset 0.
  Result<TaskPage> List(const std::string& session_id, bool include_finished, int64_t limit, int64_t offset) const;

  // Cancels a task that is still pending, in one conditional update: a task the dispatcher has
  // claimed meanwhile is refused with its present status and left as it is.
  Result<model::ScheduledTask> Cancel(const std::string& session_id, int64_t task_id) const;

  // Removes a task for good unless it is running.
  Result<> Delete(const std::string& session_id, int64_t task_id) const;
  // Removes every task of the user's sessions, running ones too (their run's end then changes
  // nothing): the user was deleted. The number removed.
  Result<int64_t> DeleteOfUser(int64_t user_id) const;

  // ---- The dispatcher's steps. Each write is conditional on the state it expects, so a task
  // cancelled, deleted or claimed in between is left as it is (false, or no change).

  // At start, with the time taken once: running tasks (their run was cut off) become pending
  // and due at once; pending tasks without a next time get one from their schedule, else fail.
  // Failed writes are passed over.
  void Restore(const Time& now) const;
  // After the wall clock stepped back (and at start, through Restore): a pending task whose
  // next run lies further ahead than its own schedule allows from now is moved in. A cron task
  // may wait at most until its second match after now (so the slot just run is not run again)
  // and moves to its first; a task created with a delay (or none: one minute) waits at most that
  // delay and moves to now plus it. A time given as a date stays as given.
  void Reschedule(const Time& now) const;
  // The pending tasks due at `at`, compared as instants whatever offset each was stored in,
  // soonest first, then by id; at most `limit`. A task whose session's owner is disabled waits
  // (it is due once the account is enabled again); one whose session is gone is due, to fail
  // as such.
  Result<std::vector<model::ScheduledTask>> Due(const Time& at, int64_t limit) const;
  // Moves a task that is still pending and due at `at` to running.
  Result<bool> Claim(int64_t id, const Time& at) const;
  // Gives a running task back: pending again, due at `next`.
  Result<bool> HandBack(int64_t id, const Time& next) const;
  // Records the end of a running task's run; the run count is raised by the database.
  Result<bool> Finish(int64_t id, const RunOutcome& outcome) const;

 private:
  Time Now() const;
  Result<model::ScheduledTask> Owned(const std::string& session_id, int64_t task_id) const;

  db::DB db_;
  Clock clock_;
};

// A time as users and models type it: "YYYY-MM-DD HH:MM:SS" in the machine's zone, else
// RFC 3339 with seconds and an offset. Dates alone and times without seconds are refused.
Result<Time> ParseTime(std::string_view text);

// The first whole minute strictly after `after` that the five-field expression names (read in
// the machine's zone unless it starts with a "TZ=" or "CRON_TZ=" zone); the error text is the
// parser's own.
Result<Time> NextCronTime(std::string_view expression, const Time& after);

// Whether `at`, a next run of the task, lies within what the task's own schedule allows from
// `now` (the bound Reschedule keeps); true for a task whose schedule bounds nothing.
bool WithinOwnWait(const model::ScheduledTask& task, const Time& at, const Time& now);

// A tool as the task service describes it to models: properties maps each argument to its
// JSON-schema fragment ("type", "description").
struct ToolDefinition {
  std::string name;
  std::string description;
  Json properties = Json::object();
  std::vector<std::string> required;
};

// create_scheduled_task, list_scheduled_tasks and cancel_scheduled_task, in that order.
std::vector<ToolDefinition> ToolDefinitions();

}  // namespace orv::agent::task
