#pragma once
// The WeChat Pay API v3 client of Native payments: orders, queries, request signatures, and the
// check and decryption of payment notifications. Built afresh from the "wechat_pay" settings
// group for every use, so a settings change counts from the next request.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/crypto/rsa.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::recharge {

// Time limits of the calls to WeChat Pay and the age a notification may have. A service of the
// module context; tests put shorter ones in place.
struct WechatLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds order{30'000};
  std::chrono::milliseconds query{20'000};
  std::chrono::seconds notify_window{300};
};

// The payment API's address: the [sys] setting "wechat_pay_base_url" when present, else the
// build's; no trailing "/".
std::string WechatBaseURL(const config::Settings& settings);

// Readers of values taken from WeChat Pay's JSON: the plain printed text, trimmed ("" for
// absent or null), and an integer (a float cut, a text parsed, 0 otherwise).
std::string StringValue(const Json* value);
std::string StringValue(const Json& object, std::string_view key);
int64_t IntValue(const Json* value);

class WechatClient {
 public:
  // From a settings object (its "value" member when that is an object).
  static Result<WechatClient> New(const Json& settings, std::string base_url, WechatLimits limits);

  const std::string& appid() const { return appid_; }
  const std::string& mchid() const { return mchid_; }

  // WeChat Pay's answer (code_url, prepay_id).
  Result<Json> CreateNativeOrder(const std::string& out_trade_no, const std::string& description, int64_t total) const;
  // The trade object of an order.
  Result<Json> QueryOrder(const std::string& out_trade_no) const;
  // The Authorization header value of one request (url: path and query).
  Result<std::string> Authorization(std::string_view method, std::string_view url, std::string_view body) const;
  // The platform signature over timestamp, nonce and body, and the timestamp's age against now.
  Result<> VerifyNotify(const http::Headers& headers, std::string_view body, const Time& now) const;
  // VerifyNotify, then the resource decrypted into the trade object.
  Result<Json> DecryptNotify(const http::Headers& headers, std::string_view body, const Time& now) const;

 private:
  WechatClient(crypto::RsaKey key) : private_key_(std::move(key)) {}

  std::string appid_;
  std::string mchid_;
  std::string serial_no_;
  std::string api_v3_key_;
  std::string notify_url_;
  std::string public_key_id_;
  std::string public_key_pem_;
  crypto::RsaKey private_key_;
  std::string base_url_;
  WechatLimits limits_;
};

// The client of the stored "wechat_pay" group; "微信支付未启用" without a row or unless "enabled"
// is the boolean true.
Result<WechatClient> ClientFromSettings(const orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::recharge
