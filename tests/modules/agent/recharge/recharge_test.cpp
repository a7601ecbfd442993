// Recharge plans, orders, payment notifications, crediting and bills, against a fake gateway
// and a fake WeChat Pay on loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "fakes/newapi_gateway.h"
#include "fakes/wechat_pay.h"
#include "modules/agent/model/billing.h"
#include "modules/agent/newapi/service.h"
#include "modules/agent/recharge/orders.h"
#include "modules/agent/recharge/wechat.h"
#include "platform/db/mapper.h"
#include "support/backoffice_fixture.h"

namespace orv::agent::recharge {
namespace {

using test::HttpResponse;

// Held in a base class instead of as members of RechargeTest, because bases are constructed in
// declaration order: the fakes must be up before BackofficeTest's constructor is handed
// wechat.URL(), and they are destroyed only after the server fixture is gone.
struct Fakes {
  fakes::NewAPIGateway gateway;
  fakes::WechatPay wechat;
};

// The helpers follow the life of an order. CreatePlan makes a plan, PlaceOrder buys it as user_,
// and PaidOrder also marks the trade paid at the fake WeChat. PostNotify then delivers the news to
// the server, while Order, Bills and Adds look at the result in the database and at the gateway.
class RechargeTest : protected Fakes, public test::BackofficeTest {
 protected:
  RechargeTest() : BackofficeTest("wechat_pay_base_url = " + wechat.URL() + "/\n") {}

  void SetUp() override {
    BackofficeTest::SetUp();
    server_.server().Services().Emplace<newapi::CallLimits>(
        newapi::CallLimits{std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)});
    Json g = Json::object();
    g["enabled"] = true;
    g["base_url"] = gateway.URL();
    g["admin_username"] = gateway.AdminName();
    g["admin_password"] = gateway.AdminPassword();
    // The opening balance of a new gateway account, in yuan. It is part of the balances that bills
    // report, so changing it shifts the expected after_quota values.
    g["default_quota"] = 1;
    Put("newapi_service", g);
    Put("wechat_pay", wechat.Settings(server_.URL("/api/agent/recharge/wechat/notify")));
  }

  void Put(const std::string& key, const Json& value) {
    Json body = Json::object();
    body["value"] = value;
    Ok("PUT", "/api/config/" + key, body);
  }

  int64_t CreatePlan(double yuan, double quota, bool enabled = true) {
    Json body = {{"name", "plan"}, {"amount_yuan", yuan}, {"quota_amount", quota}, {"enabled", enabled}};
    return json::GetInt(Ok("POST", "/api/agent/recharge/admin/plans", body), "id");
  }
  // Bought as the plain user, so the order belongs to user_ and shows up in that user's own lists.
  Json PlaceOrder(int64_t plan_id) {
    auto r = Call("POST", "/api/agent/recharge/orders", user_, Json{{"plan_id", plan_id}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  HttpResponse PostNotify(const fakes::WechatPay::Notification& n) {
    test::HttpRequest req;
    req.method = "POST";
    req.url = server_.URL("/api/agent/recharge/wechat/notify");
    req.headers = n.headers;
    req.body = n.body;
    return test::Fetch(req);
  }
  model::RechargeOrder Order(const std::string& no) {
    return db::Query(DB(), model::RechargeOrderModel()).Where("\"out_trade_no\" = ?", {db::V(no)}).First().value();
  }
  std::vector<model::QuotaBill> Bills() { return db::Query(DB(), model::QuotaBillModel()).All().value(); }
  // add-quota calls of the given yuan (the account's default quota is 1 yuan).
  int Adds(double yuan) {
    int n = 0;
    // Adds(30) counts the calls whose value is exactly 30 * 500000 = 15000000. Each comparison
    // yields 0 or 1, so the sum is the number of matches, and a 1 yuan add of 500000 is left out.
    for (const auto& a : gateway.QuotaAdds()) n += a.value == static_cast<int64_t>(yuan * 500000);
    return n;
  }
  // Only the fake WeChat knows of the payment when this returns; the server's row stays pending
  // until a notification or a lookup brings the result. The default price of 12.5 yuan is the 1250
  // fen that the amount checks below refer to.
  std::string PaidOrder(double yuan = 12.5, double quota = 30) {
    const std::string no = json::GetString(PlaceOrder(CreatePlan(yuan, quota)), "out_trade_no");
    wechat.SetState(no, "SUCCESS");
    return no;
  }
};

TEST_F(RechargeTest, PlansArePricedInWholeFen) {
  // With no plans the list must be an empty array, not null.
  EXPECT_EQ(Ok("GET", "/api/agent/recharge/admin/plans")["items"], Json::array());
  // The price is rounded to the nearest fen, not cut: 0.29 * 100 is slightly below 29 as a double,
  // and cutting would give 28. 9.995 lies just under 999.5 fen, so it becomes 999. A price that
  // rounds to no fen at all, such as 0.004, is refused like 0 and -1.
  struct Case {
    double yuan;
    int status;
    int64_t cents;
  } cases[] = {{19.9, 200, 1990}, {0.29, 200, 29}, {9.995, 200, 999}, {0.004, 400, 0}, {0, 400, 0}, {-1, 400, 0}};
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/agent/recharge/admin/plans", admin_,
                  Json{{"name", "p"}, {"amount_yuan", c.yuan}, {"quota_amount", 1}});
    EXPECT_EQ(r.status, c.status) << c.yuan;
    if (c.status == 200) {
      EXPECT_EQ(json::GetInt(Parse(r), "amount_cent"), c.cents) << c.yuan;
    }
  }
  const int64_t id = CreatePlan(5, 10, false);
  // A blank name and a zero quota count as not given, so the stored "plan" and 10 stay, and the
  // absent enabled field leaves the plan disabled.
  auto updated = Ok("PUT", "/api/agent/recharge/admin/plans/" + std::to_string(id), Json{{"name", ""}, {"quota_amount", 0}});
  EXPECT_EQ(json::GetString(updated, "name"), "plan");
  EXPECT_EQ(json::GetDouble(updated, "quota_amount"), 10);
  // The fallback is true so that an answer without the field fails as well.
  EXPECT_FALSE(json::GetBool(updated, "enabled", true));
  EXPECT_EQ(Call("PUT", "/api/agent/recharge/admin/plans/" + std::to_string(id), admin_, Json{{"amount_yuan", 0.001}}).status, 400);
  // The three plans accepted in the loop were posted without an enabled field, so leaving it out
  // means enabled.
  EXPECT_EQ(Parse(Call("GET", "/api/agent/recharge/plans", user_))["items"].size(), 3u);  // the disabled one is not offered

  auto refused = Call("POST", "/api/agent/recharge/orders", user_, Json{{"plan_id", id}});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(Detail(refused), "充值套餐不存在或已停用");
  // A plan that cannot be bought leaves no order row, unlike an order that fails later at the
  // payment step.
  EXPECT_EQ(db::Query(DB(), model::RechargeOrderModel()).Count().value(), 0);
  // Deleting a plan that does not exist still answers ok.
  EXPECT_EQ(json::GetBool(Ok("DELETE", "/api/agent/recharge/admin/plans/9999"), "ok"), true);
}

TEST_F(RechargeTest, AdministratorRoutesRefusePlainUsers) {
  // No plan or order with id 1 was made in this test, so a 403 instead of a 404 shows that the
  // administrator check comes before the lookup.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/agent/recharge/admin/plans"},        {"POST", "/api/agent/recharge/admin/plans"},
      {"PUT", "/api/agent/recharge/admin/plans/1"},      {"DELETE", "/api/agent/recharge/admin/plans/1"},
      {"GET", "/api/agent/recharge/admin/orders"},       {"GET", "/api/agent/recharge/admin/bills"},
      {"POST", "/api/agent/recharge/admin/orders/1/retry-credit"},
  };
  for (const auto& [method, path] : routes) {
    auto r = Call(method, path, user_, Json::object());
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(Detail(r), "仅管理员可操作") << path;
  }
}

TEST_F(RechargeTest, APaidOrderIsCreditedOnceWithOneBill) {
  const Json placed = PlaceOrder(CreatePlan(12.5, 30));
  const std::string no = json::GetString(placed, "out_trade_no");
  EXPECT_EQ(json::GetString(placed, "status"), "pending");
  EXPECT_EQ(json::GetString(placed, "code_url"), "weixin://wxpay/bizpayurl?pr=" + no);
  // The exact field count, like the 13 for a bill further down, makes a field added to or dropped
  // from the answer fail here.
  EXPECT_EQ(placed.size(), 18u);
  EXPECT_TRUE(no.starts_with("RC"));
  EXPECT_GE(no.size(), 17u);
  EXPECT_LE(no.size(), 22u);
  // Fatal, because the next lines dereference the result.
  ASSERT_TRUE(wechat.Find(no));
  // 12.5 yuan is sent to WeChat as 1250 fen.
  EXPECT_EQ(wechat.Find(no)->total, 1250);
  EXPECT_EQ(wechat.Find(no)->description, "AI额度充值-plan");

  wechat.SetState(no, "SUCCESS");
  const auto note = wechat.Notify(wechat.Trade(no));
  auto answered = PostNotify(note);
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(Parse(answered), (Json{{"code", "SUCCESS"}, {"message", "成功"}}));

  auto order = Order(no);
  EXPECT_EQ(order.status, "credited");
  // The payment time comes from the trade, not from the server's clock, and keeps its +08:00
  // offset.
  EXPECT_EQ(order.paid_at, "2026-01-02T10:20:30+08:00");
  // The notification is stored exactly as received, still in its envelope.
  EXPECT_EQ(order.notify_raw_json, note.body);
  EXPECT_EQ(Adds(30), 1);
  auto bills = Parse(Call("GET", "/api/agent/recharge/bills", user_));
  ASSERT_EQ(json::GetInt(bills, "total"), 1);
  const Json bill = bills["items"][0];
  EXPECT_EQ(bill.size(), 13u);
  EXPECT_EQ(json::GetDouble(bill, "quota_amount"), 30);
  EXPECT_EQ(json::GetDouble(bill, "before_quota"), 0);
  EXPECT_EQ(json::GetDouble(bill, "after_quota"), 31);  // 1 yuan of the new account + 30
  EXPECT_EQ(json::GetString(bill, "remark"), "微信充值订单 " + no);
  // No administrator took part; a credit made through the retry route carries the administrator's
  // id instead.
  EXPECT_TRUE(bill["operator_id"].is_null());

  // The same notification again, the user's list and the single order: nothing more.
  EXPECT_EQ(PostNotify(note).status, 200);
  // Looking at orders can itself bring them up to date with WeChat, so both reads come before the
  // adds and bills are counted again.
  EXPECT_EQ(json::GetString(Parse(Call("GET", "/api/agent/recharge/orders/" + no, user_)), "status"), "credited");
  EXPECT_EQ(json::GetInt(Parse(Call("GET", "/api/agent/recharge/orders", user_)), "total"), 1);
  EXPECT_EQ(Adds(30), 1);
  EXPECT_EQ(Bills().size(), 1u);
  EXPECT_EQ(wechat.BadSignatures(), 0);
}

// Three callers post the same notification while the third of the four lists the orders, which
// also syncs the pending order with WeChat. Whoever loses the race must still get a 200, since a
// non-success answer to a notification makes WeChat send it again.
TEST_F(RechargeTest, ConcurrentNotificationsAndASyncCreditOnce) {
  const std::string no = PaidOrder();
  const auto note = wechat.Notify(wechat.Trade(no));
  std::vector<std::thread> callers;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates. The values are read only after the joins.
  std::vector<long> statuses(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop variable changes while the thread runs.
    callers.emplace_back([&, i] {
      statuses[i] = i == 2 ? Call("GET", "/api/agent/recharge/orders", user_).status : PostNotify(note).status;
    });
  }
  for (auto& t : callers) t.join();
  for (long s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(Order(no).status, "credited");
  EXPECT_EQ(Adds(30), 1);
  EXPECT_EQ(Bills().size(), 1u);
}

TEST_F(RechargeTest, RefusedNotificationsChangeNothing) {
  const std::string no = PaidOrder();
  const Json trade = wechat.Trade(no);
  // Builds a correctly signed notice around changed amounts, so that only the comparison with the
  // order's 1250 fen can refuse it.
  auto with_amount = [&](int64_t payer_total, int64_t total) {
    Json t = trade;
    t["amount"]["payer_total"] = payer_total;
    t["amount"]["total"] = total;
    return wechat.Notify(t);
  };
  // Takes the notification by value and edits the copy after signing, so that the signature no
  // longer fits the headers.
  auto header = [](fakes::WechatPay::Notification n, const std::string& name, const std::string& value) {
    for (auto& [k, v] : n.headers)
      if (k == name) v = value;
    return n;
  };
  fakes::WechatPay::Notification altered_body = wechat.Notify(trade);
  // One letter is swapped after signing. The body keeps its length and is still valid JSON, so the
  // signature check and not the format check has to catch it.
  altered_body.body.replace(altered_body.body.find("TRANSACTION"), 1, "X");
  Json other_merchant = trade;
  other_merchant["mchid"] = "1900000002";

  // Keeps the headers of a properly signed notice and swaps only the body. The format message
  // expected for these cases shows that the shape is checked before the signature.
  auto garbage = [&](std::string body) {
    fakes::WechatPay::Notification n = wechat.Notify(trade);
    n.body = std::move(body);
    return n;
  };

  // A notice that is none, or whose signature does not hold, is the sender's mistake (400); a
  // signed notice that this server cannot take is its own failure (500).
  struct Case {
    std::string name;
    fakes::WechatPay::Notification note;
    int status;
    std::string message;
  } cases[] = {
      {"no JSON", garbage("garbage"), 400, "支付通知格式错误"},
      {"no resource", garbage(R"({"id": "x"})"), 400, "支付通知格式错误"},
      {"a JSON array", garbage("[1, 2]"), 400, "支付通知格式错误"},
      {"altered body", altered_body, 400, "支付通知验签或解密失败"},
      {"altered nonce", header(wechat.Notify(trade), "Wechatpay-Nonce", "other"), 400, "支付通知验签或解密失败"},
      {"other key id", header(wechat.Notify(trade), "Wechatpay-Serial", "PUB_KEY_ID_0002"), 400, "支付通知验签或解密失败"},
      {"six minutes old", wechat.Notify(trade, Time::Now().Unix() - 360), 400, "支付通知验签或解密失败"},
      {"signed at the least timestamp", wechat.Notify(trade, INT64_MIN), 400, "支付通知验签或解密失败"},
      {"signed at the greatest timestamp", wechat.Notify(trade, INT64_MAX), 400, "支付通知验签或解密失败"},
      {"payer paid one fen more", with_amount(1251, 1250), 500, "微信支付金额不匹配: wechat=1251 order=1250"},
      {"no amount at all", with_amount(0, 0), 500, "微信支付金额不匹配: wechat=0 order=1250"},
      {"another merchant", wechat.Notify(other_merchant), 500, "微信支付结果的商户号或 appid 不匹配"},
  };
  // Besides the plain age limit, which 360 seconds exceeds, the two extreme timestamps matter: a
  // plain subtraction such as now - INT64_MIN overflows a signed 64-bit integer, so the age check
  // has to hold without it.
  for (const auto& c : cases) {
    auto r = PostNotify(c.note);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(json::SortedKeys(Parse(r)), json::SortedKeys(Json{{"code", "FAIL"}, {"message", c.message}, {"detail", c.message}}))
        << c.name;
    // Read again after each case, so a change is blamed on the case that made it and the next case
    // starts from a pending order.
    auto order = Order(no);
    EXPECT_EQ(order.status, "pending") << c.name;
    // The raw notice is not kept even when its signature was good and only the amount or the
    // merchant was wrong.
    EXPECT_EQ(order.notify_raw_json, "") << c.name;
    EXPECT_FALSE(order.wechat_transaction_id) << c.name;
  }
  EXPECT_EQ(Adds(30), 0);
  EXPECT_TRUE(Bills().empty());

  Json unknown = trade;
  // Validly signed and otherwise unchanged, so the refusal comes from looking up the order.
  unknown["out_trade_no"] = "RC000";
  EXPECT_EQ(json::GetString(Parse(PostNotify(wechat.Notify(unknown))), "message"), "充值订单不存在");
}

TEST_F(RechargeTest, APaidOrderNeverMovesBack) {
  const std::string no = PaidOrder();
  ASSERT_EQ(PostNotify(wechat.Notify(wechat.Trade(no))).status, 200);
  Json closed = wechat.Trade(no);
  closed["trade_state"] = "CLOSED";
  // The new transaction id is a marker: finding it on the order afterwards proves that the notice
  // was processed and not dropped early, while the status and closed_at stayed as they were.
  closed["transaction_id"] = "4200999";
  EXPECT_EQ(PostNotify(wechat.Notify(closed)).status, 200);
  auto order = Order(no);
  EXPECT_EQ(order.status, "credited");
  EXPECT_EQ(order.closed_at, "");
  EXPECT_EQ(order.wechat_transaction_id, "4200999");  // the trade's own columns follow the last result

  // An unpaid order past its expiry closes when it is looked at.
  const std::string late = json::GetString(PlaceOrder(CreatePlan(1, 1)), "out_trade_no");
  // The expiry is moved into the past directly in the database, so the test need not wait. The GET
  // below is what closes the order.
  ASSERT_TRUE(db::UpdateWhere(DB(), model::RechargeOrderModel(), {{"expires_at", db::V("2020-01-01T00:00:00Z")}},
                              "\"out_trade_no\" = ?", {db::V(late)}));
  auto seen = Parse(Call("GET", "/api/agent/recharge/orders/" + late, user_));
  EXPECT_EQ(json::GetString(seen, "status"), "closed");
  EXPECT_EQ(json::GetString(seen, "credit_error"), "订单超过支付有效期，已自动关闭");
}

TEST_F(RechargeTest, FailedCreditsAreRetriedAndAStoppedCreditIsSettledWithoutASecond) {
  const std::string no = PaidOrder();
  gateway.RefuseQuota(true);
  // WeChat still gets a 200, because the payment itself was recorded. The failed credit is kept on
  // the order for an administrator to retry.
  ASSERT_EQ(PostNotify(wechat.Notify(wechat.Trade(no))).status, 200);
  auto order = Order(no);
  EXPECT_EQ(order.status, "credit_failed");
  EXPECT_EQ(order.credit_error, "NewAPI 增加额度失败");
  // The route takes the numeric id of the row, not the out_trade_no.
  const std::string retry = "/api/agent/recharge/admin/orders/" + std::to_string(order.id) + "/retry-credit";
  auto refused = Call("POST", retry, admin_);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Detail(refused), "NewAPI 增加额度失败");

  gateway.RefuseQuota(false);
  EXPECT_EQ(json::GetString(Ok("POST", retry), "status"), "credited");
  ASSERT_EQ(Bills().size(), 1u);
  EXPECT_EQ(Bills()[0].operator_id, admin_id_);
  // The refused attempts do not appear in the gateway's list, so exactly one add is expected after
  // the successful retry.
  EXPECT_EQ(Adds(30), 1);

  // Nothing was paid for this order, and a retry must not become a way to credit it.
  auto pending = PlaceOrder(CreatePlan(2, 2));
  auto not_paid = Call("POST", "/api/agent/recharge/admin/orders/" + std::to_string(json::GetInt(pending, "id")) + "/retry-credit", admin_);
  EXPECT_EQ(Detail(not_paid), "订单状态不允许入账: pending");

  // Orders claimed for crediting: a fresh one is left to the request that holds it; one that
  // stopped long ago is flagged to administrators and settled without calling the gateway.
  const std::string fresh = PaidOrder(3, 3);
  const std::string stopped = PaidOrder(4, 4);
  // Puts both orders into the state left by a request that claimed an order and has not finished
  // with it.
  ASSERT_TRUE(DB().Exec("UPDATE recharge_orders SET status = 'crediting' WHERE out_trade_no IN (?, ?)",
                        {db::V(fresh), db::V(stopped)}));
  // Only the age of updated_at separates an abandoned claim from a live one, so this row alone is
  // moved back in time.
  ASSERT_TRUE(DB().Exec("UPDATE recharge_orders SET updated_at = '2020-01-01 00:00:00+00:00' WHERE out_trade_no = ?",
                        {db::V(stopped)}));
  auto listed = Ok("GET", "/api/agent/recharge/admin/orders?status=crediting");
  ASSERT_EQ(listed["items"].size(), 2u);
  for (const auto& item : listed["items"])
    EXPECT_EQ(json::GetBool(item, "needs_attention"), json::GetString(item, "out_trade_no") == stopped);

  // The answer is a success with the status unchanged: another request may still be at work on
  // this order, and a second credit could double it.
  EXPECT_EQ(json::GetString(Ok("POST", "/api/agent/recharge/admin/orders/" + std::to_string(Order(fresh).id) + "/retry-credit"), "status"),
            "crediting");
  EXPECT_EQ(json::GetString(Ok("POST", "/api/agent/recharge/admin/orders/" + std::to_string(Order(stopped).id) + "/retry-credit"), "status"),
            "credited");
  // The stopped order became credited without an add. Nobody can tell whether the earlier request
  // reached the gateway, so calling it again might credit twice.
  EXPECT_EQ(Adds(3) + Adds(4), 0);
  auto bills = Parse(Call("GET", "/api/agent/recharge/admin/bills?user_id=" + std::to_string(user_id_), admin_));
  // One bill for the retried 30 yuan order and one for the settled order; the fresh order has
  // none.
  ASSERT_EQ(json::GetInt(bills, "total"), 2);
  // The settled order's bill is listed first. No balance was read from the gateway for it, so
  // before_quota is null and not 0.
  EXPECT_TRUE(bills["items"][0]["before_quota"].is_null());
  EXPECT_EQ(json::GetInt(bills["items"][0], "operator_id"), admin_id_);
}

TEST_F(RechargeTest, OrdersPlacedWhilePaymentIsOffAreClosed) {
  // The empty argument leaves the notification address blank, which matters only once the switch
  // is really on.
  Json off = wechat.Settings("");
  off["enabled"] = "true";  // a text is not the switch
  Put("wechat_pay", off);
  const int64_t plan = CreatePlan(1, 1);
  auto r = Call("POST", "/api/agent/recharge/orders", user_, Json{{"plan_id", plan}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Detail(r), "微信支付未启用");

  off["enabled"] = true;  // on, but without a notification address
  Put("wechat_pay", off);
  r = Call("POST", "/api/agent/recharge/orders", user_, Json{{"plan_id", plan}});
  EXPECT_EQ(Detail(r), "微信下单失败: 微信支付回调地址未配置，Native 下单接口要求填写 notify_url");

  // Both failed attempts left a row. Sorting by id puts the attempt with payment off first and the
  // one without an address second.
  auto orders = db::Query(DB(), model::RechargeOrderModel()).Order("\"id\"").All().value();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].status, "closed");
  EXPECT_EQ(orders[0].credit_error, "微信支付未启用");
  // The second order is stamped as closed too, so a failed placement does not linger as pending.
  EXPECT_NE(orders[1].closed_at, "");
}

// Needs no server: the client is built straight from settings, and a bad key or a missing field
// must show up when it is built, not at the first payment.
TEST(WechatClientKeys, PrivateKeyFormsAndValueReaders) {
  fakes::WechatPay pay;
  struct Case {
    std::string name;
    std::string pem;
    bool ok;
  } cases[] = {
      {"pkcs8", pay.MerchantPrivatePem(), true},
      {"pkcs1", pay.MerchantPrivatePemPkcs1(), true},
      {"no pem block", "not a key", false},
      {"a public key", pay.PlatformPublicPem(), false},
  };
  for (const auto& c : cases) {
    Json s = pay.Settings("http://notify");
    s["private_key_pem"] = c.pem;
    // The settings are passed inside a "value" wrapper here and bare further down.
    auto client = WechatClient::New(Json{{"value", s}}, pay.URL(), WechatLimits{});
    EXPECT_EQ(client.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // Text without a PEM block and a valid PEM of the wrong kind give the same message.
      EXPECT_EQ(client.error().message, "微信支付商户私钥未配置或格式错误") << c.name;
    }
  }
  Json s = pay.Settings("http://notify");
  // A serial number of blanks counts as missing.
  s["merchant_serial_no"] = " ";
  EXPECT_EQ(WechatClient::New(s, pay.URL(), WechatLimits{}).error().message,
            "微信支付配置不完整，请配置 appid、mchid 和商户证书序列号");

  const Json values = json::Parse(R"({"f": 12.9, "i": 7, "s": " 42 ", "t": true, "x": "4x", "n": null})").value();
  // Fractions are cut, not rounded: 12.9 gives 12. Text is read after trimming, so " 42 " gives
  // 42, but it must be a number as a whole: "4x" gives 0, not 4.
  EXPECT_EQ(IntValue(&values["f"]), 12);
  EXPECT_EQ(IntValue(&values["s"]), 42);
  EXPECT_EQ(IntValue(&values["x"]), 0);
  // Numbers and booleans are turned into text, while null and a missing key both read as empty.
  EXPECT_EQ(StringValue(values, "i"), "7");
  EXPECT_EQ(StringValue(values, "t"), "true");
  EXPECT_EQ(StringValue(values, "n"), "");
  EXPECT_EQ(StringValue(values, "missing"), "");
}

}  // namespace
}  // namespace orv::agent::recharge
