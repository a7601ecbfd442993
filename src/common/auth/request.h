#pragma once
// Request helpers shared by the administration modules: paging, query and path parameters,
// JSON bodies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json_fwd.h"

namespace orv::json {
struct StrictFault;
}  // namespace orv::json

namespace orv::auth {

inline constexpr std::string_view kBadBody = "请求参数错误";
inline constexpr std::string_view kBadPathParam = "路径参数错误";

struct Page {
  int64_t total = 0;
  int page = 1;        // 1-based
  int page_size = 20;  // 1..1000
  int64_t offset = 0;  // (page - 1) * page_size
};

// "page" (default 1, below 1 gives 1) and "page_size" (default 20, below 1 gives 20, above 1000
// gives 1000) of the query; total left 0.
Page PageParams(const http::Request& r);
// PageParams with total = count of the query's rows (0 when counting fails).
template <class T>
Page Pagination(const http::Request& r, const db::QueryBuilder<T>& query) {
  Page p = PageParams(r);
  auto n = query.Count();
  p.total = n ? *n : 0;
  return p;
}
// Ceiling of total / page_size; 0 when total is 0.
int64_t Pages(int64_t total, int page_size);

// An integer query parameter (trimmed, optional sign); absent, empty or not an integer: def.
int64_t IntQuery(const http::Request& r, std::string_view key, int64_t def);
// A route parameter as a base-10 unsigned 64-bit number, else 400 "路径参数错误".
Result<uint64_t> PathID(const http::Request& r, std::string_view name);

// Whether a route takes a request without a body, as an empty object.
enum class AbsentBody { kRefused, kEmptyObject };

// The body read as JSON: the object the route's check of its declared body read strictly,
// taken from the request, else the body read now as json::Parse reads it (the free-form bodies
// of outside senders, whose stray bytes read as U+FFFD).
Result<Json> ParseBody(const http::Request& r);

// The 400 answer's text for a client's body that json::ParseStrict refused: the refusal, and
// what is wrong and where when that is more than the syntax (bytes that are no UTF-8, ...).
std::string UnreadableBodyMessage(const json::StrictFault& fault, std::string_view refusal = kBadBody);
// What is wrong and where, the refusal left out; empty for bad syntax.
std::string UnreadableBodyReason(const json::StrictFault& fault);

// The body as one JSON object (keys sorted), read strictly (json::ParseStrict) unless the
// route's check read it already; anything else (an empty body included, unless the route takes
// it as {}) is 400 "请求参数错误": bytes after the object, a NUL, nesting deeper than the reader
// goes, and, named, bytes that are no UTF-8, an unpaired surrogate escape, an integer beyond 64
// bits. The one way a handler reads a JSON body of members it picks itself.
Result<Json> DecodeJSONBody(const http::Request& r, AbsentBody absent = AbsentBody::kRefused);

// Typed members of a decoded body, read as a record would be: an absent member or null gives
// the empty value (nullopt), a member of another JSON type is 400 "请求参数错误".
Result<std::string> BodyString(const Json& body, std::string_view key);
Result<std::optional<std::string>> BodyOptString(const Json& body, std::string_view key);
Result<std::optional<int64_t>> BodyInt(const Json& body, std::string_view key);
Result<std::optional<bool>> BodyBool(const Json& body, std::string_view key);

}  // namespace orv::auth
