/*
 * Trades an authorisation code or a refresh token for a user's tokens and renders the page that
 * ends the sign-in. Both exchanges share one helper, which fetches the tenant token, posts the
 * grant with it, judges the answer's code and hands back its data. They differ only in path, grant
 * body and failure text. The page writer stands apart and makes no call to the platform.
 */
#include "modules/agent/feishu/user_oauth.h"

#include <fmt/format.h>

#include "modules/agent/feishuapi/client.h"
#include "platform/core/quote.h"

namespace orv::agent::feishu {

namespace {

// The answer as an error text shows it, without any token it may carry.
std::string WithoutTokens(Json answer) {
  // The answer came by value, so erasing leaves the caller's copy whole. The contains test comes
  // first because operator[] on a missing key would insert a null "data", which would then show in
  // the error text.
  for (Json* object : {&answer, answer.contains("data") ? &answer["data"] : nullptr}) {
    if (object == nullptr || !object->is_object()) continue;
    object->erase("access_token");
    object->erase("refresh_token");
  }
  return json::PlainText(answer);
}

Result<Json> PostOIDC(const ::orv::contract::ModuleContext& module, const ContextPtr& ctx, std::string_view app_id,
                      std::string_view app_secret, std::string_view path, const Json& body,
                      std::string_view failure) {
  const feishuapi::Client client = feishuapi::Client::ForContext(module);
  auto tenant = client.TenantAccessToken(ctx, app_id, app_secret);
  // Errors of the token fetch or of the call go up unchanged; the failure text heads only an
  // answer that arrived with a bad code.
  if (!tenant) return Fail(tenant.error());
  auto answer = client.Call(ctx, "POST", path, nullptr, nullptr, body, *tenant);
  if (!answer) return Fail(answer.error());
  const auto code = answer->find("code");
  // A missing code passes, as do 0 and 0.0; {"code": 1} fails, and so does the text "0", being no
  // number.
  if (code != answer->end() && !(code->is_number() && code->get<double>() == 0))
    return Fail(fmt::format("{}: {}", failure, WithoutTokens(*answer)), ErrorCode::kIO);
  const auto data = answer->find("data");
  // Success can still mean {}, so a caller must check for the fields it needs.
  return data != answer->end() && data->is_object() ? *data : Json::object();
}

}  // namespace

Result<Json> ExchangeCodeForToken(const ::orv::contract::ModuleContext& module, const ContextPtr& ctx,
                                  std::string_view app_id, std::string_view app_secret, std::string_view code) {
  return PostOIDC(module, ctx, app_id, app_secret, "/open-apis/authen/v1/oidc/access_token",
                  Json{{"grant_type", "authorization_code"}, {"code", std::string(code)}}, "飞书 OAuth 换 token 失败");
}

Result<Json> RefreshUserAccessToken(const ::orv::contract::ModuleContext& module, const ContextPtr& ctx,
                                    std::string_view app_id, std::string_view app_secret,
                                    std::string_view refresh_token) {
  return PostOIDC(module, ctx, app_id, app_secret, "/open-apis/authen/v1/oidc/refresh_access_token",
                  Json{{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}},
                  "飞书 OAuth 刷新 token 失败");
}

void WriteOAuthHTML(http::ResponseWriter& w, std::string_view title, std::string_view message, bool success) {
  const std::string heading = str::HtmlEscape(title);
  // Doubled braces are fmt's escape for the literal ones of the CSS; {0} is used twice, as page
  // title and as heading.
  const std::string page = fmt::format(
      R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0}</title>
<style>
body {{ margin: 0; background: #f6f7f9; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif; }}
.card {{ max-width: 520px; margin: 72px auto 0; padding: 32px; background: #fff; border: 1px solid #e5e7eb; border-radius: 12px; box-sizing: border-box; }}
h1 {{ margin: 0 0 12px; font-size: 22px; color: {2}; }}
p {{ margin: 0; font-size: 15px; color: #4b5563; line-height: 1.7; }}
</style>
</head>
<body>
<div class="card">
<h1>{0}</h1>
<p>{1}</p>
</div>
</body>
</html>
)",
      heading, str::HtmlEscape(message), success ? "#16a34a" : "#dc2626");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(page);
}

}  // namespace orv::agent::feishu
