#pragma once
// Answers shared by the back-office modules.
#include <string_view>

#include "common/auth/request.h"
#include "common/response/envelope.h"
#include "common/response/response.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"

namespace orv::backoffice {

inline constexpr std::string_view kDone = "操作成功";

// {"success": true, "message": "操作成功"}
inline void WriteDone(http::ResponseWriter& w) { response::WriteJSON(w, 200, response::ApiResponse(true, kDone)); }

// One page of the table's rows in ascending id, each answered through to_json.
template <class T, class F>
void WritePage(http::ResponseWriter& w, const http::Request& r, db::Executor& ex, const db::Model<T>& model,
               F to_json) {
  auto query = db::Query(ex, model);
  auth::Page p = auth::Pagination(r, query);
  auto rows = query.Order("\"id\"").Limit(p.page_size).Offset(p.offset).All();
  if (!rows) return response::WriteError(w, rows.error());
  Json items = Json::array();
  for (const auto& row : *rows) items.push_back(to_json(row));
  response::WriteJSON(w, 200, response::PageResponse(std::move(items), p.total, p.page, p.page_size));
}

}  // namespace orv::backoffice
