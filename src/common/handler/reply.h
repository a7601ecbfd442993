#pragma once
// Answers shared by the back-office modules.
#include <string_view>

#include "common/auth/request.h"
#include "common/response/envelope.h"
#include "common/response/response.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"

namespace orv::handler {

inline constexpr std::string_view kDone = "操作成功";

// {"success": true, "message": "操作成功"}
inline Json Done() { return response::ApiResponse(true, kDone); }

// One page of the table's rows in ascending id, each answered through to_json.
template <class T, class F>
Result<Json> Page(const http::Request& r, db::Executor& ex, const db::Model<T>& model, F to_json) {
  auto query = db::Query(ex, model);
  auth::Page p = auth::Pagination(r, query);
  auto rows = query.Order("\"id\"").Limit(p.page_size).Offset(p.offset).All();
  if (!rows) return Fail(rows.error());
  Json items = Json::array();
  for (const auto& row : *rows) items.push_back(to_json(row));
  return response::PageResponse(std::move(items), p.total, p.page, p.page_size);
}

}  // namespace orv::handler
