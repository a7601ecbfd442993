/*
 * Prepares the link by which a session's owner grants access: it obtains a state first, then the
 * redirect address, and builds the link from both.
 */
#include "modules/agent/feishuapi/authorize.h"

#include "modules/agent/feishuauth/oauth.h"
#include "modules/agent/feishuauth/redirect.h"

namespace orv::agent::feishuapi {

Result<SessionAuthorization> StartSessionAuthorization(const ::orv::contract::ModuleContext& ctx,
                                                       std::string_view app_id, std::string_view app_secret,
                                                       std::string_view session_id, int64_t owner_user_id,
                                                       std::string_view scopes, std::string_view base_url) {
  // The "session_" prefix makes the key under which the token is later kept, so it must match
  // wherever that key is read.
  auto state = ctx.Service<feishuauth::OAuthStates>().Create(app_id, app_secret, "session_" + std::string(session_id),
                                                            scopes, owner_user_id);
  if (!state) return Fail("生成飞书授权状态失败", ErrorCode::kIO);
  SessionAuthorization out;
  out.state = std::move(*state);
  out.redirect_uri = ctx.Service<feishuauth::RedirectAddress>().URI(base_url);
  // The link carries the same redirect address and state that are returned, so both must be set
  // before this call.
  out.authorize_url =
      feishuauth::OAuthURL(feishuauth::OpenBaseURL(ctx.settings), app_id, out.redirect_uri, scopes, out.state);
  return out;
}

}  // namespace orv::agent::feishuapi
