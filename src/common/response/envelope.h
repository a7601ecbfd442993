#pragma once
// JSON envelopes of the administration API.
#include <cstdint>
#include <string_view>

#include "platform/json/json.h"

namespace orv::response {

// {"success", "message"}; "data" only when given.
inline Json ApiResponse(bool success, std::string_view message) {
  Json j = Json::object();
  j["success"] = success;
  j["message"] = std::string(message);
  return j;
}
inline Json ApiResponse(bool success, std::string_view message, Json data) {
  Json j = ApiResponse(success, message);
  j["data"] = std::move(data);
  return j;
}

// {"items", "total", "page", "page_size", "pages"}; pages is the ceiling of total / page_size
// (0 without rows). items should be an array; a null stays null.
inline Json PageResponse(Json items, int64_t total, int64_t page, int64_t page_size) {
  Json j = Json::object();
  j["items"] = std::move(items);
  j["total"] = total;
  j["page"] = page;
  j["page_size"] = page_size;
  j["pages"] = (total <= 0 || page_size <= 0) ? 0 : (total + page_size - 1) / page_size;
  return j;
}

}  // namespace orv::response
