/*
 * Turns the raw parts of a request into typed values for handlers. Query parameters fall back to a
 * default when unreadable, while path parameters and body members are refused with a 400. A JSON
 * body is read once where possible: a value already parsed onto the request is taken from it, and
 * only otherwise is the body text parsed. The typed member readers then work on the decoded
 * object.
 */
#include "common/auth/request.h"

#include <charconv>
#include <utility>

#include "common/response/response.h"
#include "platform/json/json.h"
#include "platform/core/strings.h"

namespace orv::auth {
namespace {

std::optional<int64_t> ParseSigned(std::string_view s) {
  // std::from_chars takes a leading '-' but no '+', so one plus is dropped here: "+5" gives 5,
  // while "+-5" and "++5" are refused.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops quietly at the first character it cannot use, so the end check is what
  // refuses "12a".
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Error BadBody() { return response::BadRequest(std::string(kBadBody)); }

}  // namespace

Page PageParams(const http::Request& r) {
  Page p;
  int64_t page = IntQuery(r, "page", 1);
  int64_t size = IntQuery(r, "page_size", 20);
  if (page < 1) page = 1;
  if (size < 1) size = 20;
  // With page=3 and page_size=5000 the size becomes 1000 and the offset 2000.
  if (size > 1000) size = 1000;
  // A page beyond what an int holds is of no use; keep the offset computable.
  if (page > 1'000'000'000) page = 1'000'000'000;
  p.page = static_cast<int>(page);
  p.page_size = static_cast<int>(size);
  // The widening must come before the multiplication: the largest page and size give nearly 10^12,
  // more than a 32-bit int holds.
  p.offset = static_cast<int64_t>(p.page - 1) * p.page_size;
  return p;
}

int64_t Pages(int64_t total, int page_size) {
  if (total <= 0 || page_size <= 0) return 0;
  // Adding page_size - 1 rounds up: 41 rows at 20 a page give 60 / 20 = 3.
  return (total + page_size - 1) / page_size;
}

int64_t IntQuery(const http::Request& r, std::string_view key, int64_t def) {
  std::string v = str::Trim(r.Query(key));
  if (v.empty()) return def;
  auto n = ParseSigned(v);
  return n ? *n : def;
}

Result<uint64_t> PathID(const http::Request& r, std::string_view name) {
  std::string v = r.Param(std::string(name));
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // For an unsigned target from_chars accepts no sign, so "-1" and "+1" fail here too, as does a
  // number beyond 64 bits.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size())
    return Fail(response::BadRequest(std::string(kBadPathParam)));
  return out;
}

Result<Json> ParseBody(const http::Request& r) {
  // Taking the value also clears the pointer, so a second call parses the body text again instead
  // of finding a moved-from value.
  if (auto checked = std::exchange(r.decoded_body, nullptr)) return std::move(*checked);
  return json::Parse(r.body);
}

std::string UnreadableBodyReason(const json::StrictFault& fault) {
  const std::string where = fault.member.empty() ? "请求体" : "字段 \"" + fault.member + "\" ";
  switch (fault.kind) {
    case json::StrictFault::kNotUTF8: return where + "含有不是 UTF-8 的字节";
    case json::StrictFault::kLoneSurrogate: return where + "含有不成对的代理项转义（\\ud800 至 \\udfff 须成对出现）";
    case json::StrictFault::kNumberOutOfRange: return where + "的数值超出范围（整数最多 64 位）";
    case json::StrictFault::kSyntax: break;
  }
  return "";
}

std::string UnreadableBodyMessage(const json::StrictFault& fault, std::string_view refusal) {
  std::string out(refusal.empty() ? kBadBody : refusal);
  if (std::string why = UnreadableBodyReason(fault); !why.empty()) out += "：" + why;
  return out;
}

Result<Json> DecodeJSONBody(const http::Request& r, AbsentBody absent) {
  if (r.body.empty() && absent == AbsentBody::kEmptyObject) return Json::object();
  Result<Json> parsed = Json();
  // An empty body that the route's check accepted was kept as {}, so it passes here even under
  // kRefused.
  if (auto checked = std::exchange(r.decoded_body, nullptr)) {
    parsed = std::move(*checked);
  } else {
    json::StrictFault fault;
    parsed = json::ParseStrict(r.body, &fault);
    if (!parsed) return Fail(response::BadRequest(UnreadableBodyMessage(fault)));
  }
  if (!parsed->is_object()) return Fail(BadBody());
  return std::move(*parsed);
}

Result<std::string> BodyString(const Json& body, std::string_view key) {
  auto v = BodyOptString(body, key);
  if (!v) return Fail(v.error());
  // Absent, null and "" all become "" here; a caller that must tell them apart needs
  // BodyOptString.
  return v->value_or("");
}

Result<std::optional<std::string>> BodyOptString(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Fail(BadBody());
  return std::optional<std::string>{it->get<std::string>()};
}

Result<std::optional<int64_t>> BodyInt(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<int64_t>{};
  // is_number_integer is also true for unsigned values, so signed ones are picked out first and
  // unsigned ones are range-checked below. A float is refused even when whole, such as 3.0.
  if (it->is_number_integer() && !it->is_number_unsigned()) return std::optional<int64_t>{it->get<int64_t>()};
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return std::optional<int64_t>{static_cast<int64_t>(it->get<uint64_t>())};
  return Fail(BadBody());
}

Result<std::optional<bool>> BodyBool(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return Fail(BadBody());
  return std::optional<bool>{it->get<bool>()};
}

}  // namespace orv::auth
