/*
 * Serves the scheduled-job records and their log entries as JSON straight from the database; no
 * job is run here. Register binds each route to a handler, which reads the path or the body, works
 * on the store through the shared handler and db helpers, and gives back a record, a page or a
 * plain done answer. Create and Replace take what a client sends through one binder, so both
 * accept the same members. Trigger is the handler that writes both tables, and it does so in one
 * transaction.
 */
#include "modules/base/scheduled_task/scheduled_task.h"

#include "common/auth/request.h"
#include "common/response/response.h"
#include "common/response/taken.h"
#include "common/handler/body.h"
#include "common/handler/record.h"
#include "common/handler/reply.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"

namespace orv::base::scheduled_task {

using contract::Access;
using contract::ModuleContext;
using model::ScheduledTask;
using model::ScheduledTaskLog;

namespace {

constexpr std::string_view kNotFound = "任务不存在";
// Stored as the message of the entries Trigger writes, so a reader of the log can tell that their
// success status stands for no run of the job's handler.
constexpr std::string_view kManualTriggerNote = "手动触发：仅记录本次触发，未执行任务处理程序";

// Members a client may set; id and the two stamps are the store's.
const handler::Binder<ScheduledTask>& TaskBinder() {
  using T = ScheduledTask;
  // A new member of the record becomes writable by clients only once it is listed here. Register
  // documents the same list through Keys(), so the API document follows by itself. The binder is
  // built on the first call and shared from then on.
  static const auto b = handler::Binder<T>::Of(&T::name, &T::code, &T::description, &T::task_type,
                                               &T::cron_expression, &T::handler, &T::args, &T::kwargs,
                                               &T::is_enabled, &T::status, &T::last_run_at, &T::next_run_at);
  return b;
}

// Reads by an id already in hand, where LoadByPath takes it from the route; both answer an id that
// names no job with the same text.
Result<ScheduledTask> Load(db::Executor& ex, int64_t id) {
  return handler::LoadById(ex, model::ScheduledTaskModel(), id, kNotFound);
}

Result<ScheduledTask> LoadByPath(db::Executor& ex, const http::Request& r) {
  return handler::LoadByPathId(ex, model::ScheduledTaskModel(), r, "task_id", kNotFound);
}

// Page and Loaded take the conversion as a function, so each record type has one named here.
Json TaskJson(const ScheduledTask& t) { return record::ToJson(t); }
Json LogJson(const ScheduledTaskLog& l) { return record::ToJson(l); }

Result<Json> List(const ModuleContext& d, http::Request& r) {
  return handler::Page(r, *d.db, model::ScheduledTaskModel(), TaskJson);
}

Result<Json> Create(const ModuleContext& d, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  // The id and the stamps are not bound, so nothing the body says about them reaches t.
  ScheduledTask t;
  if (auto ok = TaskBinder().Apply(*body, t); !ok) return Fail(ok.error());
  if (auto inserted = db::Insert(*d.db, model::ScheduledTaskModel(), t); !inserted)
    return Fail(inserted.error());
  // Answers from t itself with no second read, so the client sees what t holds after the insert.
  return TaskJson(t);
}

Result<Json> Get(const ModuleContext& d, http::Request& r) {
  return handler::Loaded(LoadByPath(*d.db, r), TaskJson);
}

Result<Json> Replace(const ModuleContext& d, http::Request& r) {
  auto in = handler::ReadPathIdAndBody(r, "task_id");
  if (!in) return Fail(in.error());
  // The body replaces the whole record but its id and creation time; an id that names no job
  // (or one deleted meanwhile) is not found.
  ScheduledTask t;
  // The body is bound before the stored record is touched, so a bad one fails with nothing
  // changed.
  if (auto ok = TaskBinder().Apply(in->body, t); !ok) return Fail(ok.error());
  auto stored = handler::ModifyById<ScheduledTask>(*d.db, model::ScheduledTaskModel(), in->id, kNotFound,
                                                   [&](ScheduledTask& rec) -> Result<> {
                                                     // t is copied, not moved from, so the callback gives
                                                     // the same result however often it is called.
                                                     ScheduledTask replaced = t;
                                                     // The id and creation time must be taken from rec
                                                     // before the move below overwrites it.
                                                     replaced.id = rec.id;
                                                     replaced.created_at = rec.created_at;
                                                     rec = std::move(replaced);
                                                     return Ok();
                                                   });
  if (!stored) return Fail(stored.error());
  return TaskJson(*stored);
}

Result<Json> Delete(const ModuleContext& d, http::Request& r) {
  return handler::DeleteByPathId(*d.db, model::ScheduledTaskModel(), r, "task_id");
}

// Shared by Enable and Disable. The job is loaded first so that an unknown id is answered as not
// found; setting the value it already has is no error.
Result<Json> SetEnabled(const ModuleContext& d, http::Request& r, bool enabled) {
  auto t = LoadByPath(*d.db, r);
  if (!t) return Fail(t.error());
  // Writes the one column instead of the loaded record, so an edit made since the load is not
  // overwritten with older values.
  auto n = db::UpdateById(*d.db, model::ScheduledTaskModel(), t->id, {{"is_enabled", db::V(enabled)}});
  if (!n) return Fail(n.error());
  // Reads the job again so the answer shows what is stored now; if it was deleted in between, the
  // answer is not found.
  return handler::Loaded(Load(*d.db, t->id), TaskJson);
}

Result<Json> Enable(const ModuleContext& d, http::Request& r) { return SetEnabled(d, r, true); }
Result<Json> Disable(const ModuleContext& d, http::Request& r) { return SetEnabled(d, r, false); }

Result<Json> Trigger(const ModuleContext& d, http::Request& r) {
  auto t = LoadByPath(*d.db, r);
  if (!t) return Fail(t.error());
  const Time started = Time::Now();
  const Time finished = Time::Now();
  ScheduledTaskLog entry;
  entry.task_id = t->id;
  // The name is copied into the entry, which can then be read without the job's record.
  entry.task_name = t->name;
  entry.status = "success";
  entry.message = std::string(kManualTriggerNote);
  entry.started_at = started;
  entry.finished_at = finished;
  // duration_cast drops the fraction: two readings 0.4 ms apart are stored as 0.
  entry.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(finished.instant - started.instant).count();
  t->last_run_at = finished;
  // The member is set first and then read back through the model, which leaves the stored form of
  // a time to the model instead of spelling it out here.
  db::Value last_run = model::ScheduledTaskModel().ColumnValue(*t, "last_run_at");
  // The entry and the job's last_run_at belong together: the callback returns the first error, so
  // that neither is kept without the other.
  auto done = d.db->Transaction([&](db::Tx& tx) -> Result<> {
    if (auto inserted = db::Insert(tx, model::ScheduledTaskLogModel(), entry); !inserted) return inserted;
    auto n = db::UpdateById(tx, model::ScheduledTaskModel(), t->id, {{"last_run_at", last_run}});
    if (!n) return Fail(n.error());
    return Ok();
  });
  if (!done) return Fail(done.error());
  return handler::Done();
}

Result<Json> Logs(const ModuleContext& d, http::Request& r) {
  return handler::Page(r, *d.db, model::ScheduledTaskLogModel(), LogJson);
}

Result<Json> DeleteLog(const ModuleContext& d, http::Request& r) {
  return handler::DeleteByPathId(*d.db, model::ScheduledTaskLogModel(), r, "log_id");
}

Result<Json> ClearLogs(const ModuleContext& d, http::Request&) {
  // Has no condition, so the entries of every job go; an already empty table is no error.
  auto n = d.db->Exec("DELETE FROM \"scheduled_task_logs\"");
  if (!n) return Fail(n.error());
  return handler::Done();
}

// Deletes the logs named by {"ids": [...]}; a body without that list deletes nothing.
Result<Json> BatchDeleteLogs(const ModuleContext& d, http::Request& r) {
  // A body that cannot be decoded is no error here: the block is skipped and the answer is still
  // done.
  if (auto body = auth::DecodeJSONBody(r)) {
    auto ids = handler::BodyIdList(*body, "ids");
    if (!ids) return Fail(ids.error());
    // The outer result carries a refusal, the inner optional an absent list. An empty list is
    // skipped too, as it would build IN (), which is not standard SQL.
    if (*ids && !(*ids)->empty()) {
      db::Args args = handler::IdArgs(**ids);
      std::string where = "\"id\" IN (";
      // Adds one placeholder for each id, so three ids give "id" IN (?, ?, ?); the values travel
      // in args and never in the text.
      for (size_t i = 0; i < args.size(); ++i) where += i == 0 ? "?" : ", ?";
      where += ")";
      auto n = db::DeleteWhere(*d.db, model::ScheduledTaskLogModel(), where, args);
      if (!n) return Fail(n.error());
    }
  }
  return handler::Done();
}

// Describes the batch-delete body for the API document; the handler itself reads the list through
// BodyIdList.
struct LogIds {
  std::optional<std::vector<int64_t>> ids;
};
BOOST_DESCRIBE_STRUCT(LogIds, (), (ids))

}  // namespace

// Reading needs only a sign-in, while each route that changes something asks for an administrator.
// The handlers are given their context with each call, so the one passed here is not used.
void Register(contract::Group g, const ModuleContext&) {
  g.Get("/", Access::kSignedIn, List)
      .Does("List", "A page of the scheduled-job records")
      .Paged().Answers<record::Page<ScheduledTask>>();
  g.Post("/", Access::kAdmin, Create)
      .Does("Create", "Creates a scheduled-job record")
      .Takes<ScheduledTask>(TaskBinder().Keys()).Requires({"name", "code"}).Answers<ScheduledTask>()
      .Fails(409, response::kTakenWhen);
  g.Get("/logs/all", Access::kSignedIn, Logs)
      .Does("Logs", "A page of every job's log entries")
      .Paged().Answers<record::Page<ScheduledTaskLog>>();
  g.Delete("/logs/{log_id}", Access::kAdmin, DeleteLog)
      .Does("DeleteLog", "Deletes one log entry")
      .Answers<record::Message>();
  g.Post("/logs/clear", Access::kAdmin, ClearLogs)
      .Does("ClearLogs", "Deletes every log entry")
      .TakesNothing().Answers<record::Message>();
  g.Post("/logs/batch-delete", Access::kAdmin, BatchDeleteLogs)
      .Does("BatchDeleteLogs", "Deletes the named log entries")
      .Takes<LogIds>().TakesEmptyBody().Answers<record::Message>();
  g.Get("/{task_id}", Access::kSignedIn, Get)
      .Does("Get", "One scheduled-job record")
      .Answers<ScheduledTask>();
  g.Put("/{task_id}", Access::kAdmin, Replace)
      .Does("Replace", "Replaces a scheduled-job record")
      .Takes<ScheduledTask>(TaskBinder().Keys()).Answers<ScheduledTask>()
      .Fails(409, response::kTakenWhen);
  g.Delete("/{task_id}", Access::kAdmin, Delete)
      .Does("Delete", "Deletes a scheduled-job record")
      .Answers<record::Message>();
  g.Post("/{task_id}/enable", Access::kAdmin, Enable)
      .Does("Enable", "Switches a scheduled-job record on")
      .TakesNothing().Answers<ScheduledTask>();
  g.Post("/{task_id}/disable", Access::kAdmin, Disable)
      .Does("Disable", "Switches a scheduled-job record off")
      .TakesNothing().Answers<ScheduledTask>();
  g.Post("/{task_id}/trigger", Access::kAdmin, Trigger)
      .Does("Trigger", "Writes a log entry as if the job had run (nothing runs)")
      .TakesNothing().Answers<record::Message>();
  g.Get("/{task_id}/logs", Access::kSignedIn, Logs)
      .Does("JobLogs", "A page of one job's log entries")
      .Paged().Answers<record::Page<ScheduledTaskLog>>();
}

}  // namespace orv::base::scheduled_task
