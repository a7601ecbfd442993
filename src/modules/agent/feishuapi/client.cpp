/*
 * Turns a method, a relative path and JSON parameter maps into one HTTP request, and the answer
 * into a JSON object. Call runs NewRequest and then DoJSON; TenantAccessToken takes the same two
 * steps for its own fetch, with an empty bearer token. NewRequest checks the path template before
 * any parameter is put in, renders it, then merges the query written in the path with the query
 * map. Call fetches no token, so the caller settles the identity and obtains the token first. The
 * state that outlives a request is the TenantTokenCache, which clients share by pointer.
 */
#include "modules/agent/feishuapi/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "modules/agent/feishuapi/values.h"
#include "modules/agent/feishuauth/oauth.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"

namespace orv::agent::feishuapi {

namespace {

constexpr std::string_view kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal/";
// Upper-case digits for both halves of a %XX escape: byte 0x2F has high half 2 and low half 15,
// giving "%2F".
constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Takes an unsigned char so that bytes from 0x80 up shift to an index of 8 to 15; a negative char
// would index outside kHex.
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// One path segment: letters, digits and - _ . ~ $ & + : = @ stay; every other byte is %XX.
std::string SegmentEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // "/", "?", "#" and "%" are not in the list, so a value can neither open a new segment, start
    // a query nor pass as an escape: "a/b" becomes "a%2Fb" and "%2e" becomes "%252e".
    if (IsAlnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos)
      out.push_back(static_cast<char>(c));
    else
      AppendEscaped(out, c);
  }
  return out;
}

// Form encoding of a query key or value: letters, digits and - _ . ~ stay, a blank is "+".
std::string FormEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else AppendEscaped(out, c);
  }
  return out;
}

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which FormUnescape
// uses to recognise a broken escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding, so "a%2Bb+c" becomes "a+b c". A "%" without two hex digits after it is
// kept as an ordinary character, and FormEscape later sends it as "%25".
std::string FormUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Whether one segment of the template is "." or ".." as written or escaped ("%2e").
bool IsDotSegment(std::string_view segment) {
  // Lower-casing first lets one search find both "%2e" and "%2E". Each replacement shortens the
  // text by two bytes, so the loop ends; ".%2E" comes out as ".." and is caught.
  std::string decoded = str::ToLower(segment);
  size_t at;
  while ((at = decoded.find("%2e")) != std::string::npos) decoded.replace(at, 3, ".");
  return decoded == "." || decoded == "..";
}

// The template's own text: under "/open-apis/", no dot segments, no backslash, no control
// character, no fragment.
Result<> CheckPathTemplate(std::string_view path) {
  const auto invalid = [] { return Fail("飞书 OpenAPI path 不合法", ErrorCode::kInvalid); };
  if (!path.starts_with("/open-apis/")) return invalid();
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '#') return invalid();
  // Starts after the leading slash, which the prefix test has guaranteed. A trailing slash leaves
  // start equal to the size, where the last segment is empty and passes, as kTokenPath needs.
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (IsDotSegment(segment)) return invalid();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return Ok();
}

// Literal bytes of the template that a URL cannot carry as they are (a blank, non-ASCII) are
// escaped; "/" and what a path may hold stay.
std::string EscapeLiteral(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // "%" is copied unchanged, so an escape already written in the template is not escaped twice.
    // A brace left over from an unfilled placeholder is escaped here.
    if (c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '`' && c != '{' && c != '}' && c != '|' &&
        c != '^')
      out.push_back(static_cast<char>(c));
    else
      AppendEscaped(out, c);
  }
  return out;
}

// The base must be https, or plain http to this machine: tokens never cross a network in the
// clear.
Result<> CheckBaseURL(std::string_view base) {
  if (IsSecureOrLoopbackURL(base)) return Ok();
  return Fail(fmt::format("飞书开放平台地址必须使用 https: {}", base), ErrorCode::kInvalid);
}

using QueryPairs = std::multimap<std::string, std::string>;

// Decodes the query written in the path so that it can share one multimap with the query map.
// Without decoding, EncodeQuery would escape it again and "%20" would go out as "%2520". Empty
// pieces, as in "a=1&&b=2", are dropped, and a key without "=" gets an empty value.
void ParseQueryText(std::string_view text, QueryPairs& out) {
  for (const auto& pair : str::Split(text, "&")) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = FormUnescape(std::string_view(pair).substr(0, eq));
    std::string value = eq == std::string::npos ? "" : FormUnescape(std::string_view(pair).substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
}

// Adds the query map to the pairs by the kind of each value: null is left out, an object becomes
// one JSON text with sorted keys, and an array repeats its key, so {"id":[1,2]} gives id=1&id=2.
// An empty array adds nothing, and a query that is not an object is ignored.
void AppendQuery(const Json& query, QueryPairs& out) {
  if (!query.is_object()) return;
  for (auto it = query.begin(); it != query.end(); ++it) {
    const Json& value = it.value();
    if (value.is_null()) continue;
    if (value.is_object()) {
      out.emplace(it.key(), json::Dump(json::SortedKeys(value)));
    } else if (value.is_array()) {
      for (const auto& item : value) out.emplace(it.key(), StringValue(item));
    } else {
      out.emplace(it.key(), StringValue(value));
    }
  }
}

// The multimap yields keys in sorted order and equal keys in the order they were inserted. A path
// ending in "?a=1" with the query {"a":2} therefore gives "a=1&a=2": the map's value is added, it
// does not replace the written one.
std::string EncodeQuery(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(FormEscape(key)).append("=").append(FormEscape(value));
  }
  return out;
}

// A text in double quotes with backslash escapes.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  // Control bytes are written out, a line feed as \x0a, while bytes from 0x80 up pass unchanged,
  // so non-ASCII text in an error message stays readable.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out.append(fmt::format("\\x{:02x}", c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Compares exactly, so the caller must pass the method in upper case, as NewRequest does.
bool AllowedMethod(std::string_view method) {
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE"})
    if (m == method) return true;
  return false;
}

}  // namespace

TenantTokenCache::TenantTokenCache(ElapsedClock clock) : clock_(std::move(clock)) {}

// An entry without a token counts as missing. The 300 s margin keeps a token from running out
// during the call it is handed to: one stored for 7200 s is served for less than 6900 s, and one
// stored for 300 s or less is never served.
std::optional<std::string> TenantTokenCache::Fresh(const std::string& key) const {
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end() || it->second.token.empty()) return std::nullopt;
  if (now >= it->second.expire_at - std::chrono::seconds(300)) return std::nullopt;
  return it->second.token;
}

// Replaces any entry under the same key. Expired entries are not removed, only passed over by
// Fresh until a new token overwrites them.
void TenantTokenCache::Store(const std::string& key, std::string token, std::chrono::seconds lifetime) {
  const auto expire_at = clock_.Now() + lifetime;
  std::lock_guard lock(mu_);
  items_[key] = Item{std::move(token), expire_at};
}

// Keeps a pointer to the cache, not a copy, so the cache must outlive the client. The base address
// is not tested here but each time NewRequest builds a request.
Client::Client(std::string base_url, TenantTokenCache& tokens, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), tokens_(&tokens), timeout_(timeout) {}

Client Client::ForContext(const ::orv::contract::ModuleContext& ctx) {
  return Client(feishuauth::OpenBaseURL(ctx.settings), ctx.Service<TenantTokenCache>());
}

Result<std::string> Client::TenantAccessToken(const ContextPtr& ctx, std::string_view app_id,
                                              std::string_view app_secret) const {
  // The secret is part of the key, so a changed secret misses the cache and fetches a new token.
  const std::string key = std::string(app_id) + ":" + std::string(app_secret);
  // No lock is held between this look-up and the Store below, so two callers that miss together
  // both fetch, and the later Store wins.
  if (auto cached = tokens_->Fresh(key)) return *cached;
  auto request = NewRequest(ctx, "POST", kTokenPath, nullptr, nullptr,
                            Json{{"app_id", app_id}, {"app_secret", app_secret}}, "");
  if (!request) return Fail(request.error());
  auto answer = DoJSON(*request);
  if (!answer) return Fail(answer.error());
  if (IntValue(*answer, "code") != 0)
    return Fail(fmt::format("获取飞书 tenant_access_token 失败: {}", json::PlainText(*answer)), ErrorCode::kIO);
  std::string token = StringValue(*answer, "tenant_access_token");
  int64_t lifetime = IntValue(*answer, "expire");
  // An "expire" of zero or less falls back to two hours; stored as given, it would make the entry
  // stale at once.
  if (lifetime <= 0) lifetime = 7200;
  tokens_->Store(key, token, std::chrono::seconds(lifetime));
  return token;
}

Result<std::string> RenderPath(std::string_view path, const Json& path_params) {
  if (!path_params.is_object() || path_params.empty()) return EscapeLiteral(path);
  std::string out;
  size_t literal = 0;  // start of the template text not yet copied
  // Handles the placeholder at [at, end). With a matching parameter it first flushes the pending
  // template text, then appends the escaped value and moves literal past the placeholder. Without
  // one it returns false and leaves literal alone, so the placeholder goes out later as plain
  // template text. For "/x/:id/y" with id "a/b" it appends "/x/" and "a%2Fb", and the final append
  // adds "/y".
  auto substitute = [&](size_t at, size_t end, const std::string& name) -> Result<bool> {
    auto it = path_params.find(name);
    if (it == path_params.end()) return false;
    const std::string value = StringValue(*it);
    // CheckPathTemplate has seen only the template, so dot values must be stopped here.
    // SegmentEscape leaves dots as they are, and ".." would otherwise climb out of the intended
    // path.
    if (value.empty() || value == "." || value == "..")
      return Fail(fmt::format("飞书 OpenAPI path 参数无效: {}", name), ErrorCode::kInvalid);
    out.append(EscapeLiteral(path.substr(literal, at - literal)));
    out.append(SegmentEscape(value));
    literal = end;
    return true;
  };
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == ':') {
      size_t end = i + 1;
      while (end < path.size() && IsPlaceholderChar(path[end])) ++end;
      if (end > i + 1) {
        auto done = substitute(i, end, std::string(path.substr(i + 1, end - i - 1)));
        if (!done) return Fail(done.error());
      }
      // Skips the whole name, filled or not. A lone ":" has end at i + 1, so the scan still
      // advances.
      i = end;
      continue;
    }
    if (path[i] == '{') {
      size_t close = path.find('}', i + 1);
      if (close != std::string_view::npos) {
        auto done = substitute(i, close + 1, std::string(path.substr(i + 1, close - i - 1)));
        if (!done) return Fail(done.error());
        if (*done) {
          i = close + 1;
          continue;
        }
      }
    }
    // After an unmatched "{" the scan moves by one character only, so a ":name" inside the braces
    // still gets its turn.
    ++i;
  }
  out.append(EscapeLiteral(path.substr(literal)));
  return out;
}

Result<httpclient::Request> Client::NewRequest(const ContextPtr& ctx, std::string_view method, std::string_view path,
                                               const Json& path_params, const Json& query, const Json& body,
                                               std::string_view access_token) const {
  std::string verb = UpperASCII(str::TrimView(method));
  if (verb.empty()) verb = "GET";
  std::string_view p = str::TrimView(path);
  if (p.empty()) return Fail("飞书 OpenAPI path 为空", ErrorCode::kInvalid);
  if (p.starts_with("https://") || p.starts_with("http://"))
    return Fail("飞书 OpenAPI path 不允许传完整 URL", ErrorCode::kInvalid);
  // Owns the text that template_path, written_query and the views cut from them point into, so it
  // must stay alive until the query has been parsed.
  std::string with_slash = p.starts_with("/") ? std::string(p) : "/" + std::string(p);
  std::string_view template_path = with_slash;
  std::string_view written_query;
  // The query is cut off before the path check, so the rules for segments and characters apply to
  // the path alone, and placeholders in the query are not filled.
  if (auto q = template_path.find('?'); q != std::string_view::npos) {
    written_query = template_path.substr(q + 1);
    template_path = template_path.substr(0, q);
  }
  if (auto ok = CheckPathTemplate(template_path); !ok) return Fail(ok.error());
  auto rendered = RenderPath(template_path, path_params);
  if (!rendered) return Fail(rendered.error());
  if (!AllowedMethod(verb)) return Fail(fmt::format("不支持的飞书 OpenAPI 方法: {}", verb), ErrorCode::kInvalid);
  if (auto ok = CheckBaseURL(base_url_); !ok) return Fail(ok.error());

  QueryPairs pairs;
  ParseQueryText(written_query, pairs);
  AppendQuery(query, pairs);

  httpclient::Request request;
  request.method = verb;
  request.url = base_url_ + *rendered;
  if (!pairs.empty()) request.url += "?" + EncodeQuery(pairs);
  // A body given with GET is dropped without an error. For other methods a null body sends neither
  // content nor a Content-Type header.
  if (verb != "GET" && !body.is_null()) {
    auto encoded = json::Encode(json::SortedKeys(body));
    if (!encoded) return Fail(encoded.error());
    request.body = std::move(*encoded);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (!access_token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  request.ctx = ctx;
  request.timeout = timeout_;
  request.follow_redirects = false;
  // One byte above the limit that DoJSON tests, so that an answer of exactly kMaxAnswerBytes can
  // be told from a longer one.
  request.max_body_bytes = kMaxAnswerBytes + 1;
  return request;
}

Result<Json> Client::DoJSON(const httpclient::Request& request) const {
  auto response = httpclient::Do(request);
  if (!response) return Fail(response.error());
  // Tested before the status, so an oversized error answer is reported as too large and its status
  // is not mentioned.
  if (response->body.size() > kMaxAnswerBytes) return Fail("飞书接口响应过大", ErrorCode::kIO);
  if (!response->OK())
    return Fail(fmt::format("飞书接口请求失败: status={} body={}", response->status,
                            Truncate(response->body, kErrorBodyBytes)),
                ErrorCode::kIO);
  auto decoded = json::Parse(response->body);
  if (!decoded) return Fail(decoded.error());
  if (decoded->is_null()) return Json::object();
  if (!decoded->is_object()) return Fail("飞书接口响应不是 JSON 对象", ErrorCode::kIO);
  return std::move(*decoded);
}

Result<Json> Client::Call(const ContextPtr& ctx, std::string_view method, std::string_view path,
                          const Json& path_params, const Json& query, const Json& body,
                          std::string_view access_token) const {
  auto request = NewRequest(ctx, method, path, path_params, query, body, access_token);
  if (!request) return Fail(request.error());
  return DoJSON(*request);
}

// max counts bytes, not characters, and the suffix is added on top: with max 1000, a longer text
// gives 1014 bytes.
std::string Truncate(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "...[truncated]";
}

Result<std::string> ResolveIdentity(const Json& arguments, const std::vector<std::string>& token_types) {
  std::string requested = str::ToLower(str::TrimView(json::GetString(arguments, "identity")));
  // The switches count only when "identity" is blank; an explicit "auto" or "app" overrides a set
  // use_user_token. A switch is on for true, "true" in any case, or "1"; the number 1 does not
  // count.
  if (requested.empty()) {
    auto flag = [&arguments](std::string_view key) {
      if (!arguments.is_object()) return false;
      auto it = arguments.find(key);
      if (it == arguments.end()) return false;
      if (it->is_boolean()) return it->get<bool>();
      if (!it->is_string()) return false;
      const std::string text = str::Trim(it->get<std::string>());
      return str::EqualFold(text, "true") || text == "1";
    };
    if (flag("use_user_token") || flag("use_uat") || flag("useUAT")) requested = "user";
  }
  enum class Want { kAuto, kApp, kUser } want;
  if (requested.empty() || requested == "auto") want = Want::kAuto;
  else if (requested == "app" || requested == "bot" || requested == "tenant" || requested == "application") want = Want::kApp;
  else if (requested == "user" || requested == "uat") want = Want::kUser;
  else return Fail(fmt::format("不支持的飞书调用身份 {}，可选 auto/app/user", Quoted(requested)), ErrorCode::kInvalid);

  // An empty list means that nothing was declared and permits both kinds. A list naming neither
  // kind permits none, and even "auto" then fails.
  auto contains = [&token_types](std::string_view kind) {
    if (token_types.empty()) return true;
    return std::any_of(token_types.begin(), token_types.end(),
                       [kind](const std::string& t) { return str::EqualFold(str::TrimView(t), kind); });
  };
  const bool tenant = contains("tenant");
  const bool user = contains("user");
  switch (want) {
    case Want::kApp:
      if (tenant) return std::string("app");
      return Fail("该飞书接口不支持应用身份，请改用 identity=user", ErrorCode::kInvalid);
    case Want::kUser:
      if (user) return std::string("user");
      return Fail("该飞书接口不支持用户身份，请改用 identity=app", ErrorCode::kInvalid);
    // Auto prefers the app identity and takes the user only when tenant tokens are not accepted:
    // ["tenant","user"] gives "app", ["user"] gives "user".
    case Want::kAuto:
      if (tenant) return std::string("app");
      if (user) return std::string("user");
      return Fail("该飞书接口没有可用的调用身份", ErrorCode::kInvalid);
  }
  return Fail("该飞书接口没有可用的调用身份", ErrorCode::kInvalid);
}

}  // namespace orv::agent::feishuapi
