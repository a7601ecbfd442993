/*
 * Moves a recharge order from its payment to the credit of the user's quota. SyncOrderFromWechat
 * fetches the trade, ApplyWechatTrade checks and records it, and CreditOrder claims a paid order,
 * credits the gateway and writes the bill. The row in the database is the only shared state: each
 * status change is an UPDATE whose WHERE names the statuses it may leave, so of several requests
 * handling one order a single one gets to credit it. The caller's order object is refreshed from
 * the row or set to match it, so callers should read order.status after a success.
 */
#include "modules/agent/recharge/orders.h"

#include <fmt/format.h>

#include "modules/agent/newapi/newapi.h"
#include "platform/core/logf.h"
#include "platform/db/instant.h"
#include "platform/db/mapper.h"

namespace orv::agent::recharge {
namespace {

using model::QuotaBill;
using model::RechargeOrder;

const auto& Orders() { return model::RechargeOrderModel(); }

// Replaces the whole object with the stored row. Callers use it after conditional updates, since a
// count of rows does not tell which status the order has now. On a failure the object is left as
// it was.
Result<> Reload(db::Executor& ex, RechargeOrder& order) {
  auto row = db::Query(ex, Orders()).Where("\"id\" = ?", {db::V(order.id)}).Take();
  if (!row) return Fail(row.error());
  if (!*row) return Fail("订单不存在");
  order = std::move(**row);
  return Ok();
}

// With success_only the answer tells whether the order was credited; without it, any recharge bill
// of the order is found, so that WriteCredited can reuse it. No bill is an empty optional, not an
// error.
Result<std::optional<QuotaBill>> RechargeBill(db::Executor& ex, int64_t order_id, bool success_only) {
  auto q = db::Query(ex, model::QuotaBillModel()).Where("\"order_id\" = ? AND \"bill_type\" = ?", {db::V(order_id), db::V("recharge")});
  if (success_only) q.Where("\"operation_status\" = ?", {db::V("success")});
  return q.Take();
}

// The order's "crediting" ends in "credit_failed" with the reason.
void MarkCreditFailed(db::Executor& ex, RechargeOrder& order, const std::string& reason) {
  (void)db::UpdateWhere(ex, Orders(), {{"status", db::V(kCreditFailed)}, {"credit_error", db::V(reason)}},
                        "\"id\" = ? AND \"status\" = ?", {db::V(order.id), db::V(kCrediting)});
  // The caller's copy is set here too, so it shows the failure without another read.
  order.status = std::string(kCreditFailed);
  order.credit_error = reason;
}

// What differs between a normal credit and an administrator's settlement. before and after are
// null for a settlement, because no gateway call was made that could tell the balances.
struct BillValues {
  std::optional<double> before;
  std::optional<double> after;
  std::optional<int64_t> newapi_user_id;
  std::string remark;
  std::optional<int64_t> operator_id;
};

// The recharge bill and the "credited" status in one transaction, from "crediting" only.
Result<> WriteCredited(const orv::contract::ModuleContext& ctx, RechargeOrder& order, const BillValues& v) {
  // Taken once before the transaction, so the row and the caller's object get the same time.
  const std::string credited_at = NowText();
  auto done = ctx.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto existing = RechargeBill(tx, order.id, false);
    if (!existing) return Fail(existing.error());
    // Starting from the bill already there makes the save below an update of it, which keeps one
    // recharge bill for each order.
    QuotaBill bill = *existing ? **existing : QuotaBill{};
    bill.user_id = order.user_id;
    bill.order_id = order.id;
    bill.bill_type = "recharge";
    bill.direction = "income";
    bill.quota_amount = order.quota_amount;
    bill.before_quota = v.before;
    bill.after_quota = v.after;
    bill.new_api_user_id = v.newapi_user_id;
    bill.operation_status = "success";
    bill.remark = v.remark;
    bill.operator_id = v.operator_id;
    // The bill is saved before the status moves, and both belong to one transaction, so no order
    // becomes "credited" without its bill.
    auto saved = *existing ? db::Update(tx, model::QuotaBillModel(), bill) : db::Insert(tx, model::QuotaBillModel(), bill);
    if (!saved) return Fail(saved.error());
    auto moved = db::UpdateWhere(tx, Orders(),
                                 {{"status", db::V(kCredited)}, {"credited_at", db::V(credited_at)}, {"credit_error", db::V("")}},
                                 "\"id\" = ? AND \"status\" = ?", {db::V(order.id), db::V(kCrediting)});
    if (!moved) return Fail(moved.error());
    // Zero rows mean that the order has left "crediting" meanwhile. Failing here gives up the bill
    // saved above along with the transaction.
    if (*moved != 1) return Fail("订单状态已变化，未写入账单");
    return Ok();
  });
  if (!done) {
    // The quota is at the gateway: the order stays "crediting" for an administrator.
    (void)db::UpdateWhere(*ctx.db, Orders(), {{"credit_error", db::V("入账记录写入失败: " + done.error().message)}},
                          "\"id\" = ? AND \"status\" = ?", {db::V(order.id), db::V(kCrediting)});
    log::Printf("[Recharge] 额度已增加但入账记录写入失败 out_trade_no={} err={}", order.out_trade_no, done.error().message);
    return done;
  }
  // Reached only after the commit, so the caller's object never claims a credit that was not
  // recorded.
  order.status = std::string(kCredited);
  order.credited_at = credited_at;
  order.credit_error.clear();
  return Ok();
}

std::string Remark(const RechargeOrder& order) { return "微信充值订单 " + order.out_trade_no; }

// Claims a paid order and credits the gateway; the bill and "credited" follow.
Result<> ClaimAndCredit(const orv::contract::ModuleContext& ctx, RechargeOrder& order, std::optional<int64_t> operator_id) {
  auto& ex = *ctx.db;
  // This update is the lock. When two requests find the same "paid" order, the first changes one
  // row and goes on, while the second matches none, since the status is "crediting" by then, and
  // returns without calling the gateway. The check and the change must stay in this one statement.
  auto claimed = db::UpdateWhere(ex, Orders(), {{"status", db::V(kCrediting)}, {"credit_error", db::V("")}},
                                 "\"id\" = ? AND \"status\" IN (?, ?)",
                                 {db::V(order.id), db::V(kPaid), db::V(kCreditFailed)});
  if (!claimed) return Fail(claimed.error());
  // The reload makes this a success even though nothing was credited here; order.status tells how
  // far the other request has come.
  if (*claimed != 1) return Reload(ex, order);  // another request holds it, or it moved
  order.status = std::string(kCrediting);
  order.credit_error.clear();

  auto user = db::Query(ex, identity::UserModel()).Where("\"id\" = ?", {db::V(order.user_id)}).Take();
  // Nothing has reached the gateway yet, so the claim ends in "credit_failed", from which a later
  // attempt can claim the order again. A failed user query is handled like a missing user.
  if (!user || !*user) {
    MarkCreditFailed(ex, order, "订单用户不存在");
    return Fail("订单用户不存在");
  }
  // Called after the claim and outside any transaction. From a successful return until
  // WriteCredited commits, "crediting" is the only sign in the database that quota may have been
  // added, so no step in between may put the order back to a status that can be claimed.
  newapi::Credit credit = newapi::CreditUser(newapi::EnvOf(ctx), **user, order.quota_amount);
  if (!credit.ok) {
    MarkCreditFailed(ex, order, "NewAPI 增加额度失败");
    return Fail("NewAPI 增加额度失败");
  }
  return WriteCredited(ctx, order, {credit.before, credit.after, (*user)->newapi_user_id, Remark(order), operator_id});
}

}  // namespace

std::string NowText() { return Time::Now().RFC3339(); }

// The age counts from the row's last update and must exceed ten minutes: an order last updated at
// 12:00:00 is not stale at 12:10:00 but is at 12:10:01.
bool NeedsAttention(const model::RechargeOrder& order, const Time& now) {
  return order.status == kCrediting && now.instant - order.updated_at.instant > kStaleCrediting;
}

Result<> CreditOrder(const orv::contract::ModuleContext& ctx, model::RechargeOrder& order, std::optional<int64_t> operator_id) {
  auto& ex = *ctx.db;
  // The caller's copy may be old, for example read before a slow query to the payment platform, so
  // the decisions below start from the stored row.
  if (auto ok = Reload(ex, order); !ok) return ok;
  if (order.status == kCredited) return Ok();

  // Looked up before the status is considered: a successful bill proves the credit, and claiming
  // such an order again would add the quota twice.
  auto bill = RechargeBill(ex, order.id, true);
  if (!bill) return Fail(bill.error());
  if (*bill) {
    // Credited already, whatever the status says: only the status follows.
    const std::string credited_at = order.credited_at.empty() ? NowText() : order.credited_at;
    auto moved = db::UpdateWhere(ex, Orders(), {{"status", db::V(kCredited)}, {"credited_at", db::V(credited_at)}},
                                 "\"id\" = ? AND \"status\" <> ?", {db::V(order.id), db::V(kCredited)});
    if (!moved) return Fail(moved.error());
    return Reload(ex, order);
  }

  // From here on the order has no successful bill. Paid and failed orders are claimed, "crediting"
  // is left alone or settled, and "pending" or "closed" ends in the error at the bottom.
  if (order.status == kPaid || order.status == kCreditFailed) return ClaimAndCredit(ctx, order, operator_id);
  if (order.status == kCrediting) {
    // A credit under way, or one that stopped between the gateway and its bill. An
    // administrator settles the stopped one: it is recorded as credited without a second
    // credit (the gateway may have received the first), with the operator on the bill.
    if (!operator_id || !NeedsAttention(order, Time::Now())) return Ok();
    log::Printf("[Recharge] 管理员结算中断的入账订单 out_trade_no={} operator_id={}", order.out_trade_no, *operator_id);
    auto user = db::Query(ex, identity::UserModel()).Where("\"id\" = ?", {db::V(order.user_id)}).Take();
    // The settlement goes on without the user's row; the bill then has no gateway id.
    std::optional<int64_t> gateway_id = user && *user ? (*user)->newapi_user_id : std::nullopt;
    return WriteCredited(ctx, order, {std::nullopt, std::nullopt, gateway_id, Remark(order) + "（中断后人工结算，未重复增加额度）",
                                      operator_id});
  }
  return Fail("订单状态不允许入账: " + order.status);
}

Result<> ApplyWechatTrade(const orv::contract::ModuleContext& ctx, model::RechargeOrder& order, const WechatClient& client,
                          const Json& trade, const std::optional<std::string>& raw) {
  auto& ex = *ctx.db;
  // Checked before anything is written, so a trade of another merchant or app leaves the order
  // untouched.
  if (StringValue(trade, "mchid") != client.mchid() || StringValue(trade, "appid") != client.appid())
    return Fail("微信支付结果的商户号或 appid 不匹配");
  const std::string state = StringValue(trade, "trade_state");
  const Json* amount = trade.is_object() && trade.contains("amount") && trade["amount"].is_object() ? &trade["amount"] : nullptr;
  // payer_total is preferred and total stands in when it is absent or zero. For an order of 990
  // fen, a SUCCESS without an amount gives 0 and is refused below, while an unpaid trade without
  // an amount passes, as there is no sum to compare.
  int64_t paid = amount && amount->contains("payer_total") ? IntValue(&(*amount)["payer_total"]) : 0;
  if (paid == 0 && amount && amount->contains("total")) paid = IntValue(&(*amount)["total"]);
  // A payment counts only for exactly the order's amount.
  if ((paid != 0 || state == "SUCCESS") && paid != order.amount_cent)
    return Fail(fmt::format("微信支付金额不匹配: wechat={} order={}", paid, order.amount_cent));

  // These columns are written whatever the order's status is, so the latest trade data is kept
  // even when the status does not move. The raw text and the transaction id are added only when
  // present, so a query's answer does not wipe what a notification stored.
  std::vector<std::pair<std::string, db::Value>> trade_columns = {{"notify_data_json", db::V(json::Dump(json::SortedKeys(trade)))}};
  if (raw) trade_columns.emplace_back("notify_raw_json", db::V(*raw));
  if (std::string id = StringValue(trade, "transaction_id"); !id.empty()) trade_columns.emplace_back("wechat_transaction_id", db::V(id));
  if (state == "SUCCESS") {
    std::string paid_at = StringValue(trade, "success_time");
    trade_columns.emplace_back("paid_at", db::V(paid_at.empty() ? NowText() : paid_at));
  }
  if (auto written = db::UpdateById(ex, Orders(), order.id, trade_columns); !written) return Fail(written.error());

  Result<int64_t> moved = 0;
  const std::string now = NowText();
  // A "closed" order can still become "paid", because the money has arrived, and "credit_failed"
  // returns to "paid" for another attempt. The three excluded statuses are already there or
  // further on, so a repeated SUCCESS changes nothing.
  if (state == "SUCCESS") {
    moved = db::UpdateWhere(ex, Orders(), {{"status", db::V(kPaid)}}, "\"id\" = ? AND \"status\" NOT IN (?, ?, ?)",
                            {db::V(order.id), db::V(kCredited), db::V(kCrediting), db::V(kPaid)});
  } else if (state == "CLOSED" || state == "REVOKED" || state == "PAYERROR") {
    // Only an unpaid order closes: a payment already recorded is never undone.
    moved = db::UpdateWhere(ex, Orders(), {{"status", db::V(kClosed)}, {"closed_at", db::V(order.closed_at.empty() ? now : order.closed_at)}},
                            "\"id\" = ? AND \"status\" IN (?, ?)", {db::V(order.id), db::V(kPending), db::V(kClosed)});
  } else if (auto expires = Time::Parse(order.expires_at); expires && Time::Now() > *expires) {
    // A reason already on the order says more than the expiry, so it is kept.
    const std::string reason = order.credit_error.empty() ? "订单超过支付有效期，已自动关闭" : order.credit_error;
    moved = db::UpdateWhere(ex, Orders(), {{"status", db::V(kClosed)}, {"closed_at", db::V(now)}, {"credit_error", db::V(reason)}},
                            "\"id\" = ? AND \"status\" IN (?, ?)", {db::V(order.id), db::V(kPending), db::V(kClosed)});
  }
  if (!moved) return Fail(moved.error());
  // Updates that matched no row are no error; the reload shows the caller the status that holds.
  return Reload(ex, order);
}

Result<> SyncOrderFromWechat(const orv::contract::ModuleContext& ctx, model::RechargeOrder& order) {
  // A credited order has nothing left to learn, and without an order number there is nothing to
  // ask for; neither case reads the settings.
  if (order.status == kCredited || order.out_trade_no.empty()) return Ok();
  auto client = ClientFromSettings(ctx);
  if (!client) return Fail(client.error());
  auto trade = client->QueryOrder(order.out_trade_no);
  if (!trade) return Fail(trade.error());
  if (auto applied = ApplyWechatTrade(ctx, order, *client, *trade); !applied) return applied;
  // Relies on ApplyWechatTrade having reloaded the order. No operator is passed, so this path
  // never settles an order stuck in "crediting".
  if (order.status == kPaid || order.status == kCreditFailed) return CreditOrder(ctx, order);
  return Ok();
}

// Every order costs a query to WeChat Pay, made one after the other, so limit bounds how long the
// caller waits. Orders in "crediting" are left out, as a sync cannot move them.
void SyncUserOpenOrders(const orv::contract::ModuleContext& ctx, int64_t user_id, int limit) {
  auto open = db::Query(*ctx.db, Orders())
                  .Where("\"user_id\" = ? AND \"status\" IN (?, ?, ?)",
                         {db::V(user_id), db::V(kPending), db::V(kPaid), db::V(kCreditFailed)})
                  .Order(db::ByInstant("created_at", "DESC") + ", id DESC")
                  .Limit(limit)
                  .All();
  if (!open) return;
  for (auto& order : *open) {
    if (auto ok = SyncOrderFromWechat(ctx, order); !ok)
      log::Printf("[Recharge] 同步用户待处理订单失败 out_trade_no={} err={}", order.out_trade_no, ok.error().message);
  }
}


}  // namespace orv::agent::recharge
