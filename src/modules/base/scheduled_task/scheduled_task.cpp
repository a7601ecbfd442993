#include "modules/base/scheduled_task/scheduled_task.h"

#include "common/auth/request.h"
#include "common/response/response.h"
#include "modules/base/backoffice/body.h"
#include "modules/base/backoffice/guard.h"
#include "modules/base/backoffice/record.h"
#include "modules/base/backoffice/reply.h"
#include "modules/base/model/json_text.h"

namespace orv::base::scheduled_task {

using backoffice::DepsPtr;
using model::ScheduledTask;
using model::ScheduledTaskLog;

namespace {

constexpr std::string_view kNotFound = "任务不存在";
constexpr std::string_view kManualTriggerNote = "手动触发：仅记录本次触发，未执行任务处理程序";

// Members a client may set; id and the two stamps are the store's.
const backoffice::Binder<ScheduledTask>& TaskBinder() {
  using T = ScheduledTask;
  static const auto b = backoffice::Binder<T>::Of(&T::name, &T::code, &T::description, &T::task_type,
                                                  &T::cron_expression, &T::handler, &T::args, &T::kwargs,
                                                  &T::is_enabled, &T::status, &T::last_run_at, &T::next_run_at);
  return b;
}

Result<ScheduledTask> Load(db::Executor& ex, int64_t id) {
  return backoffice::LoadById(ex, model::ScheduledTaskModel(), id, kNotFound);
}

Result<ScheduledTask> LoadByPath(db::Executor& ex, const http::Request& r) {
  return backoffice::LoadByPathId(ex, model::ScheduledTaskModel(), r, "task_id", kNotFound);
}

Json TaskJson(const ScheduledTask& t) { return model::ToJson(t); }
Json LogJson(const ScheduledTaskLog& l) { return model::ToJson(l); }

void List(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::WritePage(w, r, *d->db, model::ScheduledTaskModel(), TaskJson);
}

void Create(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return response::WriteError(w, body.error());
  ScheduledTask t;
  if (auto ok = TaskBinder().Apply(*body, t); !ok) return response::WriteError(w, ok.error());
  if (auto inserted = db::Insert(*d->db, model::ScheduledTaskModel(), t); !inserted)
    return response::WriteError(w, inserted.error());
  response::WriteJSON(w, 200, TaskJson(t));
}

void Get(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::WriteLoaded(w, LoadByPath(*d->db, r), TaskJson);
}

void Replace(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto in = backoffice::ReadPathIdAndBody(r, "task_id");
  if (!in) return response::WriteError(w, in.error());
  // The body replaces the whole record; an id that names no job creates it under that id.
  ScheduledTask t;
  if (auto ok = TaskBinder().Apply(in->body, t); !ok) return response::WriteError(w, ok.error());
  t.id = in->id;
  if (auto saved = db::Save(*d->db, model::ScheduledTaskModel(), t); !saved)
    return response::WriteError(w, saved.error());
  backoffice::WriteLoaded(w, Load(*d->db, t.id), TaskJson);
}

void Delete(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::DeleteByPathId(w, *d->db, model::ScheduledTaskModel(), r, "task_id");
}

void SetEnabled(const DepsPtr& d, http::ResponseWriter& w, http::Request& r, bool enabled) {
  auto t = LoadByPath(*d->db, r);
  if (!t) return response::WriteError(w, t.error());
  auto n = db::UpdateById(*d->db, model::ScheduledTaskModel(), t->id, {{"is_enabled", db::V(enabled)}});
  if (!n) return response::WriteError(w, n.error());
  backoffice::WriteLoaded(w, Load(*d->db, t->id), TaskJson);
}

void Enable(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) { SetEnabled(d, w, r, true); }
void Disable(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) { SetEnabled(d, w, r, false); }

void Trigger(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto t = LoadByPath(*d->db, r);
  if (!t) return response::WriteError(w, t.error());
  const Time started = Time::Now();
  const Time finished = Time::Now();
  ScheduledTaskLog entry;
  entry.task_id = t->id;
  entry.task_name = t->name;
  entry.status = "success";
  entry.message = std::string(kManualTriggerNote);
  entry.started_at = started;
  entry.finished_at = finished;
  entry.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(finished.instant - started.instant).count();
  t->last_run_at = finished;
  db::Value last_run = model::ScheduledTaskModel().ColumnValue(*t, "last_run_at");
  auto done = d->db->Transaction([&](db::Tx& tx) -> Result<> {
    if (auto inserted = db::Insert(tx, model::ScheduledTaskLogModel(), entry); !inserted) return inserted;
    auto n = db::UpdateById(tx, model::ScheduledTaskModel(), t->id, {{"last_run_at", last_run}});
    if (!n) return Fail(n.error());
    return Ok();
  });
  if (!done) return response::WriteError(w, done.error());
  backoffice::WriteDone(w);
}

void Logs(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::WritePage(w, r, *d->db, model::ScheduledTaskLogModel(), LogJson);
}

void DeleteLog(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::DeleteByPathId(w, *d->db, model::ScheduledTaskLogModel(), r, "log_id");
}

void ClearLogs(const DepsPtr& d, http::ResponseWriter& w, http::Request&) {
  auto n = d->db->Exec("DELETE FROM \"scheduled_task_logs\"");
  if (!n) return response::WriteError(w, n.error());
  backoffice::WriteDone(w);
}

// Deletes the logs named by {"ids": [...]}; a body without that list deletes nothing.
void BatchDeleteLogs(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  if (auto body = auth::DecodeJSONBody(r)) {
    auto ids = backoffice::BodyIdList(*body, "ids");
    if (!ids) return response::WriteError(w, ids.error());
    if (*ids && !(*ids)->empty()) {
      db::Args args = backoffice::IdArgs(**ids);
      std::string where = "\"id\" IN (";
      for (size_t i = 0; i < args.size(); ++i) where += i == 0 ? "?" : ", ?";
      where += ")";
      auto n = db::DeleteWhere(*d->db, model::ScheduledTaskLogModel(), where, args);
      if (!n) return response::WriteError(w, n.error());
    }
  }
  backoffice::WriteDone(w);
}

}  // namespace

void Register(http::Router::Group g, const db::DB& db, const config::Settings& settings) {
  auto d = backoffice::MakeDeps(db, settings);
  auto read = [d](backoffice::DepsHandler fn) { return backoffice::ForSignedIn(d, fn); };
  auto admin = [d](backoffice::DepsHandler fn) { return backoffice::ForAdmin(d, fn); };
  g.Get("/", read(List));
  g.Post("/", admin(Create));
  g.Get("/logs/all", read(Logs));
  g.Delete("/logs/{log_id}", admin(DeleteLog));
  g.Post("/logs/clear", admin(ClearLogs));
  g.Post("/logs/batch-delete", admin(BatchDeleteLogs));
  g.Get("/{task_id}", read(Get));
  g.Put("/{task_id}", admin(Replace));
  g.Delete("/{task_id}", admin(Delete));
  g.Post("/{task_id}/enable", admin(Enable));
  g.Post("/{task_id}/disable", admin(Disable));
  g.Post("/{task_id}/trigger", admin(Trigger));
  g.Get("/{task_id}/logs", read(Logs));
}

}  // namespace orv::base::scheduled_task
