/*
 * Queries a remote skill market and turns its answers into typed records or archive bytes. The
 * three JSON calls build an escaped query or path and go through GetJSON, which returns a parsed
 * object; the decode helpers then pick out members, reading absent or null ones as empty and
 * failing the call on a wrong type. The archive download sends its own request, because its body
 * is raw bytes that need a size check and a digest check. Trouble on the market's side becomes a
 * 502, while an oversized archive is a 400.
 */
#include "modules/agent/skillmarket/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "build_settings.h"
#include "common/handler/body.h"
#include "common/response/response.h"
#include "modules/agent/skill/install.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/http/middleware.h"
#include "platform/httpclient/httpclient.h"

namespace orv::agent::skillmarket {

// Lists only the members whose JSON key differs from the member's name. The pointer parameter is
// never read; its type selects the overload. The table is static, so the returned reference stays
// valid.
const db::RecordFields<MarketSkill>& Fields(const MarketSkill*) {
  static const db::RecordFields<MarketSkill> f = {
      {&MarketSkill::icon_url, {.json_name = "iconUrl"}},
      {&MarketSkill::owner_name, {.json_name = "ownerName"}},
  };
  return f;
}

const db::RecordFields<ExpertPack>& Fields(const ExpertPack*) {
  static const db::RecordFields<ExpertPack> f = {
      {&ExpertPack::display_name, {.json_name = "displayName"}},
      {&ExpertPack::sub_scene, {.json_name = "subScene"}},
      {&ExpertPack::icon_url, {.json_name = "iconUrl"}},
      {&ExpertPack::skill_slugs, {.json_name = "skillSlugs"}},
      {&ExpertPack::skill_count, {.json_name = "skillCount"}},
  };
  return f;
}

namespace {

constexpr std::string_view kBadAnswer = "Crestory 返回数据格式错误";
constexpr std::string_view kNotHTTPS = "技能市场地址必须使用 https";

// Uses 502 so that a fault of the market can be told from a fault of this server or of the
// request.
Error BadGateway(std::string message) { return response::HTTPError(502, std::move(message)); }

// A described record from a member of a decoded answer; absent or null leaves it empty.
template <class T>
Result<> DecodeMember(const Json& answer, std::string_view key, T& out) {
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return Ok();
  if (!handler::Decode(*it, out)) return Fail(BadGateway(std::string(kBadAnswer)));
  return Ok();
}

// A null item becomes an empty record and keeps its place, so [null, {...}] gives two entries. One
// item that does not decode fails the whole list.
template <class T>
Result<> DecodeList(const Json& answer, std::string_view key, std::vector<T>& out) {
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(BadGateway(std::string(kBadAnswer)));
  for (const auto& item : *it) {
    T value;
    if (!item.is_null() && !handler::Decode(item, value)) return Fail(BadGateway(std::string(kBadAnswer)));
    out.push_back(std::move(value));
  }
  return Ok();
}

// An absent or null member reads as 0, so in Skills an answer without "code" counts as successful.
Result<int64_t> DecodeInt(const Json& answer, std::string_view key) {
  auto it = answer.find(key);
  int64_t n = 0;
  if (it == answer.end() || it->is_null()) return n;
  if (!handler::ReadInt(*it, n)) return Fail(BadGateway(std::string(kBadAnswer)));
  return n;
}

Result<std::string> DecodeText(const Json& answer, std::string_view key) {
  auto it = answer.find(key);
  std::string s;
  if (it == answer.end() || it->is_null()) return s;
  if (!handler::ReadString(*it, s)) return Fail(BadGateway(std::string(kBadAnswer)));
  return s;
}

// Turns "a b" into "a%20b" and then "a+b". A "%20" typed by the user arrives from QueryEscape as
// "%2520", so it is not mistaken for a space.
std::string FormEscape(std::string_view s) {
  std::string escaped = httpclient::QueryEscape(s);
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped.compare(i, 3, "%20") == 0) {
      out.push_back('+');
      // With the loop's own increment this steps over all three characters of "%20".
      i += 2;
    } else {
      out.push_back(escaped[i]);
    }
  }
  return out;
}

// A blank keyword is left out entirely instead of being sent as an empty parameter.
std::vector<std::pair<std::string, std::string>> ListQuery(int64_t page, int64_t page_size, std::string_view keyword) {
  std::vector<std::pair<std::string, std::string>> q = {{"page", std::to_string(page)},
                                                          {"pageSize", std::to_string(page_size)}};
  if (std::string k = str::Trim(keyword); !k.empty()) q.emplace_back("keyword", std::move(k));
  return q;
}

// The base64 value of a "sha-256" member of an RFC 9530 dictionary ("sha-256=:<b64>:"), or of
// an RFC 3230 list ("SHA-256=<b64>"); names compared without case.
std::optional<std::string> DigestMember(std::string_view field, bool structured) {
  for (const auto& part : str::Split(field, ",")) {
    std::string_view item = str::TrimView(part);
    // Splits at the first "=", so the padding "=" at the end of a base64 value stays in the value.
    auto eq = item.find('=');
    if (eq == std::string_view::npos || !str::EqualFold(str::TrimView(item.substr(0, eq)), "sha-256")) continue;
    std::string_view value = str::TrimView(item.substr(eq + 1));
    // A malformed value gives an empty text rather than nullopt: it still counts as announced and
    // then fails the comparison, instead of passing as if no digest had been sent. From ":abc=:"
    // the closing colon is found at 5 and the result is "abc=".
    if (structured) {
      // A byte sequence sits between colons; parameters may follow.
      if (value.size() < 2 || value.front() != ':') return std::string();
      auto close = value.find(':', 1);
      if (close == std::string_view::npos) return std::string();
      value = value.substr(1, close - 1);
    }
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::string MarketBaseURL(const config::Settings& settings) {
  return settings.Sys.ServiceAddress("skill_market_base_url", build::kSkillMarketBaseURL);
}

bool MarketURLAllowed(std::string_view url) { return IsSecureOrLoopbackURL(url); }

Result<> CheckBodyDigest(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  // Collects the digests of all matching headers; members with other algorithms yield nullopt and
  // are ignored.
  std::vector<std::string> announced;
  for (const auto& [name, value] : headers) {
    const bool structured = str::EqualFold(name, "Repr-Digest");
    if (!structured && !str::EqualFold(name, "Digest")) continue;
    if (auto b64 = DigestMember(value, structured)) announced.push_back(std::move(*b64));
  }
  if (announced.empty()) return Ok();
  const std::string digest = crypto::Sha256(body);
  // Every announced digest must match, so a correct one does not make up for a wrong one. A value
  // that is not valid base64 fails as well.
  for (const auto& b64 : announced) {
    auto expected = crypto::DecodeBase64Std(b64);
    if (!expected || !crypto::EqualConstantTime(*expected, digest))
      return Fail(BadGateway("Crestory 安装包校验失败"));
  }
  return Ok();
}

std::string FormQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto sorted = pairs;
  // Sorts a copy, and stably, so pairs with the same key keep the caller's order. Page 2 of 24 for
  // "pdf merge" in Skills becomes
  // "keyword=pdf+merge&order=desc&page=2&pageSize=24&sortBy=downloads".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += FormEscape(key) + "=" + FormEscape(value);
  }
  return out;
}

// Accepts any address; GetJSON and DownloadSkill each check it before sending.
Client::Client(std::string base_url, std::chrono::milliseconds limit) : base_url_(std::move(base_url)), limit_(limit) {}

// path_and_query is appended to the base address as it is, so it must start with "/" and be
// escaped already.
Result<Json> Client::GetJSON(const ContextPtr& ctx, const std::string& path_and_query) const {
  if (!MarketURLAllowed(base_url_)) return Fail(BadGateway("Crestory 连接失败：" + std::string(kNotHTTPS)));
  httpclient::Request req;
  req.url = base_url_ + path_and_query;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = limit_;
  req.connect_timeout = limit_;
  req.ctx = ctx;
  req.max_body_bytes = kMaxJSONBytes;  // a longer body is cut: its first value must end within
  auto resp = httpclient::Do(req);
  if (!resp) return Fail(BadGateway("Crestory 连接失败：" + resp.error().message));
  if (!resp->OK()) return Fail(BadGateway(fmt::format("Crestory 请求失败（HTTP {}）", resp->status)));
  auto answer = json::ParseFirst(resp->body);
  // Refusing anything but an object here lets the callers look up members by key straight away.
  if (!answer || !answer->is_object()) return Fail(BadGateway(std::string(kBadAnswer)));
  return std::move(*answer);
}

Result<SkillList> Client::Skills(const ContextPtr& ctx, int64_t page, int64_t page_size, std::string_view keyword) const {
  auto query = ListQuery(page, page_size, keyword);
  query.emplace_back("sortBy", "downloads");
  query.emplace_back("order", "desc");
  auto answer = GetJSON(ctx, "/api/skills?" + FormQuery(query));
  if (!answer) return Fail(answer.error());
  SkillList list;
  auto code = DecodeInt(*answer, "code");
  auto message = DecodeText(*answer, "message");
  if (!code) return Fail(code.error());
  if (!message) return Fail(message.error());
  list.code = *code;
  list.message = std::move(*message);
  // Without "data" the list stays empty and total 0, which lets an error answer made of only a
  // code and a message reach the check below.
  if (auto data = answer->find("data"); data != answer->end() && !data->is_null()) {
    if (!data->is_object()) return Fail(BadGateway(std::string(kBadAnswer)));
    if (auto ok = DecodeList(*data, "skills", list.skills); !ok) return Fail(ok.error());
    auto total = DecodeInt(*data, "total");
    if (!total) return Fail(total.error());
    list.total = *total;
  }
  // Checked last, so a "data" of the wrong shape is reported as a format error even when the code
  // is not 0.
  if (list.code != 0) return Fail(BadGateway("Crestory 查询失败：" + list.message));
  return list;
}

Result<ExpertList> Client::Experts(const ContextPtr& ctx, int64_t page, int64_t page_size, std::string_view keyword) const {
  auto answer = GetJSON(ctx, "/api/v1/skillsets?" + FormQuery(ListQuery(page, page_size, keyword)));
  if (!answer) return Fail(answer.error());
  ExpertList list;
  if (auto ok = DecodeList(*answer, "skillSets", list.packs); !ok) return Fail(ok.error());
  auto total = DecodeInt(*answer, "total");
  if (!total) return Fail(total.error());
  list.total = *total;
  return list;
}

// The whole answer is the pack, with no wrapping member. The slug is escaped as one path segment,
// so a "/" in it cannot lead to another path.
Result<ExpertPack> Client::Expert(const ContextPtr& ctx, std::string_view slug) const {
  auto answer = GetJSON(ctx, "/api/v1/skillsets/" + httpclient::PathSegmentEscape(slug));
  if (!answer) return Fail(answer.error());
  ExpertPack pack;
  if (!handler::Decode(*answer, pack)) return Fail(BadGateway(std::string(kBadAnswer)));
  return pack;
}

Result<std::string> Client::DownloadSkill(const ContextPtr& ctx, std::string_view slug) const {
  if (!MarketURLAllowed(base_url_)) return Fail(BadGateway("下载 Skill 失败：" + std::string(kNotHTTPS)));
  httpclient::Request req;
  req.url = base_url_ + "/api/v1/download?slug=" + FormEscape(slug);
  req.timeout = limit_;
  req.connect_timeout = limit_;
  req.ctx = ctx;
  // One byte above the cap, because a longer body is cut at this limit. Cut at the cap itself, an
  // oversized archive would look like one that just fits.
  req.max_body_bytes = skill::kMaxArchiveBytes + 1;
  auto resp = httpclient::Do(req);
  if (!resp) return Fail(BadGateway("下载 Skill 失败：" + resp.error().message));
  if (!resp->OK()) return Fail(BadGateway(fmt::format("Crestory 下载失败（HTTP {}）", resp->status)));
  // Comes before the digest check: a cut body would not match its digest and would be reported as
  // damaged instead of too large.
  if (resp->body.size() > skill::kMaxArchiveBytes) return Fail(response::BadRequest(std::string(skill::kArchiveTooLarge)));
  if (resp->body.empty()) return Fail(BadGateway("Crestory 返回了空安装包"));
  if (auto ok = CheckBodyDigest(resp->headers, resp->body); !ok) return Fail(ok.error());
  return std::move(resp->body);
}

}  // namespace orv::agent::skillmarket
