// The scheduled-task routes of a session under /api/agent: list, create, cancel and delete,
// each on a session of the signed-in user, over the task service.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/database/store_failure.h"
#include "common/auth/request.h"
#include "common/handler/body.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/model/session.h"
#include "modules/agent/task/core/service.h"
#include "modules/agent/task/task.h"
#include "platform/db/mapper.h"

namespace orv::agent::task {

namespace {

using ::orv::contract::Access;
using ::orv::contract::ModuleContext;
using identity::User;

// delay_minutes is optional so that a body without it stays distinct from an explicit 0, while a
// string member that is absent simply stays empty.
struct TaskBody {
  std::string trigger_message;
  std::optional<double> delay_minutes;
  std::string scheduled_time;
  std::string cron_expression;
};
BOOST_DESCRIBE_STRUCT(TaskBody, (), (trigger_message, delay_minutes, scheduled_time, cron_expression))

// The message a task sends when it fires: a long instruction fits (about 64 K characters).
constexpr size_t kMaxTriggerMessageLength = 64 * 1024;

const db::RecordFields<TaskBody>& Fields(const TaskBody*) {
  // Built once on the first call; the returned reference stays valid because the table is a
  // function-local static.
  static const db::RecordFields<TaskBody> f = {
      {&TaskBody::trigger_message, {.max_length = kMaxTriggerMessageLength}},
      {&TaskBody::delay_minutes, {.doc = "minutes from now, fractions allowed; at most one of the three times"}},
      {&TaskBody::scheduled_time, {.doc = "\"YYYY-MM-DD HH:MM:SS\" in local time, or RFC 3339"}},
      {&TaskBody::cron_expression, {.doc = "five fields; without any of the three times the task fires in a minute"}},
  };
  return f;
}

// page and page_size carry the values List used after its corrections, which can differ from those
// in the query.
struct TaskListAnswer {
  std::vector<model::ScheduledTask> tasks;
  int64_t total = 0;
  int64_t page = 1;
  int64_t page_size = 10;
};
BOOST_DESCRIBE_STRUCT(TaskListAnswer, (), (tasks, total, page, page_size))

// The session of the path when the user owns it; a foreign session is answered as a missing one.
Result<model::Session> OwnedSession(const ModuleContext& ctx, const http::Request& r, const User& user) {
  // Matching both columns in one query keeps the owner check inside the lookup, so no row of
  // another user is ever loaded. The result has two layers: the outer one fails when the query
  // failed, the inner one is empty when no row matched.
  auto found = db::Query(*ctx.db, model::SessionModel())
                   .Where("session_id = ? AND user_id = ?", {db::V(r.Param("session_id")), db::V(user.id)})
                   .Take();
  if (!found) return Fail(found.error());
  if (!*found) return Fail(response::NotFound("会话不存在"));
  return std::move(**found);
}

// The path's task id: a decimal number, anything else 0 (which names no task).
int64_t TaskID(const http::Request& r) {
  const std::string text = r.Param("task_id");
  uint64_t id = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading space or sign, and the end check rejects trailing characters, so
  // "12" gives 12 while "12a", "-1" and an empty text give 0. The value is parsed unsigned, and
  // 9223372036854775808, one above INT64_MAX, also gives 0 instead of turning negative in the
  // cast.
  auto parsed = std::from_chars(text.data(), end, id);
  if (parsed.ec != std::errc() || parsed.ptr != end || id > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(id);
}

Result<Json> List(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto session = OwnedSession(ctx, r, user);
  if (!session) return Fail(session.error());
  // A missing page reads as 1, and a value below 1 is raised to 1 because it would otherwise
  // produce a negative offset further down.
  int64_t page = auth::IntQuery(r, "page", 1);
  if (page < 1) page = 1;
  int64_t page_size = auth::IntQuery(r, "page_size", 10);
  // An out-of-range size falls back to the default instead of the nearest bound: 500 gives 10, not
  // 100.
  if (page_size < 1 || page_size > 100) page_size = 10;
  // The comparison is exact, so "1" or "True" leaves finished tasks out.
  const bool include_finished = r.Query("include_finished") == "true";
  // The last argument is the number of rows to skip: page 3 with a page_size of 10 skips 20.
  auto listed = Service(ctx.db).List(session->session_id, include_finished, page_size, (page - 1) * page_size);
  if (!listed) return Fail(listed.error());
  return record::ToJson(TaskListAnswer{std::move(listed->tasks), listed->total, page, page_size});
}

// Ownership is settled before the body is decoded, so a request on a foreign session gets the same
// answer whatever it carries.
Result<Json> Create(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto session = OwnedSession(ctx, r, user);
  if (!session) return Fail(session.error());
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  // A member of another type counts as absent ("5" is no delay).
  TaskBody in;
  handler::DecodeLoose(*body, in);
  // The session id comes from the checked session, never from the body, so the caller cannot
  // direct the task to another session.
  auto created = Service(ctx.db).Create({.session_id = session->session_id,
                                         .trigger_message = in.trigger_message,
                                         .delay_minutes = in.delay_minutes,
                                         .scheduled_time = in.scheduled_time,
                                         .cron_expression = in.cron_expression});
  if (!created) return Fail(database::RefusalOrStoreFailure(400, created.error()));
  return record::ToJson(*created);
}

Result<Json> Cancel(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto session = OwnedSession(ctx, r, user);
  if (!session) return Fail(session.error());
  // A malformed id is not rejected here but goes to the service as 0. The refusal is answered with
  // status 400, whereas Delete uses 404.
  auto cancelled = Service(ctx.db).Cancel(session->session_id, TaskID(r));
  if (!cancelled) return Fail(response::Refusal(400, cancelled.error()));
  return record::ToJson(*cancelled);
}

Result<Json> Delete(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto session = OwnedSession(ctx, r, user);
  if (!session) return Fail(session.error());
  // The service returns no task to show after a removal, so its result is tested just for failure
  // and a plain success record is answered.
  if (auto removed = Service(ctx.db).Delete(session->session_id, TaskID(r)); !removed)
    return Fail(response::Refusal(404, removed.error()));
  return record::ToJson(record::Success{});
}

}  // namespace

// The two DELETE routes differ by their suffix: the plain task path cancels, and the one ending in
// "/delete" removes. The names in braces must match those that OwnedSession and TaskID pass to
// Param, so a rename has to be made in both places.
void MountRoutes(::orv::contract::Group& g) {
  g.Get("/sessions/{session_id}/scheduled-tasks", Access::kSignedIn, List)
      .Does("List", "A page of a session's scheduled tasks")
      .Answers<TaskListAnswer>()
      .Query({"page", "integer", false, "1-based; below 1 reads as 1"})
      .Query({"page_size", "integer", false, "1 to 100, else 10"})
      .Query({"include_finished", "string", false, "\"true\" lists tasks in every status, else pending and running"});
  g.Post("/sessions/{session_id}/scheduled-tasks", Access::kSignedIn, Create)
      .Does("Create", "Schedules a task: a message the session's agent runs when it falls due")
      .Takes<TaskBody>()
      .Answers<model::ScheduledTask>();
  g.Delete("/sessions/{session_id}/scheduled-tasks/{task_id}", Access::kSignedIn, Cancel)
      .Does("Cancel", "Cancels a scheduled task (it stays listed)")
      .Answers<model::ScheduledTask>();
  g.Delete("/sessions/{session_id}/scheduled-tasks/{task_id}/delete", Access::kSignedIn, Delete)
      .Does("Delete", "Deletes a scheduled task")
      .Answers<record::Success>();
}

}  // namespace orv::agent::task
