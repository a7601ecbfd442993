#pragma once
// A Feishu user's authorisation of the agent: the code exchange and the refresh against the
// open platform's OpenID Connect endpoints (each authorised with the app's tenant token), and
// the page the browser shows when Feishu sends it back.
#include <string_view>

#include "common/contract/context.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::feishu {

// The answer's "data" object ({} when it has none); a non-zero "code" fails with
// "飞书 OAuth 换 token 失败: map[...]" (exchange) or "飞书 OAuth 刷新 token 失败: map[...]".
Result<Json> ExchangeCodeForToken(const ::orv::contract::ModuleContext& module, const ContextPtr& ctx,
                                  std::string_view app_id, std::string_view app_secret, std::string_view code);
Result<Json> RefreshUserAccessToken(const ::orv::contract::ModuleContext& module, const ContextPtr& ctx,
                                    std::string_view app_id, std::string_view app_secret,
                                    std::string_view refresh_token);

// A whole HTML page, status 200: the title as heading, the message as one paragraph, both
// escaped; the heading green on success, red on failure.
void WriteOAuthHTML(http::ResponseWriter& w, std::string_view title, std::string_view message, bool success);


}  // namespace orv::agent::feishu
