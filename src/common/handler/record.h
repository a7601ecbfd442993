#pragma once
// One stored record as the back-office routes handle it: loaded by id (given, or the route
// parameter), answered, or deleted by the id in the route. Like the mapper's operations these
// take the caller's location (defaulted) for the statement log.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/auth/request.h"
#include "common/response/response.h"
#include "common/handler/reply.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::handler {

// The row of the id; none is 404 with the not_found message.
template <class T>
Result<T> LoadById(db::Executor& ex, const db::Model<T>& m, int64_t id, std::string_view not_found,
                   db::Loc loc = db::Loc::current()) {
  auto row = db::Query(ex, m).Where("\"id\" = ?", {db::V(id)}).Take(loc);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(response::NotFound(std::string(not_found)));
  return std::move(**row);
}

// The row named by the route parameter; a malformed id fails as auth::PathID does.
template <class T>
Result<T> LoadByPathId(db::Executor& ex, const db::Model<T>& m, const http::Request& r, std::string_view param,
                       std::string_view not_found, db::Loc loc = db::Loc::current()) {
  auto id = auth::PathID(r, param);
  if (!id) return Fail(id.error());
  return LoadById(ex, m, static_cast<int64_t>(*id), not_found, loc);
}

// A read-change-write of the row of the id in one immediate transaction (db::Modify): none, or
// one deleted meanwhile, is 404 with the not_found message; change sees and alters the row as
// stored, and its own errors are answered unchanged.
template <class T>
Result<T> ModifyById(db::Database& db, const db::Model<T>& m, int64_t id, std::string_view not_found,
                     const std::function<Result<>(T&)>& change, db::Loc loc = db::Loc::current()) {
  auto rec = db::Modify<T>(db, m, "\"id\" = ?", {db::V(id)}, change, {}, loc);
  if (!rec && db::IsRowMissing(rec.error()))
    return Fail(response::NotFound(std::string(not_found)));
  return rec;
}

// The route's id and the body (one JSON object) of a request that changes the record it names.
struct PathIdBody {
  int64_t id = 0;
  Json body;
};

// A malformed id fails as auth::PathID does, before the body is read.
inline Result<PathIdBody> ReadPathIdAndBody(const http::Request& r, std::string_view param) {
  auto id = auth::PathID(r, param);
  if (!id) return Fail(id.error());
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  return PathIdBody{static_cast<int64_t>(*id), std::move(*body)};
}

// The loaded record through to_json, or the error loading it met.
template <class T, class F>
Result<Json> Loaded(const Result<T>& loaded, F to_json) {
  if (!loaded) return Fail(loaded.error());
  return to_json(*loaded);
}

// Deletes the row named by the route parameter and answers "操作成功"; an id that names no row
// is no error.
template <class T>
Result<Json> DeleteByPathId(db::Executor& ex, const db::Model<T>& m, const http::Request& r, std::string_view param,
                            db::Loc loc = db::Loc::current()) {
  auto id = auth::PathID(r, param);
  if (!id) return Fail(id.error());
  auto n = db::DeleteWhere(ex, m, "\"id\" = ?", {db::V(static_cast<int64_t>(*id))}, {}, loc);
  if (!n) return Fail(n.error());
  return Done();
}

// An optional id as a column value: NULL when absent.
inline db::Value OrNull(const std::optional<int64_t>& id) { return id ? db::V(*id) : db::Value(db::Null{}); }

// Bind arguments of a list of ids, in order.
inline db::Args IdArgs(const std::vector<int64_t>& ids) {
  db::Args args;
  for (int64_t id : ids) args.push_back(db::V(id));
  return args;
}

}  // namespace orv::handler
