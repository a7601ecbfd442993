#include "modules/agent/recharge/recharge.h"

#include <cmath>

#include "common/auth/auth.h"
#include "common/auth/request.h"
#include "common/response/envelope.h"
#include "common/response/response.h"
#include "modules/agent/model/billing.h"
#include "modules/agent/recharge/orders.h"
#include "platform/core/logf.h"
#include "platform/db/instant.h"
#include "platform/db/mapper.h"

namespace orv::agent::recharge {
namespace {

using orv::contract::Access;
using orv::contract::ModuleContext;
using identity::User;
using model::QuotaBill;
using model::RechargeOrder;
using model::RechargePlan;

constexpr std::string_view kBadBody = auth::kBadBody;

const auto& Plans() { return model::RechargePlanModel(); }
const auto& Bills() { return model::QuotaBillModel(); }

Json PlanView(const RechargePlan& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["description"] = p.description;
  j["amount_cent"] = p.amount_cent;
  j["amount_yuan"] = static_cast<double>(p.amount_cent) / 100;
  j["quota_amount"] = p.quota_amount;
  j["sort_order"] = p.sort_order;
  j["enabled"] = p.enabled;
  j["created_at"] = json::FromTime(p.created_at);
  j["updated_at"] = json::FromTime(p.updated_at);
  return j;
}

Json OrderView(const RechargeOrder& o) {
  Json j = Json::object();
  j["id"] = o.id;
  j["user_id"] = o.user_id;
  j["plan_id"] = o.plan_id;
  j["out_trade_no"] = o.out_trade_no;
  j["wechat_transaction_id"] = json::OrNull(o.wechat_transaction_id);
  j["amount_cent"] = o.amount_cent;
  j["amount_yuan"] = static_cast<double>(o.amount_cent) / 100;
  j["quota_amount"] = o.quota_amount;
  j["status"] = o.status;
  j["pay_channel"] = o.pay_channel;
  j["code_url"] = o.code_url;
  j["expires_at"] = o.expires_at;
  j["paid_at"] = o.paid_at;
  j["credited_at"] = o.credited_at;
  j["closed_at"] = o.closed_at;
  j["credit_error"] = o.credit_error;
  j["created_at"] = json::FromTime(o.created_at);
  j["updated_at"] = json::FromTime(o.updated_at);
  return j;
}

// Administrators also see whether an order stopped between the gateway credit and its bill.
Json AdminOrderView(const RechargeOrder& o, const Time& now) {
  Json j = OrderView(o);
  j["needs_attention"] = NeedsAttention(o, now);
  return j;
}

// Newest first by instant (see platform/db/instant.h), ties by id.
const std::string kNewestFirst = db::ByInstant("created_at", "DESC") + ", id DESC";

template <class T, class F>
Result<Json> PageOf(const http::Request& r, db::QueryBuilder<T> query, const std::string& order_by, F view) {
  auth::Page p = auth::Pagination(r, query);
  auto rows = query.Order(order_by).Limit(p.page_size).Offset(p.offset).All();
  if (!rows) return Fail(rows.error());
  Json items = Json::array();
  for (const auto& row : *rows) items.push_back(view(row));
  return response::PageResponse(std::move(items), p.total, p.page, p.page_size);
}

Result<Json> PlanList(const ModuleContext& ctx, bool enabled_only) {
  auto q = db::Query(*ctx.db, Plans());
  if (enabled_only) q.Where("\"enabled\" = ?", {db::V(true)});
  auto rows = q.Order("\"sort_order\" ASC, \"amount_cent\" ASC, \"id\" ASC").All();
  if (!rows) return Fail(rows.error());
  Json items = Json::array();
  for (const auto& p : *rows) items.push_back(PlanView(p));
  Json out = Json::object();
  out["items"] = std::move(items);
  return out;
}

struct PlanPayload {
  std::string name;
  std::string description;
  double amount_yuan = 0;
  double quota_amount = 0;
  int64_t sort_order = 0;
  std::optional<bool> enabled;
};

Result<double> BodyNumber(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return Fail(response::BadRequest(std::string(kBadBody)));
  return it->get<double>();
}

Result<PlanPayload> ReadPlan(const http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  PlanPayload p;
  auto name = auth::BodyString(*body, "name");
  auto description = auth::BodyString(*body, "description");
  auto amount = BodyNumber(*body, "amount_yuan");
  auto quota = BodyNumber(*body, "quota_amount");
  auto sort = auth::BodyInt(*body, "sort_order");
  auto enabled = auth::BodyBool(*body, "enabled");
  if (!name || !description || !amount || !quota || !sort || !enabled) return Fail(response::BadRequest(std::string(kBadBody)));
  p.name = *name;
  p.description = *description;
  p.amount_yuan = *amount;
  p.quota_amount = *quota;
  p.sort_order = sort->value_or(0);
  p.enabled = *enabled;
  return p;
}

// Whole fen, rounded half up; a price that rounds to nothing is refused.
Result<int64_t> Cents(double yuan) {
  const auto cents = static_cast<int64_t>(yuan * 100 + 0.5);
  if (cents <= 0) return Fail(response::BadRequest(std::string(kBadBody)));
  return cents;
}

Result<Json> ListPlans(const ModuleContext& ctx, http::Request&, const User&) { return PlanList(ctx, true); }
Result<Json> AdminListPlans(const ModuleContext& ctx, http::Request&, const User&) { return PlanList(ctx, false); }

Result<Json> AdminCreatePlan(const ModuleContext& ctx, http::Request& r, const User& admin) {
  auto p = ReadPlan(r);
  if (!p) return Fail(p.error());
  if (p->name.empty() || p->amount_yuan <= 0 || p->quota_amount <= 0) return Fail(response::BadRequest(std::string(kBadBody)));
  auto cents = Cents(p->amount_yuan);
  if (!cents) return Fail(cents.error());
  RechargePlan plan;
  plan.name = p->name;
  plan.description = p->description;
  plan.amount_cent = *cents;
  plan.quota_amount = p->quota_amount;
  plan.sort_order = p->sort_order;
  plan.enabled = p->enabled.value_or(true);
  plan.created_by = admin.id;
  plan.updated_by = admin.id;
  // Written column by column so that a false "enabled" is kept over the column's default.
  if (auto ok = db::InsertColumns(*ctx.db, Plans(), plan,
                                  {"name", "description", "amount_cent", "quota_amount", "sort_order", "enabled",
                                   "created_by", "updated_by"});
      !ok)
    return Fail(ok.error());
  auto stored = db::FindById(*ctx.db, Plans(), plan.id);
  if (!stored) return Fail(stored.error());
  return PlanView(*stored);
}

Result<Json> AdminUpdatePlan(const ModuleContext& ctx, http::Request& r, const User& admin) {
  auto id = auth::PathID(r, "plan_id");
  if (!id) return Fail(id.error());
  auto row = db::Query(*ctx.db, Plans()).Where("\"id\" = ?", {db::V(static_cast<int64_t>(*id))}).Take();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(response::NotFound("套餐不存在"));
  auto p = ReadPlan(r);
  if (!p) return Fail(p.error());
  RechargePlan plan = std::move(**row);
  if (!p->name.empty()) plan.name = p->name;
  plan.description = p->description;
  if (p->amount_yuan > 0) {
    auto cents = Cents(p->amount_yuan);
    if (!cents) return Fail(cents.error());
    plan.amount_cent = *cents;
  }
  if (p->quota_amount > 0) plan.quota_amount = p->quota_amount;
  plan.sort_order = p->sort_order;
  if (p->enabled) plan.enabled = *p->enabled;
  plan.updated_by = admin.id;
  if (auto ok = db::UpdateById(*ctx.db, Plans(), plan.id,
                               {{"name", db::V(plan.name)},
                                {"description", db::V(plan.description)},
                                {"amount_cent", db::V(plan.amount_cent)},
                                {"quota_amount", db::V(plan.quota_amount)},
                                {"sort_order", db::V(plan.sort_order)},
                                {"enabled", db::V(plan.enabled)},
                                {"updated_by", db::V(admin.id)}});
      !ok)
    return Fail(ok.error());
  auto stored = db::FindById(*ctx.db, Plans(), plan.id);
  if (!stored) return Fail(stored.error());
  return PlanView(*stored);
}

Result<Json> AdminDeletePlan(const ModuleContext& ctx, http::Request& r, const User&) {
  auto id = auth::PathID(r, "plan_id");
  if (!id) return Fail(id.error());
  (void)db::DeleteWhere(*ctx.db, Plans(), "\"id\" = ?", {db::V(static_cast<int64_t>(*id))});
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

// "RC", the local time as yyyyMMddHHmmss, and the current nanoseconds modulo 1,000,000.
std::string NewOutTradeNo() {
  const std::string local = Time::Now().RFC3339();
  std::string digits;
  for (char c : local.substr(0, 19))
    if (c >= '0' && c <= '9') digits.push_back(c);
  return "RC" + digits + std::to_string(Time::Now().UnixNano() % 1'000'000);
}

// A placed order that cannot be paid: closed with the reason.
Error CloseAtCreation(const ModuleContext& ctx, RechargeOrder& order, const std::string& reason) {
  order.status = std::string(kClosed);
  order.closed_at = NowText();
  order.credit_error = reason;
  (void)db::UpdateById(*ctx.db, model::RechargeOrderModel(), order.id,
                       {{"status", db::V(order.status)}, {"closed_at", db::V(order.closed_at)}, {"credit_error", db::V(reason)}});
  return response::BadRequest(reason);
}

Result<Json> CreateOrder(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto plan_id = auth::BodyInt(*body, "plan_id");
  if (!plan_id || !*plan_id || **plan_id <= 0) return Fail(response::BadRequest(std::string(kBadBody)));
  auto plan = db::Query(*ctx.db, Plans()).Where("\"id\" = ? AND \"enabled\" = ?", {db::V(**plan_id), db::V(true)}).Take();
  if (!plan) return Fail(plan.error());
  if (!*plan) return Fail(response::NotFound("充值套餐不存在或已停用"));

  RechargeOrder order;
  order.user_id = user.id;
  order.plan_id = (*plan)->id;
  order.amount_cent = (*plan)->amount_cent;
  order.quota_amount = (*plan)->quota_amount;
  order.status = std::string(kPending);
  order.pay_channel = "wechat_native";
  order.expires_at = Time::FromUnix(Time::Now().Unix() + 30 * 60, 0, Time::Now().offset_seconds).RFC3339();
  order.out_trade_no = NewOutTradeNo();
  if (auto ok = db::Insert(*ctx.db, model::RechargeOrderModel(), order); !ok) return Fail(ok.error());

  auto client = ClientFromSettings(ctx);
  if (!client) return Fail(CloseAtCreation(ctx, order, client.error().message));
  auto native = client->CreateNativeOrder(order.out_trade_no, "AI额度充值-" + (*plan)->name, order.amount_cent);
  if (!native) return Fail(CloseAtCreation(ctx, order, "微信下单失败: " + native.error().message));
  order.code_url = StringValue(*native, "code_url");
  order.prepay_id = StringValue(*native, "prepay_id");
  (void)db::UpdateById(*ctx.db, model::RechargeOrderModel(), order.id,
                       {{"code_url", db::V(order.code_url)}, {"prepay_id", db::V(order.prepay_id)}});
  return OrderView(order);
}

Result<Json> ListMyOrders(const ModuleContext& ctx, http::Request& r, const User& user) {
  SyncUserOpenOrders(ctx, user.id, 10);
  auto q = db::Query(*ctx.db, model::RechargeOrderModel()).Where("\"user_id\" = ?", {db::V(user.id)});
  return PageOf(r, std::move(q), kNewestFirst, OrderView);
}

Result<Json> GetMyOrder(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto row = db::Query(*ctx.db, model::RechargeOrderModel())
                 .Where("\"out_trade_no\" = ? AND \"user_id\" = ?", {db::V(r.Param("out_trade_no")), db::V(user.id)})
                 .Take();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(response::NotFound("订单不存在"));
  RechargeOrder order = std::move(**row);
  if (auto synced = SyncOrderFromWechat(ctx, order); !synced) {
    log::Printf("[Recharge] 同步微信订单失败 out_trade_no={} err={}", order.out_trade_no, synced.error().message);
    auto fresh = db::FindById(*ctx.db, model::RechargeOrderModel(), order.id);
    if (!fresh) return Fail(fresh.error());
    order = std::move(*fresh);
  }
  return OrderView(order);
}

Result<Json> ListMyBills(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto q = db::Query(*ctx.db, Bills()).Where("\"user_id\" = ?", {db::V(user.id)});
  return PageOf(r, std::move(q), kNewestFirst, BillView);
}

Result<Json> AdminListOrders(const ModuleContext& ctx, http::Request& r, const User&) {
  auto q = db::Query(*ctx.db, model::RechargeOrderModel());
  if (std::string status = r.Query("status"); !status.empty()) q.Where("\"status\" = ?", {db::V(status)});
  if (int64_t uid = auth::IntQuery(r, "user_id", 0); uid > 0) q.Where("\"user_id\" = ?", {db::V(uid)});
  const Time now = Time::Now();
  return PageOf(r, std::move(q), kNewestFirst,
                [&now](const RechargeOrder& o) { return AdminOrderView(o, now); });
}

Result<Json> AdminListBills(const ModuleContext& ctx, http::Request& r, const User&) {
  auto q = db::Query(*ctx.db, Bills());
  if (int64_t uid = auth::IntQuery(r, "user_id", 0); uid > 0) q.Where("\"user_id\" = ?", {db::V(uid)});
  return PageOf(r, std::move(q), kNewestFirst, BillView);
}

Result<Json> AdminRetryCredit(const ModuleContext& ctx, http::Request& r, const User& admin) {
  auto id = auth::PathID(r, "order_id");
  if (!id) return Fail(id.error());
  auto row = db::Query(*ctx.db, model::RechargeOrderModel()).Where("\"id\" = ?", {db::V(static_cast<int64_t>(*id))}).Take();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(response::NotFound("订单不存在"));
  RechargeOrder order = std::move(**row);
  if (auto ok = CreditOrder(ctx, order, admin.id); !ok) return Fail(response::BadRequest(ok.error().message));
  return OrderView(order);
}

void Answer(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  Json j = Json::object();
  j["code"] = std::string(code);
  j["message"] = std::string(message);
  response::WriteJSON(w, status, j);
}

void WechatNotify(const ModuleContext& ctx, http::ResponseWriter& w, http::Request& r) {
  auto client = ClientFromSettings(ctx);
  if (!client) {
    log::Printf("[Recharge] 微信支付回调读取配置失败 err={}", client.error().message);
    return Answer(w, 500, "FAIL", "微信支付配置不可用");
  }
  auto trade = client->DecryptNotify(r.headers, r.body, Time::Now());
  if (!trade) {
    log::Printf("[Recharge] 微信支付回调验签或解密失败 err={}", trade.error().message);
    return Answer(w, 500, "FAIL", "支付通知验签或解密失败");
  }
  const std::string out_trade_no = StringValue(*trade, "out_trade_no");
  if (out_trade_no.empty()) {
    log::Printf("[Recharge] 微信支付回调缺少商户订单号");
    return Answer(w, 500, "FAIL", "支付通知缺少商户订单号");
  }
  auto row = db::Query(*ctx.db, model::RechargeOrderModel()).Where("\"out_trade_no\" = ?", {db::V(out_trade_no)}).Take();
  if (!row || !*row) {
    log::Printf("[Recharge] 微信支付回调订单不存在 out_trade_no={} err={}", out_trade_no,
                row ? std::string("record not found") : row.error().message);
    return Answer(w, 500, "FAIL", "充值订单不存在");
  }
  RechargeOrder order = std::move(**row);
  if (auto applied = ApplyWechatTrade(ctx, order, *client, *trade, r.body); !applied) {
    log::Printf("[Recharge] 微信支付回调数据校验失败 out_trade_no={} err={}", out_trade_no, applied.error().message);
    return Answer(w, 500, "FAIL", applied.error().message);
  }
  if (order.status == kPaid || order.status == kCreditFailed) {
    if (auto credited = CreditOrder(ctx, order); credited)
      log::Printf("[Recharge] 微信支付订单已入账 out_trade_no={}", out_trade_no);
    else
      log::Printf("[Recharge] 微信支付已成功但入账失败 out_trade_no={} err={}", out_trade_no, credited.error().message);
  }
  Answer(w, 200, "SUCCESS", "成功");
}

}  // namespace

void Register(orv::contract::Group group, const ModuleContext&) {
  group.Get("/recharge/plans", Access::kSignedIn, ListPlans);
  group.Post("/recharge/orders", Access::kSignedIn, CreateOrder);
  group.Get("/recharge/orders", Access::kSignedIn, ListMyOrders);
  group.Get("/recharge/orders/{out_trade_no}", Access::kSignedIn, GetMyOrder);
  group.Get("/recharge/bills", Access::kSignedIn, ListMyBills);
  group.Post("/recharge/wechat/notify", Access::kOpen, WechatNotify);
  group.Get("/recharge/admin/plans", Access::kAdmin, AdminListPlans);
  group.Post("/recharge/admin/plans", Access::kAdmin, AdminCreatePlan);
  group.Put("/recharge/admin/plans/{plan_id}", Access::kAdmin, AdminUpdatePlan);
  group.Delete("/recharge/admin/plans/{plan_id}", Access::kAdmin, AdminDeletePlan);
  group.Get("/recharge/admin/orders", Access::kAdmin, AdminListOrders);
  group.Get("/recharge/admin/bills", Access::kAdmin, AdminListBills);
  group.Post("/recharge/admin/orders/{order_id}/retry-credit", Access::kAdmin, AdminRetryCredit);
}

}  // namespace orv::agent::recharge
