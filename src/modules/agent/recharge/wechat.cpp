/*
 * Talks to WeChat Pay in both directions: it signs outgoing order and query calls with the
 * merchant's private key, and checks incoming notifications with the platform's public key before
 * decrypting them. ClientFromSettings loads the stored group and hands it to New, which refuses
 * settings that could not sign a request. Each call then builds its body or URL, has Authorization
 * sign exactly that text, and sends it. Notifications go through VerifyNotify before DecryptNotify
 * parses anything. The methods are const and keep nothing between calls.
 */
#include "modules/agent/recharge/wechat.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "build_settings.h"
#include "common/secret/secret.h"
#include "common/settings_group/definitions.h"
#include "common/settings_group/store.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/httpclient/httpclient.h"

namespace orv::agent::recharge {
namespace {

constexpr std::string_view kNativePath = "/v3/pay/transactions/native";
constexpr std::string_view kQueryPath = "/v3/pay/transactions/out-trade-no/";

// The whole text has to be a number: "12a", " 12", "+12", an empty text and a value beyond 64 bits
// all give nullopt. The end check catches trailing characters, which from_chars alone would
// accept.
std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Accepts both a bare settings object and one wrapped as {"value": {...}}; anything that is not an
// object becomes {}. ClientFromSettings and New both call it, and the second pass changes nothing
// unless the settings themselves hold an object named "value".
Json Inner(const Json& settings) {
  if (!settings.is_object()) return Json::object();
  if (auto it = settings.find("value"); it != settings.end() && it->is_object()) return *it;
  return settings;
}

}  // namespace

std::string WechatBaseURL(const config::Settings& settings) {
  return settings.Sys.ServiceAddress("wechat_pay_base_url", build::kWechatPayBaseURL);
}

std::string StringValue(const Json* value) {
  if (!value || value->is_null()) return "";
  // A text is taken directly because Dump would print it with its JSON quotes; a number such as 5
  // falls through to Dump and gives "5".
  if (value->is_string()) return str::Trim(value->get<std::string>());
  return str::Trim(json::Dump(*value));
}

std::string StringValue(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return StringValue(it == object.end() ? nullptr : &*it);
}

// 12.9 gives 12 and -12.9 gives -12, while the text "12" gives 12 but "12.5" gives 0, since
// ParseInt stops at the dot and refuses the rest. Callers cannot tell a real 0 from an unreadable
// value.
int64_t IntValue(const Json* value) {
  if (!value) return 0;
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) return static_cast<int64_t>(std::trunc(value->get<double>()));
  return ParseInt(StringValue(value)).value_or(0);
}

// The key is parsed first because the constructor needs one, so a bad key is reported before
// missing ids. Only the key and the three ids are required here: an empty notify_url is caught by
// CreateNativeOrder and an empty public key by VerifyNotify, so a client without them can still
// query orders.
Result<WechatClient> WechatClient::New(const Json& settings, std::string base_url, WechatLimits limits) {
  const Json s = Inner(settings);
  auto key = crypto::RsaKey::ParsePrivatePem(StringValue(s, "private_key_pem"));
  if (!key) return Fail("微信支付商户私钥未配置或格式错误");
  WechatClient c(std::move(*key));
  c.appid_ = StringValue(s, "appid");
  c.mchid_ = StringValue(s, "mchid");
  c.serial_no_ = StringValue(s, "merchant_serial_no");
  c.api_v3_key_ = StringValue(s, "api_v3_key");
  c.notify_url_ = StringValue(s, "notify_url");
  c.public_key_id_ = StringValue(s, "wechatpay_public_key_id");
  c.public_key_pem_ = StringValue(s, "wechatpay_public_key_pem");
  if (c.appid_.empty() || c.mchid_.empty() || c.serial_no_.empty())
    return Fail("微信支付配置不完整，请配置 appid、mchid 和商户证书序列号");
  c.base_url_ = std::move(base_url);
  c.limits_ = limits;
  return c;
}

Result<std::string> WechatClient::Authorization(std::string_view method, std::string_view url,
                                                std::string_view body) const {
  const Time now = Time::Now();
  const std::string timestamp = std::to_string(now.Unix());
  const std::string nonce = std::to_string(Time::Now().UnixNano());
  // Each of the five parts ends with a newline, the last one too, so a GET with an empty body ends
  // in two newlines. The url is path and query without the host. The timestamp and nonce signed
  // here must be the very strings put in the header, or WeChat Pay cannot rebuild the message.
  const std::string message = fmt::format("{}\n{}\n{}\n{}\n{}\n", method, url, timestamp, nonce, body);
  auto signature = private_key_.SignSha256(message);
  if (!signature) return Fail(signature.error());
  return fmt::format(R"(WECHATPAY2-SHA256-RSA2048 mchid="{}",nonce_str="{}",signature="{}",timestamp="{}",serial_no="{}")",
                     mchid_, nonce, crypto::Base64Std(*signature), timestamp, serial_no_);
}

Result<Json> WechatClient::CreateNativeOrder(const std::string& out_trade_no, const std::string& description,
                                             int64_t total) const {
  if (notify_url_.empty()) return Fail("微信支付回调地址未配置，Native 下单接口要求填写 notify_url");
  Json amount = Json::object();
  amount["currency"] = "CNY";
  // WeChat Pay counts CNY amounts in fen, so 1 yuan is passed as 100.
  amount["total"] = total;
  Json body = Json::object();
  body["amount"] = amount;
  body["appid"] = appid_;
  body["description"] = description;
  body["mchid"] = mchid_;
  body["notify_url"] = notify_url_;
  body["out_trade_no"] = out_trade_no;
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url_ + std::string(kNativePath);
  // The body is dumped once, and the same string is both signed and sent; a later change to
  // req.body would invalidate the signature.
  req.body = json::Dump(body);
  req.timeout = limits_.order;
  req.connect_timeout = limits_.connect;
  auto auth = Authorization("POST", kNativePath, req.body);
  if (!auth) return Fail(auth.error());
  req.headers = {{"Authorization", *auth}, {"Accept", "application/json"}, {"Content-Type", "application/json"}};
  auto resp = httpclient::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 400) return Fail(fmt::format("HTTP {} {}", resp->status, resp->body));
  auto parsed = json::Parse(resp->body);
  // An answer below 400 that is not a JSON object comes back as {} and still counts as success, so
  // the caller has to check that code_url is there.
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

Result<Json> WechatClient::QueryOrder(const std::string& out_trade_no) const {
  // This one string serves as both the address and the signed text, so the escaped order number
  // and the query must match in both. Signing the path without "?mchid=" would be rejected.
  const std::string url = std::string(kQueryPath) + httpclient::PathSegmentEscape(out_trade_no) +
                          "?mchid=" + httpclient::QueryEscape(mchid_);
  httpclient::Request req;
  req.url = base_url_ + url;
  req.timeout = limits_.query;
  req.connect_timeout = limits_.connect;
  auto auth = Authorization("GET", url, "");
  if (!auth) return Fail(auth.error());
  req.headers = {{"Authorization", *auth}, {"Accept", "application/json"}};
  auto resp = httpclient::Do(req);
  if (!resp) return Fail(resp.error());
  // A missing order gets its own message, apart from the other HTTP failures, which carry the
  // status and the answer's body.
  if (resp->status == 404) return Fail("微信支付订单不存在: " + out_trade_no);
  if (resp->status >= 400) return Fail(fmt::format("微信支付查单失败: HTTP {} {}", resp->status, resp->body));
  auto parsed = json::Parse(resp->body);
  if (!parsed) return Fail(Wrap("解析微信支付查单结果失败", parsed.error()));
  if (!parsed->is_object()) return Fail("解析微信支付查单结果失败: not an object");
  return std::move(*parsed);
}

Result<> WechatClient::VerifyNotify(const http::Headers& headers, std::string_view body, const Time& now) const {
  if (public_key_pem_.empty()) return Fail("微信支付公钥未配置，无法验签支付通知");
  // The serial is compared only when a key id is configured; without one, the signature check
  // alone decides.
  if (!public_key_id_.empty() && headers.Get("Wechatpay-Serial") != public_key_id_) return Fail("微信支付公钥ID不匹配");
  auto key = crypto::RsaKey::ParsePublicPem(public_key_pem_);
  if (!key) return Fail(key.error());
  const std::string timestamp = headers.Get("Wechatpay-Timestamp");
  // The body must be the bytes as received. Parsing and dumping it again could change spacing or
  // key order, and the signature would no longer match.
  const std::string message = fmt::format("{}\n{}\n{}\n", timestamp, headers.Get("Wechatpay-Nonce"), body);
  auto signature = crypto::DecodeBase64Std(headers.Get("Wechatpay-Signature"));
  if (!signature) return Fail("illegal base64 data in Wechatpay-Signature");
  if (auto ok = key->VerifySha256(message, *signature); !ok) return Fail(ok.error());
  // A signed notification replayed later is refused: its time must lie within the window.
  // Compared as bounds around now: a difference could overflow for a timestamp far out.
  auto sent = ParseInt(timestamp);
  const int64_t window = limits_.notify_window.count();
  // Both ends are included: with the default window of 300 seconds, a time 300 seconds before or
  // after now passes and 301 fails. The timestamp is part of the signed message, so it cannot be
  // altered to fit.
  if (!sent || *sent < now.Unix() - window || *sent > now.Unix() + window) return Fail("微信支付通知已过期");
  return Ok();
}

Result<Json> WechatClient::DecryptNotify(const http::Headers& headers, std::string_view body, const Time& now) const {
  // Nothing in the body is read until the signature and the time have passed, so this check has to
  // stay first.
  if (auto ok = VerifyNotify(headers, body, now); !ok) return Fail(ok.error());
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  const Json resource = parsed->is_object() && parsed->contains("resource") && (*parsed)["resource"].is_object()
                            ? (*parsed)["resource"]
                            : Json::object();
  auto ciphertext = crypto::DecodeBase64Std(json::GetString(resource, "ciphertext"));
  if (!ciphertext) return Fail("illegal base64 data in resource.ciphertext");
  // AES-GCM authenticates associated_data along with the ciphertext, so the nonce and the
  // associated data must be the notification's own; a different value makes the decryption fail.
  auto plain = crypto::OpenAesGcmWith(api_v3_key_, json::GetString(resource, "nonce"), *ciphertext,
                                      json::GetString(resource, "associated_data"));
  if (!plain) return Fail(plain.error());
  auto trade = json::Parse(*plain);
  // Decrypted text that is not a JSON object gives {} as a success, so callers must check the
  // trade's fields before acting on them.
  return trade && trade->is_object() ? *trade : Json::object();
}

Result<WechatClient> ClientFromSettings(const orv::contract::ModuleContext& ctx) {
  // A failed load gives the same message as an absent row; the load's own error is not passed on.
  auto stored = settings_group::LoadStoredGroup(ctx.Service<secret::KeyCache>(), *ctx.db, settings_group::kWechatPay);
  if (!stored || !*stored) return Fail("微信支付未启用");
  const Json group = Inner(**stored);
  auto enabled = group.find("enabled");
  if (enabled == group.end() || !enabled->is_boolean() || !enabled->get<bool>()) return Fail("微信支付未启用");
  return WechatClient::New(group, WechatBaseURL(ctx.settings), ctx.Service<WechatLimits>());
}

}  // namespace orv::agent::recharge
