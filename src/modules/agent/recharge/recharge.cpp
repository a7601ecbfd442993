/*
 * Serves the recharge routes: plans on sale and their administration, placing an order, lists of
 * orders and bills, and the payment platform's notice. CreateOrder stores a pending order and gets
 * its payment code; the payment is then noticed by WechatNotify or when the user reads an order or
 * the order list, and each way ends in the crediting of orders.cpp. Handlers return JSON or an
 * error, except WechatNotify, which writes its own response because the platform expects a form of
 * its own. No state is kept between requests outside the database.
 */
#include "modules/agent/recharge/recharge.h"

#include <cmath>

#include "common/auth/auth.h"
#include "common/auth/request.h"
#include "common/handler/body.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/model/billing.h"
#include "modules/agent/recharge/answers.h"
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

// The single-order answer for users and for the retry route; needs_attention is never set here, so
// it does not appear.
Json OrderJson(const RechargeOrder& o) { return record::ToJson(ViewOf(o)); }

// Administrators also see whether an order stopped between the gateway credit and its bill.
OrderView AdminOrderView(const RechargeOrder& o, const Time& now) {
  OrderView v = ViewOf(o);
  v.needs_attention = NeedsAttention(o, now);
  return v;
}

// Newest first by instant (see platform/db/instant.h), ties by id.
const std::string kNewestFirst = db::ByInstant("created_at", "DESC") + ", id DESC";

// Shared by the order and bill lists: the query comes with its filters, and view turns a row into
// what the page holds. Pagination sees the query before order, limit and offset are added, so the
// total covers all matching rows and not just the page.
template <class T, class F>
Result<Json> PageOf(const http::Request& r, db::QueryBuilder<T> query, const std::string& order_by, F view) {
  auth::Page p = auth::Pagination(r, query);
  auto rows = query.Order(order_by).Limit(p.page_size).Offset(p.offset).All();
  if (!rows) return Fail(rows.error());
  // The item type is whatever view returns. rows->front() stands inside decltype and is never run,
  // so an empty result is no problem and gives a page without items.
  record::Page<decltype(view(rows->front()))> page{{}, p.total, p.page, p.page_size, auth::Pages(p.total, p.page_size)};
  for (const auto& row : *rows) page.items.push_back(view(row));
  return record::ToJson(page);
}

Result<Json> ListOfPlans(const ModuleContext& ctx, bool enabled_only) {
  auto q = db::Query(*ctx.db, Plans());
  if (enabled_only) q.Where("\"enabled\" = ?", {db::V(true)});
  // Equal sort orders fall back to the lower price and then the id, so plans keep a stable order
  // even when all have the default 0.
  auto rows = q.Order("\"sort_order\" ASC, \"amount_cent\" ASC, \"id\" ASC").All();
  if (!rows) return Fail(rows.error());
  PlanList list;
  for (const auto& p : *rows) list.items.push_back(ViewOf(p));
  return record::ToJson(list);
}

// Only reads and decodes; the rules for empty and zero values differ between creation and change
// and are left to the handlers.
Result<PlanBody> ReadPlan(const http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  PlanBody p;
  if (auto ok = handler::Decode(*body, p); !ok) return Fail(ok.error());
  return p;
}

// Whole fen, rounded half up; a price that rounds to nothing is refused.
Result<int64_t> Cents(double yuan) {
  // Adding 0.5 before the cast cuts off the fraction gives the rounding: 9.99 yuan become 999.5
  // and then 999 fen, while 0.004 becomes 0.9, so 0 fen, and is refused.
  const auto cents = static_cast<int64_t>(yuan * 100 + 0.5);
  if (cents <= 0) return Fail(response::BadRequest(std::string(kBadBody)));
  return cents;
}

Result<Json> ListPlans(const ModuleContext& ctx, http::Request&, const User&) { return ListOfPlans(ctx, true); }
Result<Json> AdminListPlans(const ModuleContext& ctx, http::Request&, const User&) { return ListOfPlans(ctx, false); }

Result<Json> AdminCreatePlan(const ModuleContext& ctx, http::Request& r, const User& admin) {
  auto p = ReadPlan(r);
  if (!p) return Fail(p.error());
  // Zero is also what an absent number decodes to, so this refuses missing fields and values that
  // are not positive alike.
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
  // Read back so that the answer shows the row as stored, including columns not set above such as
  // created_at.
  auto stored = db::FindById(*ctx.db, Plans(), plan.id);
  if (!stored) return Fail(stored.error());
  return record::ToJson(ViewOf(*stored));
}

Result<Json> AdminUpdatePlan(const ModuleContext& ctx, http::Request& r, const User& admin) {
  auto id = auth::PathID(r, "plan_id");
  if (!id) return Fail(id.error());
  // Looked up before the body is read, so an unknown plan answers 404 even when the body is bad
  // too.
  auto row = db::Query(*ctx.db, Plans()).Where("\"id\" = ?", {db::V(static_cast<int64_t>(*id))}).Take();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(response::NotFound("套餐不存在"));
  auto p = ReadPlan(r);
  if (!p) return Fail(p.error());
  // The changes are made on the record that Modify hands over, not on the row read above. An error
  // from the function, such as a price that rounds to nothing, comes back as the error of the
  // whole call.
  auto plan = db::Modify<RechargePlan>(*ctx.db, Plans(), "\"id\" = ?", {db::V((*row)->id)},
                                       [&](RechargePlan& rec) -> Result<> {
                                         // An empty name and zero amounts mean "keep", while
                                         // description and sort_order are always replaced. A
                                         // client that changes only the price must therefore send
                                         // those two again, or they become empty and 0.
                                         if (!p->name.empty()) rec.name = p->name;
                                         rec.description = p->description;
                                         if (p->amount_yuan > 0) {
                                           auto cents = Cents(p->amount_yuan);
                                           if (!cents) return Fail(cents.error());
                                           rec.amount_cent = *cents;
                                         }
                                         if (p->quota_amount > 0) rec.quota_amount = p->quota_amount;
                                         rec.sort_order = p->sort_order;
                                         // The optional tells an absent value from false, so a
                                         // plan is taken off sale only when the body says so.
                                         if (p->enabled) rec.enabled = *p->enabled;
                                         rec.updated_by = admin.id;
                                         return Ok();
                                       });
  // The plan can be deleted between the lookup and the change; that is answered like an id that
  // never existed.
  if (!plan && db::IsRowMissing(plan.error())) return Fail(response::NotFound("套餐不存在"));
  if (!plan) return Fail(plan.error());
  return record::ToJson(ViewOf(*plan));
}

Result<Json> AdminDeletePlan(const ModuleContext& ctx, http::Request& r, const User&) {
  auto id = auth::PathID(r, "plan_id");
  if (!id) return Fail(id.error());
  (void)db::DeleteWhere(*ctx.db, Plans(), "\"id\" = ?", {db::V(static_cast<int64_t>(*id))});
  // The answer does not depend on whether a plan had this id, so a repeated delete gives the same
  // result.
  return record::ToJson(PlanDeleted{});
}

// "RC", the local time as yyyyMMddHHmmss, and the current nanoseconds modulo 1,000,000.
std::string NewOutTradeNo() {
  // The first 19 characters are the date and time without the offset: "2025-03-04T05:06:07" leaves
  // the 14 digits 20250304050607.
  const std::string local = Time::Now().RFC3339();
  std::string digits;
  for (char c : local.substr(0, 19))
    if (c >= '0' && c <= '9') digits.push_back(c);
  // The last part is not padded with zeros, so its length varies: 456789 adds six digits and 42
  // adds two. The whole number has 17 to 22 characters.
  return "RC" + digits + std::to_string(Time::Now().UnixNano() % 1'000'000);
}

// A placed order that cannot be paid: closed with the reason.
Error CloseAtCreation(const ModuleContext& ctx, RechargeOrder& order, const std::string& reason) {
  // The row is kept instead of deleted, so the user's list shows the attempt and credit_error says
  // why it failed. The caller only has to return the error, which carries the same reason with
  // status 400.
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
  OrderBody wanted;
  // A body that does not decode, a missing plan_id and one of 0 or less all get the same answer.
  if (!handler::Decode(*body, wanted) || !wanted.plan_id || *wanted.plan_id <= 0)
    return Fail(response::BadRequest(std::string(kBadBody)));
  // The enabled filter is part of the query, so a plan off sale answers 404 just like an unknown
  // one.
  auto plan = db::Query(*ctx.db, Plans()).Where("\"id\" = ? AND \"enabled\" = ?", {db::V(*wanted.plan_id), db::V(true)}).Take();
  if (!plan) return Fail(plan.error());
  if (!*plan) return Fail(response::NotFound("充值套餐不存在或已停用"));

  // Price and quota are copied from the plan, so a later change of the plan affects neither the
  // amount ApplyWechatTrade compares nor the quota that is credited.
  RechargeOrder order;
  order.user_id = user.id;
  order.plan_id = (*plan)->id;
  order.amount_cent = (*plan)->amount_cent;
  order.quota_amount = (*plan)->quota_amount;
  order.status = std::string(kPending);
  order.pay_channel = "wechat_native";
  // 30 * 60 is 1800 seconds from now. The current offset is passed along so that the text is in
  // local time; ApplyWechatTrade parses it again to close an order that was not paid in time.
  order.expires_at = Time::FromUnix(Time::Now().Unix() + 30 * 60, 0, Time::Now().offset_seconds).RFC3339();
  order.out_trade_no = NewOutTradeNo();
  // Stored before the platform hears of the order number, so a notice that arrives early finds its
  // row, and a failure below has a row to close.
  if (auto ok = db::Insert(*ctx.db, model::RechargeOrderModel(), order); !ok) return Fail(ok.error());

  auto client = ClientFromSettings(ctx);
  // The settings are read only now, so a missing configuration also leaves a closed order with its
  // reason.
  if (!client) return Fail(CloseAtCreation(ctx, order, client.error().message));
  auto native = client->CreateNativeOrder(order.out_trade_no, "AI额度充值-" + (*plan)->name, order.amount_cent);
  if (!native) return Fail(CloseAtCreation(ctx, order, "微信下单失败: " + native.error().message));
  // The code is what the user scans. Both values are set on the object as well as in the row, so
  // the answer below needs no second read.
  order.code_url = StringValue(*native, "code_url");
  order.prepay_id = StringValue(*native, "prepay_id");
  (void)db::UpdateById(*ctx.db, model::RechargeOrderModel(), order.id,
                       {{"code_url", db::V(order.code_url)}, {"prepay_id", db::V(order.prepay_id)}});
  return OrderJson(order);
}

Result<Json> ListMyOrders(const ModuleContext& ctx, http::Request& r, const User& user) {
  // Runs before the page is read, so payments made since the last visit show up in it. At most the
  // ten newest open orders are checked, and a failed check does not stop the list.
  SyncUserOpenOrders(ctx, user.id, 10);
  auto q = db::Query(*ctx.db, model::RechargeOrderModel()).Where("\"user_id\" = ?", {db::V(user.id)});
  return PageOf(r, std::move(q), kNewestFirst, [](const RechargeOrder& o) { return ViewOf(o); });
}

Result<Json> GetMyOrder(const ModuleContext& ctx, http::Request& r, const User& user) {
  // The user is part of the condition, so another user's order number answers 404 just like an
  // unknown one.
  auto row = db::Query(*ctx.db, model::RechargeOrderModel())
                 .Where("\"out_trade_no\" = ? AND \"user_id\" = ?", {db::V(r.Param("out_trade_no")), db::V(user.id)})
                 .Take();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(response::NotFound("订单不存在"));
  RechargeOrder order = std::move(**row);
  // A failed sync does not fail the request. Part of it may already be stored, for example trade
  // columns written before a credit failed, so the order is read afresh and not answered from the
  // old copy.
  if (auto synced = SyncOrderFromWechat(ctx, order); !synced) {
    log::Printf("[Recharge] 同步微信订单失败 out_trade_no={} err={}", order.out_trade_no, synced.error().message);
    auto fresh = db::FindById(*ctx.db, model::RechargeOrderModel(), order.id);
    if (!fresh) return Fail(fresh.error());
    order = std::move(*fresh);
  }
  return OrderJson(order);
}

Result<Json> ListMyBills(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto q = db::Query(*ctx.db, Bills()).Where("\"user_id\" = ?", {db::V(user.id)});
  return PageOf(r, std::move(q), kNewestFirst, [](const QuotaBill& b) { return ViewOf(b); });
}

Result<Json> AdminListOrders(const ModuleContext& ctx, http::Request& r, const User&) {
  auto q = db::Query(*ctx.db, model::RechargeOrderModel());
  // Both filters are optional and combine when given. The status is compared as sent, so an
  // unknown one gives an empty page and no error; a user_id of 0 or less does not filter.
  if (std::string status = r.Query("status"); !status.empty()) q.Where("\"status\" = ?", {db::V(status)});
  if (int64_t uid = auth::IntQuery(r, "user_id", 0); uid > 0) q.Where("\"user_id\" = ?", {db::V(uid)});
  // One moment for the whole page, so all its rows are judged against the same time.
  const Time now = Time::Now();
  return PageOf(r, std::move(q), kNewestFirst,
                [&now](const RechargeOrder& o) { return AdminOrderView(o, now); });
}

Result<Json> AdminListBills(const ModuleContext& ctx, http::Request& r, const User&) {
  auto q = db::Query(*ctx.db, Bills());
  if (int64_t uid = auth::IntQuery(r, "user_id", 0); uid > 0) q.Where("\"user_id\" = ?", {db::V(uid)});
  return PageOf(r, std::move(q), kNewestFirst, [](const QuotaBill& b) { return ViewOf(b); });
}

Result<Json> AdminRetryCredit(const ModuleContext& ctx, http::Request& r, const User& admin) {
  auto id = auth::PathID(r, "order_id");
  if (!id) return Fail(id.error());
  auto row = db::Query(*ctx.db, model::RechargeOrderModel()).Where("\"id\" = ?", {db::V(static_cast<int64_t>(*id))}).Take();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(response::NotFound("订单不存在"));
  RechargeOrder order = std::move(**row);
  // Passing the administrator's id puts it on the bill and lets CreditOrder settle an order stuck
  // in "crediting". An order already credited, or one whose credit began less than ten minutes
  // ago, is no error and is answered as it stands, so the status in the answer tells the outcome.
  if (auto ok = CreditOrder(ctx, order, admin.id); !ok) return Fail(response::BadRequest(ok.error().message));
  return OrderJson(order);
}

// The payment platform's answer: {"code", "message"}; a failure also carries "detail".
void Answer(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  NotifyAnswer answer{std::string(code), std::string(message), std::nullopt};
  // The code decides, not the status number, so each FAIL answer repeats its message in detail.
  if (code != "SUCCESS") answer.detail = answer.message;
  response::WriteJSON(w, status, record::ToJson(answer));
}

// A notice of the payment platform is a JSON object with its encrypted resource; anything else
// is refused before the settings are read.
bool LooksLikeNotice(const http::Request& r) {
  // Checks the shape only. Whether the notice is genuine is decided later by DecryptNotify, which
  // needs the settings.
  auto parsed = auth::ParseBody(r);
  if (!parsed || !parsed->is_object()) return false;
  auto resource = parsed->find("resource");
  return resource != parsed->end() && resource->is_object();
}

// Answers 400 when the notice itself is at fault and 500 when the same notice could succeed later,
// since the platform sends again after a 500. The steps go from cheap to costly: shape, settings,
// signature and decryption, order lookup, then the trade. A notice sent twice is harmless, because
// a credited order keeps its status and CreditOrder is not called for it.
void WechatNotify(const ModuleContext& ctx, http::ResponseWriter& w, http::Request& r) {
  if (!LooksLikeNotice(r)) {
    log::Printf("[Recharge] 微信支付回调不是支付通知 body_bytes={}", r.body.size());
    return Answer(w, 400, "FAIL", "支付通知格式错误");
  }
  auto client = ClientFromSettings(ctx);
  if (!client) {
    log::Printf("[Recharge] 微信支付回调读取配置失败 err={}", client.error().message);
    return Answer(w, 500, "FAIL", "微信支付配置不可用");
  }
  // Gets the body exactly as received, as a signature covers the original bytes and not a parsed
  // copy. Everything below uses only the trade this returns.
  auto trade = client->DecryptNotify(r.headers, r.body, Time::Now());
  if (!trade) {
    log::Printf("[Recharge] 微信支付回调验签或解密失败 err={}", trade.error().message);
    return Answer(w, 400, "FAIL", "支付通知验签或解密失败");
  }
  const std::string out_trade_no = StringValue(*trade, "out_trade_no");
  if (out_trade_no.empty()) {
    log::Printf("[Recharge] 微信支付回调缺少商户订单号");
    return Answer(w, 400, "FAIL", "支付通知缺少商户订单号");
  }
  auto row = db::Query(*ctx.db, model::RechargeOrderModel()).Where("\"out_trade_no\" = ?", {db::V(out_trade_no)}).Take();
  // A failed query and a missing order get the same answer; only the log tells them apart.
  if (!row || !*row) {
    log::Printf("[Recharge] 微信支付回调订单不存在 out_trade_no={} err={}", out_trade_no,
                row ? std::string("record not found") : row.error().message);
    return Answer(w, 500, "FAIL", "充值订单不存在");
  }
  RechargeOrder order = std::move(**row);
  // The raw body goes along so that it is stored on the order next to the decrypted trade.
  if (auto applied = ApplyWechatTrade(ctx, order, *client, *trade, r.body); !applied) {
    log::Printf("[Recharge] 微信支付回调数据校验失败 out_trade_no={} err={}", out_trade_no, applied.error().message);
    return Answer(w, 500, "FAIL", applied.error().message);
  }
  // A failed credit is logged but still answered with SUCCESS: the payment is recorded, and the
  // credit can be tried again by a later sync of the user's orders or by an administrator.
  if (order.status == kPaid || order.status == kCreditFailed) {
    if (auto credited = CreditOrder(ctx, order); credited)
      log::Printf("[Recharge] 微信支付订单已入账 out_trade_no={}", out_trade_no);
    else
      log::Printf("[Recharge] 微信支付已成功但入账失败 out_trade_no={} err={}", out_trade_no, credited.error().message);
  }
  Answer(w, 200, "SUCCESS", "成功");
}

}  // namespace

// Ties each path to its handler, its access level and its entry in the API document. The context
// parameter is unnamed because handlers receive theirs with each call. Types given to Takes and
// Answers should match what the handler decodes and returns, as nothing here compares them.
void Register(orv::contract::Group group, const ModuleContext&) {
  // Shared by the two administrators' lists, which read user_id in the same way.
  const orv::contract::QueryParam user_filter = {"user_id", "integer", false, "only this user's (when above 0)"};
  group.Get("/recharge/plans", Access::kSignedIn, ListPlans)
      .Does("Plans", "The recharge plans on sale")
      .Answers<PlanList>();
  group.Post("/recharge/orders", Access::kSignedIn, CreateOrder)
      .Does("CreateOrder", "Orders a recharge plan: the payment code to scan")
      .Takes<OrderBody>().Answers<OrderView>()
      .Fails(404, "No plan of that id on sale");
  group.Get("/recharge/orders", Access::kSignedIn, ListMyOrders)
      .Does("Orders", "A page of the caller's orders")
      .Answers<record::Page<OrderView>>().Paged();
  group.Get("/recharge/orders/{out_trade_no}", Access::kSignedIn, GetMyOrder)
      .Does("Order", "One of the caller's orders, its payment checked")
      .Answers<OrderView>();
  group.Get("/recharge/bills", Access::kSignedIn, ListMyBills)
      .Does("Bills", "A page of the caller's bills")
      .Answers<record::Page<BillView>>().Paged();
  // Open because the payment platform has no account to sign in with; DecryptNotify has to accept
  // the notice before any order is looked up.
  group.Post("/recharge/wechat/notify", Access::kOpen, WechatNotify)
      .Does("PaymentNotify", "Takes the payment platform's signed notice of a payment")
      .TakesFree("the payment platform's signed notification; its resource is decrypted into the trade")
      .Answers<NotifyAnswer>();
  group.Get("/recharge/admin/plans", Access::kAdmin, AdminListPlans)
      .Does("AdminPlans", "Every recharge plan, on sale or not")
      .Answers<PlanList>();
  group.Post("/recharge/admin/plans", Access::kAdmin, AdminCreatePlan)
      .Does("AdminCreatePlan", "Creates a recharge plan")
      .Takes<PlanBody>().Answers<PlanView>();
  group.Put("/recharge/admin/plans/{plan_id}", Access::kAdmin, AdminUpdatePlan)
      .Does("AdminUpdatePlan", "Changes a recharge plan")
      .Takes<PlanBody>().Answers<PlanView>();
  group.Delete("/recharge/admin/plans/{plan_id}", Access::kAdmin, AdminDeletePlan)
      .Does("AdminDeletePlan", "Deletes a recharge plan")
      .Answers<PlanDeleted>();
  group.Get("/recharge/admin/orders", Access::kAdmin, AdminListOrders)
      .Does("AdminOrders", "A page of every user's orders")
      .Answers<record::Page<OrderView>>()
      .Paged()
      .Query({"status", "string", false, "only orders in this status"})
      .Query(user_filter);
  group.Get("/recharge/admin/bills", Access::kAdmin, AdminListBills)
      .Does("AdminBills", "A page of every user's bills")
      .Answers<record::Page<BillView>>()
      .Paged()
      .Query(user_filter);
  // Also the way to settle an order that needs_attention marks, in which case the gateway is not
  // credited again.
  group.Post("/recharge/admin/orders/{order_id}/retry-credit", Access::kAdmin, AdminRetryCredit)
      .Does("AdminRetryCredit", "Credits a paid order whose crediting failed")
      .TakesNothing()
      .Answers<OrderView>();
}

}  // namespace orv::agent::recharge
