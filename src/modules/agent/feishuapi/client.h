#pragma once
// The toolkit's one road to the Feishu open platform: tenant access tokens of a bot app
// (cached per app id and secret), requests built from a method, a relative API path and
// three parameter maps, sent with a bearer token, and JSON answers. Also the choice of the
// identity a tool call runs as.
//
// The host stays fixed: every request goes to the one base address ("feishu_open_base_url"),
// https or plain http to this machine, and redirects are not followed. Paths are confined to
// "/open-apis/" and each path parameter fills one segment. Nothing is retried or paged; a
// 2xx answer with a non-zero "code" is handed back for the caller to judge.
//
// A Client holds no token and no per-call state: make one per tool call (ForContext).
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"

namespace orv::agent::feishuapi {

// Most bytes of an answer read; a longer answer fails with "飞书接口响应过大".
inline constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;
// Bytes of a failed answer's body quoted in the error.
inline constexpr size_t kErrorBodyBytes = 1000;

// The tenant access tokens of the apps in use, keyed by app id and secret. A service of the
// module context; the lock is held only to read or write an entry, never during a fetch. Their
// lifetimes run on elapsed time, whatever the wall clock does.
class TenantTokenCache {
 public:
  explicit TenantTokenCache(ElapsedClock clock = {});

  // The cached token while more than 300 s of its lifetime remain.
  std::optional<std::string> Fresh(const std::string& key) const;
  void Store(const std::string& key, std::string token, std::chrono::seconds lifetime);

 private:
  struct Item {
    std::string token;
    ElapsedClock::TimePoint expire_at;
  };
  ElapsedClock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Item, std::less<>> items_;
};

class Client {
 public:
  Client(std::string base_url, TenantTokenCache& tokens, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Over the context's base address setting and its token cache.
  static Client ForContext(const ::orv::contract::ModuleContext& ctx);

  // The app's tenant access token: the cached one, else a fetch whose failure leaves the cache
  // as it was. A non-zero "code" fails with "获取飞书 tenant_access_token 失败: %v".
  Result<std::string> TenantAccessToken(const ContextPtr& ctx, std::string_view app_id,
                                        std::string_view app_secret) const;

  // Builds the request (NewRequest) and runs it (DoJSON). path_params, query and body may be
  // null; a body goes out (as JSON) for methods other than GET.
  Result<Json> Call(const ContextPtr& ctx, std::string_view method, std::string_view path, const Json& path_params,
                    const Json& query, const Json& body, std::string_view access_token) const;

  Result<httpclient::Request> NewRequest(const ContextPtr& ctx, std::string_view method, std::string_view path,
                                         const Json& path_params, const Json& query, const Json& body,
                                         std::string_view access_token) const;
  // A 2xx answer decoded as one JSON object (null gives {}); any other status fails with
  // "飞书接口请求失败: status=%d body=%s" (the body cut after 1000 bytes).
  Result<Json> DoJSON(const httpclient::Request& request) const;

  const std::string& BaseURL() const { return base_url_; }

 private:
  std::string base_url_;
  TenantTokenCache* tokens_;
  std::chrono::milliseconds timeout_;
};

// The path with its ":name" and "{name}" placeholders filled in one pass, each value escaped
// as one segment; text put in is never read again. An empty, "." or ".." value fails with
// "飞书 OpenAPI path 参数无效: <name>". Placeholders without a parameter stay as they are, escaped
// like the rest of the template ("{cid}" goes out as "%7Bcid%7D").
Result<std::string> RenderPath(std::string_view path, const Json& path_params);

// The identity a call runs as, "app" or "user", from the arguments ("identity", else the
// user-token switches) and the tool's token types (empty allows both).
Result<std::string> ResolveIdentity(const Json& arguments, const std::vector<std::string>& token_types);

// The text cut after max bytes, "...[truncated]" added when it was longer.
std::string Truncate(std::string_view text, size_t max);

}  // namespace orv::agent::feishuapi
