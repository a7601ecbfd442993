/*
 * Merges partial objects into a session's stored state, and leaves or takes its interruption
 * marker. Both changes resolve the session id to a row id, then edit the state inside the callback
 * given to model::UpdateSessionRuntimeState. MarkInterrupted builds a patch and goes through
 * SaveRuntimeState; ConsumeInterrupted edits the state directly, because a merge has no way to
 * remove a key.
 */
#include "modules/agent/runtime/zede/state.h"

#include <optional>

#include "common/record/json_text.h"
#include "modules/agent/model/session.h"
#include "platform/core/strings.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::zede {
namespace {

// The row id of a session; it never changes, so reading it outside the transaction is safe.
Result<int64_t> SessionRowId(db::Database& db, const std::string& session_id) {
  // A failed query passes its own error on, while an empty result becomes the not-found error, so
  // callers can tell the two apart.
  auto row = db::Query(db, model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).Take();
  if (!row) return std::unexpected(row.error());
  if (!*row) return Fail(db::NotFoundError());
  return (*row)->id;
}

}  // namespace

Json DecodeObject(std::string_view text) { return record::JsonTextObject(text); }

void MergeObject(Json& target, const Json& patch) {
  if (!patch.is_object()) return;
  if (!target.is_object()) target = Json::object();
  for (const auto& [key, value] : patch.items()) {
    auto it = target.find(key);
    if (value.is_object() && it != target.end() && it->is_object()) {
      // With {"a": {"x": 1, "y": 2}} stored, the patch {"a": {"y": 3}} gives {"a": {"x": 1, "y":
      // 3}}, while {"a": null} stores null and does not remove the key.
      MergeObject(*it, value);
    } else {
      target[key] = value;
    }
  }
}

Result<> SaveRuntimeState(db::Database& db, const std::string& session_id, const Json& patch) {
  auto id = SessionRowId(db, session_id);
  if (!id) return std::unexpected(id.error());
  auto written = model::UpdateSessionRuntimeState(db, *id, [&](Json& state) -> Result<> {
    MergeObject(state, patch);
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<> MarkInterrupted(db::Database& db, const std::string& session_id, std::string_view reason) {
  Json marker = Json::object();
  marker["reason"] = str::Trim(reason);
  marker["created_at"] = json::FromTime(Time::Now());
  Json patch = Json::object();
  patch[std::string(kStateInterruption)] = std::move(marker);
  return SaveRuntimeState(db, session_id, patch);
}

Interruption ConsumeInterrupted(db::Database& db, const std::string& session_id) {
  auto id = SessionRowId(db, session_id);
  if (!id) return {};
  std::optional<Interruption> taken;
  auto written = model::UpdateSessionRuntimeState(db, *id, [&](Json& state) -> Result<> {
    auto it = state.find(std::string(kStateInterruption));
    // Without a marker nothing is written: failing here rolls the transaction back.
    if (it == state.end()) return Fail("no interruption marker", ErrorCode::kNotFound);
    Interruption found{.found = true};
    if (it->is_object()) {
      auto reason = it->find("reason");
      if (reason != it->end() && reason->is_string()) found.reason = str::Trim(reason->get<std::string>());
    }
    state.erase(it);
    taken = std::move(found);
    return {};
  });
  // The callback may have filled taken before the write itself fails, so both are checked and a
  // marker is reported only once its removal succeeded.
  if (!written || !taken) return {};
  return *taken;
}

}  // namespace orv::agent::zede
