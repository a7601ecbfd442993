/*
 * Turns the stored plans, orders and bills into the views the routes answer, and holds the field
 * descriptions that go with those views and with the request bodies. Each Fields overload is
 * chosen by the type of its unnamed pointer parameter, which is never read, and hands out one
 * table. Each ViewOf lets record::Project fill the view from the record, then sets the fields the
 * record holds in another unit or under another name.
 */
#include "modules/agent/recharge/answers.h"

#include "common/record/answers.h"
#include "modules/agent/model/billing.h"

namespace orv::agent::recharge {

const db::RecordFields<PlanView>& Fields(const PlanView*) {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and later calls build nothing; the language makes this first construction safe when threads
  // meet here.
  static const db::RecordFields<PlanView> f = {
      {&PlanView::amount_cent, {.doc = "the price in fen"}},
      {&PlanView::amount_yuan, {.doc = "the price in yuan, amount_cent / 100"}},
      {&PlanView::quota_amount, {.doc = "the gateway quota bought, in yuan (one yuan is 500000 quota units)"}},
  };
  return f;
}

PlanView ViewOf(const model::RechargePlan& plan) {
  PlanView v = record::Project<PlanView>(plan);
  // The record holds whole fen, so the yuan figure is derived here and never stored: 990 fen give
  // 9.9. Dividing as double keeps the fraction that an integer division would drop.
  v.amount_yuan = static_cast<double>(plan.amount_cent) / 100;
  return v;
}

// One body serves both creation and change, so the differing rules are only told here;
// AdminCreatePlan and AdminUpdatePlan carry them out. The name's length limit is taken from the
// plan model's own, so the two cannot drift apart.
const db::RecordFields<PlanBody>& Fields(const PlanBody*) {
  static const db::RecordFields<PlanBody> f = {
      {&PlanBody::name,
       {.doc = "required on creation; an empty name keeps the plan's on a change",
        .max_length = db::TextLimitOf(&model::RechargePlan::name)}},
      {&PlanBody::description, {.doc = "replaced on every change (absent clears it)"}},
      {&PlanBody::amount_yuan,
       {.doc = "the price in yuan, above 0 on creation; stored as whole fen rounded half up; 0 keeps the price on a "
               "change"}},
      {&PlanBody::quota_amount, {.doc = "the quota in yuan, above 0 on creation; 0 keeps it on a change"}},
      {&PlanBody::sort_order, {.doc = "the lists' order, ascending; replaced on every change (absent gives 0)"}},
      {&PlanBody::enabled, {.doc = "true when absent on creation; absent keeps it on a change"}},
  };
  return f;
}

// The status values repeat the constants in orders.h, so a status added there has to be listed
// here as well.
const db::RecordFields<OrderView>& Fields(const OrderView*) {
  static const db::RecordFields<OrderView> f = {
      {&OrderView::out_trade_no, {.doc = "the merchant order number, \"RC\" and digits"}},
      {&OrderView::wechat_transaction_id, {.doc = "the payment platform's transaction id, once known"}},
      {&OrderView::amount_yuan, {.doc = "amount_cent / 100"}},
      {&OrderView::status,
       {.doc = "pending: waiting for the payment; paid: paid, not credited yet; crediting: being credited; credited: "
               "the quota was added; credit_failed: paid, the credit failed (an administrator may retry); closed: "
               "not paid, or paid too late, or the order could not be placed (credit_error says why)",
        .values = {"pending", "paid", "crediting", "credited", "credit_failed", "closed"}}},
      {&OrderView::pay_channel, {.values = {"wechat_native"}}},
      {&OrderView::code_url, {.doc = "the content of the payment code to show"}},
      {&OrderView::expires_at, {.doc = "RFC 3339 local time, 30 minutes after the order was placed"}},
      {&OrderView::paid_at, {.doc = "\"\" until paid"}},
      {&OrderView::credited_at, {.doc = "\"\" until credited"}},
      {&OrderView::closed_at, {.doc = "\"\" unless closed"}},
      {&OrderView::needs_attention,
       {.omit_absent = true,
        .doc = "administrators' list only: the order has stayed in \"crediting\" for ten minutes; a retry settles it "
               "without crediting the gateway again"}},
  };
  return f;
}

// needs_attention stays absent in this view and is then left out of the JSON; AdminOrderView fills
// it for the administrators' list.
OrderView ViewOf(const model::RechargeOrder& order) {
  OrderView v = record::Project<OrderView>(order);
  v.amount_yuan = static_cast<double>(order.amount_cent) / 100;
  return v;
}

const db::RecordFields<OrderBody>& Fields(const OrderBody*) {
  static const db::RecordFields<OrderBody> f = {
      {&OrderBody::plan_id, {.doc = "an enabled plan's id", .required = true}},
  };
  return f;
}

// The three lists with a single value match what WriteCredited puts on every bill it writes.
const db::RecordFields<BillView>& Fields(const BillView*) {
  static const db::RecordFields<BillView> f = {
      {&BillView::bill_type, {.values = {"recharge"}}},
      {&BillView::direction, {.values = {"income"}}},
      {&BillView::before_quota, {.doc = "the gateway balance before the credit"}},
      {&BillView::after_quota, {.doc = "the gateway balance after it"}},
      {&BillView::newapi_user_id, {.doc = "the user's account id at the model gateway"}},
      {&BillView::operation_status, {.values = {"success"}}},
      {&BillView::operator_id, {.doc = "the administrator whose retry credited the order; null otherwise"}},
  };
  return f;
}

BillView ViewOf(const model::QuotaBill& bill) {
  BillView v = record::Project<BillView>(bill);
  // Set by hand because the record spells this field differently (new_api_user_id); it is null
  // when the bill has no gateway id.
  v.newapi_user_id = bill.new_api_user_id;
  return v;
}

const db::RecordFields<NotifyAnswer>& Fields(const NotifyAnswer*) {
  static const db::RecordFields<NotifyAnswer> f = {
      {&NotifyAnswer::code,
       {.doc = "\"SUCCESS\" with status 200; \"FAIL\" with status 400 for a notice that is none or whose signature "
               "or encryption does not hold, else with status 500 (the platform sends again)",
        .values = {"SUCCESS", "FAIL"}}},
      {&NotifyAnswer::detail, {.omit_absent = true, .doc = "FAIL: the message again"}},
  };
  return f;
}

}  // namespace orv::agent::recharge
