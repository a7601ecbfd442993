/*
 * Keeps orders in memory and plays the payment side of a Native order. Each request passes the
 * merchant signature check first; a create request then stores an order, and a query reports it as
 * a trade object. Payment happens only when a test calls SetState. Trade and Notify then turn the
 * order into a notification, which Notify returns without sending, so the test delivers it. Two
 * key pairs keep the directions apart: the merchant's verifies requests, the platform's signs
 * notifications. mu_ guards the orders and the counters.
 */
#pragma once
// A stand-in for WeChat Pay API v3 (Native payments) on a loopback port: it checks the
// merchant's request signature, takes Native orders, answers order queries, and makes payment
// notifications signed with its platform key and encrypted with the APIv3 key, as the real
// service sends them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/strings.h"
#include "platform/core/time.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/rsa.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace orv::fakes {

class WechatPay {
 public:
  static constexpr const char* kAppId = "wx-app-1";
  static constexpr const char* kMchId = "1900000001";
  static constexpr const char* kSerialNo = "MERCHANT-SERIAL-1";
  static constexpr const char* kPublicKeyId = "PUB_KEY_ID_0001";
  static constexpr const char* kApiV3Key = "0123456789abcdef0123456789abcdef";  // 32 bytes

  struct Order {
    std::string out_trade_no;
    int64_t total = 0;
    std::string description;
    std::string trade_state = "NOTPAY";
    // Empty until SetState first reports SUCCESS; while empty, the trade object has neither a
    // transaction id nor a success time.
    std::string transaction_id;
  };
  struct Notification {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  // Both key pairs are generated anew for each instance, so settings taken from one fake do not
  // work with another.
  WechatPay()
      : merchant_(crypto::RsaKey::Generate(2048).value()), platform_(crypto::RsaKey::Generate(2048).value()) {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake WeChat Pay: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~WechatPay() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))); }

  std::string URL() const { return "http://" + server_->BoundAddress(); }
  // The merchant's key pair (the system signs with its private half) and the platform's public key.
  std::string MerchantPrivatePem() const { return merchant_.PrivatePem(); }
  std::string MerchantPrivatePemPkcs1() const { return merchant_.PrivatePemPkcs1(); }
  std::string PlatformPublicPem() const { return platform_.PublicPem(); }

  // The "wechat_pay" settings group that points at this fake.
  Json Settings(const std::string& notify_url) const {
    // Carries the merchant's private key and the platform's public key: the halves needed to sign
    // requests this fake accepts and to verify what Notify signs.
    Json s = Json::object();
    s["enabled"] = true;
    s["appid"] = kAppId;
    s["mchid"] = kMchId;
    s["merchant_serial_no"] = kSerialNo;
    s["api_v3_key"] = kApiV3Key;
    s["private_key_pem"] = MerchantPrivatePem();
    s["wechatpay_public_key_id"] = kPublicKeyId;
    s["wechatpay_public_key_pem"] = PlatformPublicPem();
    s["notify_url"] = notify_url;
    return s;
  }

  std::optional<Order> Find(const std::string& out_trade_no) const {
    std::lock_guard lock(mu_);
    auto it = orders_.find(out_trade_no);
    if (it == orders_.end()) return std::nullopt;
    return it->second;
  }
  void SetState(const std::string& out_trade_no, const std::string& state) {
    std::lock_guard lock(mu_);
    // Creates the order when the number is unknown, with total 0, so a later query finds it
    // instead of answering 404.
    auto& o = orders_[out_trade_no];
    o.out_trade_no = out_trade_no;
    o.trade_state = state;
    // The id is given once and kept through later state changes. seq_ is shared by all orders: the
    // first paid order gets "42001", the next "42002".
    if (state == "SUCCESS" && o.transaction_id.empty()) o.transaction_id = "4200" + std::to_string(++seq_);
  }
  // Counts correctly signed queries that name the right mchid, including those for orders that do
  // not exist.
  int Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // Counts requests to any path, since the signature is checked before routing.
  int BadSignatures() const {
    std::lock_guard lock(mu_);
    return bad_signatures_;
  }

  // The trade object of an order as WeChat Pay reports it.
  Json Trade(const std::string& out_trade_no) const {
    std::lock_guard lock(mu_);
    return TradeLocked(out_trade_no);
  }

  // A payment notification for a trade, signed at the given time (now by default).
  Notification Notify(const Json& trade, std::optional<int64_t> unix_time = std::nullopt) const {
    const std::string nonce = "n0nce0123456";  // 12 bytes
    // The nonce and the associated data "transaction" are inputs to AES-GCM, so the same values
    // must appear in the resource below or decryption fails.
    const std::string sealed = crypto::SealAesGcmWith(kApiV3Key, nonce, json::Dump(trade), "transaction").value();
    Json resource = Json::object();
    resource["algorithm"] = "AEAD_AES_256_GCM";
    resource["ciphertext"] = crypto::Base64Std(sealed);
    resource["associated_data"] = "transaction";
    resource["original_type"] = "transaction";
    resource["nonce"] = nonce;
    Json body = Json::object();
    // Derived from the order number alone, so repeated notifications for one trade carry the same
    // id, as a redelivery would.
    body["id"] = "EV-" + json::GetString(trade, "out_trade_no");
    // Fixed whatever the trade's own trade_state says; the real state is inside the encrypted
    // trade.
    body["event_type"] = "TRANSACTION.SUCCESS";
    body["resource_type"] = "encrypt-resource";
    body["resource"] = resource;
    Notification n;
    n.body = json::Dump(body);
    const std::string ts = std::to_string(unix_time.value_or(Time::Now().Unix()));
    const std::string header_nonce = "hdrnonce" + ts;
    // The signature covers the exact bytes of n.body, so the body must be delivered unchanged. For
    // time 1700000000 the signed text is "1700000000", "hdrnonce1700000000" and the body, each
    // followed by a newline. Passing an older unix_time gives a validly signed but stale
    // notification.
    const std::string signature = platform_.SignSha256(ts + "\n" + header_nonce + "\n" + n.body + "\n").value();
    n.headers = {{"Content-Type", "application/json"},
                 {"Wechatpay-Timestamp", ts},
                 {"Wechatpay-Nonce", header_nonce},
                 {"Wechatpay-Signature", crypto::Base64Std(signature)},
                 {"Wechatpay-Serial", kPublicKeyId}};
    return n;
  }

 private:
  Json TradeLocked(const std::string& out_trade_no) const {
    // The caller must hold mu_: Serve already does, and the mutex cannot be locked twice by one
    // thread. An unknown order is reported as NOTPAY with total 0.
    auto it = orders_.find(out_trade_no);
    Json amount = Json::object();
    amount["total"] = it == orders_.end() ? 0 : it->second.total;
    amount["payer_total"] = it == orders_.end() ? 0 : it->second.total;
    amount["currency"] = "CNY";
    Json t = Json::object();
    t["appid"] = kAppId;
    t["mchid"] = kMchId;
    t["out_trade_no"] = out_trade_no;
    t["trade_state"] = it == orders_.end() ? "NOTPAY" : it->second.trade_state;
    t["amount"] = amount;
    if (it != orders_.end() && !it->second.transaction_id.empty()) {
      t["transaction_id"] = it->second.transaction_id;
      t["success_time"] = "2026-01-02T10:20:30+08:00";
    }
    return t;
  }

  // The merchant's Authorization header over method, path with query and body.
  bool SignedByMerchant(const http::Request& r) const {
    const std::string auth = r.Header("Authorization");
    const std::string scheme = "WECHATPAY2-SHA256-RSA2048 ";
    if (auth.rfind(scheme, 0) != 0) return false;
    std::map<std::string, std::string> fields;
    for (const auto& part : str::Split(auth.substr(scheme.size()), ",")) {
      const size_t eq = part.find('=');
      // A part needs at least two characters after the "=", room for the quotes around the value.
      if (eq == std::string::npos || part.size() < eq + 3) return false;
      // Cuts off the quotes: in mchid="1900000001" eq is 5 and the size 18, so 10 characters from
      // position 7 are taken. Only the first "=" splits, so Base64 padding in the signature
      // survives.
      fields[part.substr(0, eq)] = part.substr(eq + 2, part.size() - eq - 3);
    }
    // A missing field reads as an empty string here and so fails the comparison.
    if (fields["mchid"] != kMchId || fields["serial_no"] != kSerialNo) return false;
    // Uses r.target rather than r.path because the query string is signed too. Every part ends in
    // a newline, so a request without a body ends in an empty line.
    const std::string message =
        r.method + "\n" + r.target + "\n" + fields["timestamp"] + "\n" + fields["nonce_str"] + "\n" + r.body + "\n";
    auto sig = crypto::DecodeBase64Std(fields["signature"]);
    return sig && merchant_.VerifySha256(message, *sig).has_value();
  }

  static void Reply(http::ResponseWriter& w, int status, const Json& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(json::Dump(body));
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    // Held for the whole request, so requests are handled one at a time and nothing called from
    // here may lock mu_ again.
    std::lock_guard lock(mu_);
    if (!SignedByMerchant(r)) {
      ++bad_signatures_;
      Json e = {{"code", "SIGN_ERROR"}, {"message", "签名错误"}};
      return Reply(w, 401, e);
    }
    if (r.method == "POST" && r.path == "/v3/pay/transactions/native") {
      auto in = json::Parse(r.body);
      if (!in || json::GetString(*in, "appid") != kAppId || json::GetString(*in, "notify_url").empty())
        return Reply(w, 400, Json{{"code", "PARAM_ERROR"}, {"message", "参数错误"}});
      Order o;
      o.out_trade_no = json::GetString(*in, "out_trade_no");
      o.total = json::GetInt((*in)["amount"], "total");
      o.description = json::GetString(*in, "description");
      // A repeated order number replaces the earlier order, which returns it to NOTPAY and drops
      // its transaction id.
      orders_[o.out_trade_no] = o;
      return Reply(w, 200, Json{{"code_url", "weixin://wxpay/bizpayurl?pr=" + o.out_trade_no}, {"prepay_id", "wx" + o.out_trade_no}});
    }
    const std::string prefix = "/v3/pay/transactions/out-trade-no/";
    // A query with another mchid falls through to the general 404 and is not counted.
    if (r.method == "GET" && r.path.rfind(prefix, 0) == 0 && r.Query("mchid") == kMchId) {
      ++queries_;
      const std::string no = r.path.substr(prefix.size());
      if (!orders_.count(no)) return Reply(w, 404, Json{{"code", "ORDER_NOT_EXIST"}, {"message", "订单不存在"}});
      return Reply(w, 200, TradeLocked(no));
    }
    Reply(w, 404, Json{{"code", "NOT_FOUND"}});
  }

  crypto::RsaKey merchant_;
  crypto::RsaKey platform_;
  mutable std::mutex mu_;
  std::map<std::string, Order> orders_;
  int64_t seq_ = 0;
  int queries_ = 0;
  int bad_signatures_ = 0;
  // Declared last, so it is destroyed before the keys, orders and mutex that its handler uses.
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
