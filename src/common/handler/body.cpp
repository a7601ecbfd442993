/*
 * Turns JSON values into C++ values, refusing what does not fit with the error BadBody builds.
 * ReadInt holds the number rules, ReadUint adds the sign check, and BodyUint and BodyIdList apply
 * that to members looked up by name. The Read functions write their target only after the value
 * has passed, so a refused one leaves it as it was.
 */
#include "common/handler/body.h"

#include <cmath>
#include <limits>

#include "common/auth/request.h"
#include "common/response/response.h"

namespace orv::handler {

Error BadBody() { return response::BadRequest(std::string(auth::kBadBody)); }

Result<> ReadString(const Json& v, std::string& out) {
  if (!v.is_string()) return Fail(BadBody());
  out = v.get<std::string>();
  return Ok();
}

Result<> ReadInt(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    // Checked before the cast: 9223372036854775808 would otherwise turn into a negative number.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(BadBody());
    out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  if (v.is_number_float()) {
    // 2.0 and 1e3 are integers, as the document's JSON Schema counts them; 2.5 is not.
    const double d = v.get<double>();
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // The bounds differ because -2^63 fits an int64_t and 2^63 does not; casting a double outside
    // them is undefined behaviour.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -kLimit || d >= kLimit) return Fail(BadBody());
    out = static_cast<int64_t>(d);
    return Ok();
  }
  if (!v.is_number_integer()) return Fail(BadBody());
  out = v.get<int64_t>();
  return Ok();
}

Result<> ReadUint(const Json& v, int64_t& out) {
  int64_t n = 0;
  if (auto ok = ReadInt(v, n); !ok) return ok;
  if (n < 0) return Fail(BadBody());
  out = n;
  return Ok();
}

namespace detail {

Result<> ReadJsonText(const Json& v, db::JsonAs as, std::string& out) {
  // Only kObject and kArray restrict the type; under another mode a number or null is kept as its
  // text too.
  if ((as == db::JsonAs::kObject && !v.is_object()) || (as == db::JsonAs::kArray && !v.is_array()))
    return Fail(BadBody());
  out = json::Dump(v);
  return Ok();
}

}  // namespace detail

Result<> ReadBool(const Json& v, bool& out) {
  if (!v.is_boolean()) return Fail(BadBody());
  out = v.get<bool>();
  return Ok();
}

Result<> ReadTime(const Json& v, Time& out) {
  if (!v.is_string()) return Fail(BadBody());
  auto t = Time::Parse(v.get<std::string>());
  if (!t) return Fail(BadBody());
  out = *t;
  return Ok();
}

Result<std::optional<int64_t>> BodyUint(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<int64_t>{};
  int64_t n = 0;
  if (auto ok = ReadUint(*it, n); !ok) return Fail(ok.error());
  return std::optional<int64_t>{n};
}

Result<std::optional<std::vector<int64_t>>> BodyIdList(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::vector<int64_t>>{};
  if (!it->is_array()) return Fail(BadBody());
  std::vector<int64_t> ids;
  for (const auto& v : *it) {
    int64_t n = 0;
    // One bad element refuses the whole list: [3, -1] fails rather than giving [3]. Order and
    // duplicates are kept.
    if (auto ok = ReadUint(v, n); !ok) return Fail(ok.error());
    ids.push_back(n);
  }
  return std::optional<std::vector<int64_t>>{std::move(ids)};
}

Result<> BodyStrings(const Json& body, std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  for (const auto& [key, out] : members) {
    auto v = auth::BodyString(body, key);
    // Stops at the first failure, when the targets of earlier members have already been
    // overwritten.
    if (!v) return Fail(v.error());
    *out = std::move(*v);
  }
  return Ok();
}

}  // namespace orv::handler
