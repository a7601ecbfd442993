#pragma once
// Scan-to-create of a Feishu (or Lark) bot app: the account service's device flow and the
// configuration of the new app on the open platform.
//
// Begin asks for a device code and the address to show as a scannable code; Poll asks whether
// the user has scanned and authorised, and then yields the app's id and secret and the open id
// of the user who made it; ConfigureApplication turns on message events and card callbacks over
// the long connection and, when given, the OAuth redirect address. A user of the Lark brand is
// followed to the Lark account service and open platform. The client keeps nothing between
// calls: the caller hands back the base address and interval each Poll returned.
#include <chrono>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "config/settings.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::feishuapi {

class TenantTokenCache;

// The account services and open platforms of both brands. Each is a [sys] setting; these are
// the defaults.
inline constexpr std::string_view kFeishuAccountsBaseURL = "https://accounts.feishu.cn";
inline constexpr std::string_view kLarkAccountsBaseURL = "https://accounts.larksuite.com";
inline constexpr std::string_view kLarkOpenBaseURL = "https://open.larksuite.com";
// The label of the Lark domain: a registration whose base holds it, in any letter case, is
// configured on the Lark open platform.
inline constexpr std::string_view kLarkDomainLabel = "larksuite";
// What this client calls itself to the account service.
inline constexpr std::string_view kRegistrationSource = "orvaneai-desktop";

struct RegistrationBases {
  std::string feishu_accounts;
  std::string lark_accounts;
  std::string feishu_open;
  std::string lark_open;

  // "feishu_accounts_base_url", "lark_accounts_base_url", "feishu_open_base_url" and
  // "lark_open_base_url".
  static RegistrationBases FromSettings(const config::Settings& settings);
};

struct RegistrationStart {
  std::string device_code;
  std::string qrcode_url;  // the address to show as a scannable code
  std::string user_code;
  std::chrono::seconds interval{0};
  std::chrono::seconds expires_in{0};
  std::string base_url;  // the account service to poll
};

struct RegistrationStatus {
  std::string status;   // "pending", "slow_down", "domain_switched" or "authorized"
  std::string message;  // shown to the user
  std::string app_id;   // the three below only when "authorized"
  std::string app_secret;
  std::string owner_open_id;
  std::string base_url;  // where the next poll goes
  std::chrono::seconds interval{0};
};

class RegistrationClient {
 public:
  RegistrationClient(RegistrationBases bases, TenantTokenCache& tokens,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Over the context's settings and tenant-token cache.
  static RegistrationClient ForContext(const ::orv::contract::ModuleContext& ctx);

  // name and description are the bot's, sent when not blank.
  Result<RegistrationStart> Begin(const ContextPtr& ctx, std::string_view name, std::string_view description) const;
  // A blank base means the Feishu account service; interval is the caller's current one.
  Result<RegistrationStatus> Poll(const ContextPtr& ctx, std::string_view base_url, std::string_view device_code,
                                  std::chrono::seconds interval) const;
  // base_url is the registration's (the account service the last Poll named); redirect_url may
  // be empty.
  Result<> ConfigureApplication(const ContextPtr& ctx, std::string_view app_id, std::string_view app_secret,
                                std::string_view base_url, std::string_view redirect_url) const;

  const RegistrationBases& bases() const { return bases_; }

 private:
  Result<Json> Request(const ContextPtr& ctx, std::string_view base_url,
                       const std::vector<std::pair<std::string, std::string>>& form) const;

  RegistrationBases bases_;
  TenantTokenCache* tokens_;
  std::chrono::milliseconds timeout_;
};

// The add-ons sent with the code address: preset, the tenant and user scopes, the message
// event and the card callback.
Json DefaultRegistrationAddons();
// Compact JSON, gzip, then base64 with the URL alphabet and no padding.
std::string EncodeRegistrationAddons(const Json& addons);

}  // namespace orv::agent::feishuapi
