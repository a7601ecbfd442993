// The stored messages of one session: a page of them (which marks the session read), deleting
// one, clearing all, and how full the model's context is.
#include "modules/agent/session/session.h"

#include <algorithm>

#include "common/record/json_text.h"
#include "modules/agent/modelsource/modelsource.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/session/content.h"
#include "modules/agent/session/list_preview.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/model/activity_order.h"
#include "modules/agent/model/counters.h"
#include "modules/agent/session/messages_store.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::session {

namespace {

// orv::agent::contract (the runtimes') is visible here too.
using orv::contract::Access;
using orv::contract::ModuleContext;
using identity::User;

// Both 409 texts tell the user to stop the running task first. They are kept apart because each
// names the action that was refused.
constexpr const char* kClearWhileGenerating = "消息生成中，请先停止当前任务再清空会话";
constexpr const char* kDeleteWhileGenerating = "消息生成中，请先停止当前任务再删除消息";
constexpr const char* kNoMessage = "消息不存在";

// Asks the runtime that the session names. A status without "generating", or with a value there
// that is no boolean, counts as idle, so the type is tested before the value is read.
bool IsGenerating(const Module& m, const model::Session& s) {
  Json status = m.ctx.Service<kit::RuntimeRegistry>().Get(s.runtime)->GenerationStatus(s.session_id);
  auto generating = status.find("generating");
  return generating != status.end() && generating->is_boolean() && generating->get<bool>();
}

// The slot the delete or clear holds while it writes; nothing (answered 409) while a run has it
// or the runtime still generates.
std::optional<kit::SessionRunSlots::Hold> TakeSlotWhenIdle(const Module& m, const model::Session& s) {
  // The slot is taken before the runtime is asked. In the other order, a run that needs the slot
  // could begin between the idle answer and the caller's write. When the runtime still generates,
  // the local hold ends with this return and the caller gets nothing.
  auto slot = m.ctx.Service<kit::SessionRunSlots>().TryExclusive(s.session_id);
  if (!slot || IsGenerating(m, s)) return std::nullopt;
  return slot;
}

// Answers a window counted from the newest message, with the messages inside it oldest first. The
// session is looked up by its owner first, and its row supplies both the unread counter and the id
// that the queries use.
Result<Json> Page(const Module& m, http::Request& r, const User& u) {
  auto s = OwnedSession(m, r, u);
  if (!s) return Fail(s.error());
  auto& db = *m.ctx.db;
  // A session already read costs no write. The result of the update is dropped on purpose: the
  // page is still answered when the counter could not be reset.
  if (s->unread_count > 0) {
    // Only the counter: reading is no change of the session.
    (void)db.Exec("UPDATE agent_sessions SET unread_count = 0 WHERE id = ?", {db::V(s->id)});
  }
  // Values out of range are pulled in, not refused: a limit of 0 becomes 1, 1000 becomes 200, and
  // an offset of -5 becomes 0.
  int64_t limit = std::clamp<int64_t>(QueryInt(r, "limit", 50), 1, 200);
  int64_t offset = std::max<int64_t>(QueryInt(r, "offset", 0), 0);
  auto total = model::SessionMessageCount(db, s->session_id);
  if (!total) return Fail(total.error());
  auto page = db::Query(db, model::MessageModel())
                  .Where("session_id = ?", {db::V(s->session_id)})
                  .Order(NewestFirstOrder()).Limit(limit).Offset(offset).All();
  if (!page) return Fail(page.error());
  Json messages = Json::array();
  // The query runs newest first so that the offset counts back from the newest message. Walking
  // the rows backwards puts the page itself in reading order.
  for (auto it = page->rbegin(); it != page->rend(); ++it) messages.push_back(model::MessageResponse(*it));
  // has_more compares the rows passed so far with the total. With 120 messages and a limit of 50,
  // offset 50 gives 50 + 50 = 100 < 120, so there is more; offset 100 returns 20 rows, 120 < 120
  // is false, and the listing ends.
  return Json{{"session_id", s->session_id},
              {"messages", std::move(messages)},
              {"total", *total},
              {"has_more", offset + static_cast<int64_t>(page->size()) < *total},
              {"limit", limit},
              {"offset", offset}};
}

// Removes one message and brings the session row in line with what is left: its count, its last
// activity and its context measurement. All of it happens in one transaction, while the run slot
// is held.
Result<Json> DeleteOne(const Module& m, http::Request& r, const User& u) {
  auto s = OwnedSession(m, r, u);
  if (!s) return Fail(s.error());
  std::string message_id = str::Trim(r.Param("message_id"));
  if (message_id.empty()) return Fail(response::BadRequest("消息 ID 不能为空"));
  // The hold must stay in a named local: it lasts until the function returns and so covers the
  // whole transaction below.
  auto slot = TakeSlotWhenIdle(m, *s);
  if (!slot) return Fail(response::HTTPError(409, kDeleteWhileGenerating));

  // These three are filled inside the transaction and answered after it. Their starting values are
  // the answer for a session whose only message was deleted: 0 left, an empty preview and the
  // creation time as last activity.
  int64_t left = 0;
  std::string last_message;
  Time last_activity = s->created_at;
  auto done = m.ctx.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    // The lookup asks for the session id as well, so the id of a message in another session ends
    // in the 404. The delete can then go by the row id alone.
    auto found = db::Query(tx, model::MessageModel())
                     .Where("session_id = ? AND message_id = ?", {db::V(s->session_id), db::V(message_id)})
                     .Take();
    // Two layers are tested here: the outer one is a failed query, the inner one a query that
    // found no row.
    if (!found) return Fail(found.error());
    if (!*found) return Fail(response::NotFound(kNoMessage));
    if (auto gone = db::DeleteWhere(tx, model::MessageModel(), "id = ?", {db::V((*found)->id)}); !gone)
      return Fail(gone.error());
    // Counted again after the delete, inside the transaction, because the count in `s` was read
    // before the slot was taken and may be old.
    auto count = model::SessionMessageCount(tx, s->session_id);
    if (!count) return Fail(count.error());
    left = *count;
    auto newest = db::Query(tx, model::MessageModel()).Where("session_id = ?", {db::V(s->session_id)}).Order(NewestFirstOrder()).Take();
    if (!newest) return Fail(newest.error());
    // The newest remaining message supplies the preview and the activity time, whichever message
    // was deleted.
    if (*newest) {
      last_message = MessagePreview(**newest);
      last_activity = (*newest)->created_at;
    }
    auto updated = model::KeepingActivityPlace(tx, s->id, [&]() -> Result<> {
      auto n = db::UpdateById(tx, model::SessionModel(), s->id,
                              {{"message_count", db::V(left)}, {"last_activity", db::V(last_activity.DBText())}});
      if (!n) return Fail(n.error());
      return Ok();
    });
    if (!updated) return updated;
    // With the measurement gone, ContextUsage falls back to its estimate from the stored bytes
    // until a new measurement is stored.
    auto state = db::UpdateJSONColumn(tx, model::SessionModel().Table(), "runtime_state", s->id, [](Json& state) {
      ForgetContextMeasurement(state);
      return Ok();
    });
    if (!state) return Fail(state.error());
    return Ok();
  });
  if (!done) return Fail(done.error());
  return Json{{"success", true},
              {"message_id", message_id},
              {"message_count", left},
              {"last_message", last_message},
              {"last_activity", record::TimeJson(last_activity)}};
}

// Takes the slot as DeleteOne does and leaves the writing to ClearSessionMessages. The fixed
// values in the answer must match what that function stores: a count of 0 and the creation time as
// last activity.
Result<Json> Clear(const Module& m, http::Request& r, const User& u) {
  auto s = OwnedSession(m, r, u);
  if (!s) return Fail(s.error());
  auto slot = TakeSlotWhenIdle(m, *s);
  if (!slot) return Fail(response::HTTPError(409, kClearWhileGenerating));
  auto deleted = ClearSessionMessages(*m.ctx.db, *s);
  if (!deleted) return Fail(deleted.error());
  return Json{{"success", true},
              {"deleted_count", *deleted},
              {"message_count", 0},
              {"last_message", ""},
              {"last_activity", record::TimeJson(s->created_at)}};
}

// The model of the last run, else the configured one.
std::string ModelText(const Json& runtime_state, const Json& config) {
  // A value that is no string is passed over like a missing one, but an empty string is taken as
  // it stands.
  if (auto v = runtime_state.find("model"); v != runtime_state.end() && v->is_string()) return v->get<std::string>();
  if (auto v = config.find("model_name"); v != config.end() && v->is_string()) return v->get<std::string>();
  return "unknown";
}

// Reads integers and fractions alike and cuts the fraction off, so 1234.9 gives 1234. A missing
// key or another type gives 0, which ContextUsage takes as "not measured".
int64_t WholeNumber(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto v = object.find(key);
  return v != object.end() && v->is_number() ? static_cast<int64_t>(v->get<double>()) : 0;
}

Result<Json> ContextUsage(const Module& m, http::Request& r, const User& u) {
  auto s = OwnedSession(m, r, u);
  if (!s) return Fail(s.error());
  auto& db = *m.ctx.db;
  auto count = model::SessionMessageCount(db, s->session_id);
  if (!count) return Fail(count.error());
  Json state = s->RuntimeState();
  Json config = s->Config();
  auto context_it = state.find("context");
  Json context = context_it != state.end() && context_it->is_object() ? *context_it : Json::object();
  std::string model = ModelText(state, config);

  int64_t estimate = WholeNumber(context, "estimated_tokens");
  // A measured value above 0 wins; otherwise the size of the stored messages stands in for it.
  if (estimate <= 0) estimate = EstimateSessionTokens(db, s->session_id);
  int64_t threshold = ThresholdForModel(modelsource::ModelCatalogRef(db, config).provider, model);
  // The threshold stored with the measurement replaces the catalogue's, but only when it is
  // positive.
  if (int64_t measured = WholeNumber(context, "compact_threshold_tokens"); measured > 0) threshold = measured;
  // Both sides become doubles because whole-number division would give 0 below the threshold.
  // 45,000 of 60,000 gives 75, and will_compact stays false; 57,000 gives 95 and turns it true. A
  // threshold of 0 or less gives 0 instead of a division by zero.
  double percentage = threshold > 0 ? static_cast<double>(estimate) / static_cast<double>(threshold) * 100 : 0;
  // Nothing is capped: 66,000 of 60,000 answers 110 percent and -6,000 remaining tokens.
  return Json{{"enabled", true},
              {"estimated_tokens", estimate},
              {"compact_threshold_tokens", threshold},
              {"percentage", percentage},
              {"remaining_tokens", threshold - estimate},
              {"will_compact", percentage >= 90},
              {"is_compacting", false},
              {"message_count", *count},
              {"model", model},
              {"token_counter_backend", "content_bytes_div4"}};
}

}  // namespace

// Each handler captures its own copy of the Module, since the one Register passes is a local that
// is gone when requests come.
void MountMessages(orv::contract::Group& g, const Module& m) {
  g.Get("/sessions/{session_id}/messages", Access::kSignedIn,
        [m](const ModuleContext&, http::Request& r, const User& u) { return Page(m, r, u); })
      .Does("Messages", "A page of a session's stored messages, the newest page first")
      .Answers<MessagePage>()
      .Query({"limit", "integer", false, "messages per page, 1 to 200 (default 50), the newest page first"})
      .Query({"offset", "integer", false, "messages to skip from the newest (default 0)"});
  g.Post("/sessions/{session_id}/clear", Access::kSignedIn,
         [m](const ModuleContext&, http::Request& r, const User& u) { return Clear(m, r, u); })
      .Does("Clear", "Deletes every message of a session")
      .Fails(409, "A run of the session is going on")
      .TakesNothing()
      .Answers<ClearAnswer>();
  g.Delete("/sessions/{session_id}/messages/{message_id}", Access::kSignedIn,
           [m](const ModuleContext&, http::Request& r, const User& u) { return DeleteOne(m, r, u); })
      .Does("DeleteMessage", "Deletes one message of a session")
      .Fails(409, "A run of the session is going on")
      .Answers<MessageDeleted>();
  g.Get("/sessions/{session_id}/context-usage", Access::kSignedIn,
        [m](const ModuleContext&, http::Request& r, const User& u) { return ContextUsage(m, r, u); })
      .Does("ContextUsage", "How full the model's context is, and when it is compacted")
      .Answers<ContextUsageAnswer>();
}

}  // namespace orv::agent::session
