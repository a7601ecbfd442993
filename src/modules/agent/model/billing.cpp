/*
 * Maps the model gateway's catalogue and the recharge records onto their tables. For each record a
 * Fields overload gives column options (SQL type, NOT NULL, defaults, indexes, JSON shape), and a
 * model function ties the described record to its table name. Both hold their result in a
 * function-local static, built once on the first call, even when threads race to it, and handed
 * out by reference until the program ends.
 */
#include "modules/agent/model/billing.h"

namespace orv::agent::model {

// The pointer only picks the overload and is never read, so a null one will do. Members left out
// of the list, such as synced_at, get no options here.
const db::RecordFields<NewAPIModel>& Fields(const NewAPIModel*) {
  using N = NewAPIModel;
  static const db::RecordFields<N> f = {
      {&N::model_name, {.sql_type = "varchar(200)", .not_null = true, .unique_index = true}},
      {&N::model_type, {.sql_type = "varchar(50)"}},
      {&N::vendor_name, {.sql_type = "varchar(100)"}},
      {&N::tags_json, {.sql_type = "text", .json = db::JsonAs::kArray}},
      {&N::available, {.has_default = true}},
  };
  return f;
}

const db::Model<NewAPIModel>& NewAPIModelModel() {
  static const auto m = db::Model<NewAPIModel>::Described("newapi_models");
  return m;
}

const db::RecordFields<RechargePlan>& Fields(const RechargePlan*) {
  using P = RechargePlan;
  static const db::RecordFields<P> f = {
      {&P::name, {.sql_type = "varchar(120)", .not_null = true}},
      {&P::description, {.sql_type = "varchar(255)"}},
      {&P::amount_cent, {.not_null = true, .has_default = true}},
      {&P::quota_amount, {.not_null = true, .has_default = true}},
      {&P::sort_order, {.not_null = true, .has_default = true}},
      {&P::enabled, {.not_null = true, .has_default = true}},
  };
  return f;
}

const db::Model<RechargePlan>& RechargePlanModel() {
  static const auto m = db::Model<RechargePlan>::Described("recharge_plans");
  return m;
}

// Each order needs its own out_trade_no, which is unique and NOT NULL. wechat_transaction_id is
// unique too but may be NULL, and SQLite counts NULLs as distinct, so many orders can stand
// without one. The defaults are SQL text, hence the inner quotes around 'pending'.
const db::RecordFields<RechargeOrder>& Fields(const RechargeOrder*) {
  using O = RechargeOrder;
  static const db::RecordFields<O> f = {
      {&O::user_id, {.not_null = true, .index = true}},
      {&O::plan_id, {.not_null = true, .index = true}},
      {&O::out_trade_no, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true}},
      {&O::wechat_transaction_id, {.sql_type = "varchar(80)", .unique_index = true}},
      {&O::amount_cent, {.not_null = true}},
      {&O::quota_amount, {.not_null = true}},
      {&O::status, {.sql_type = "varchar(32)", .not_null = true, .default_sql = "'pending'", .index = true}},
      {&O::pay_channel, {.sql_type = "varchar(32)", .not_null = true, .default_sql = "'wechat_native'"}},
      {&O::code_url, {.sql_type = "text"}},
      {&O::prepay_id, {.sql_type = "varchar(128)"}},
      {&O::expires_at, {.sql_type = "varchar(32)"}},
      {&O::paid_at, {.sql_type = "varchar(32)"}},
      {&O::credited_at, {.sql_type = "varchar(32)"}},
      {&O::closed_at, {.sql_type = "varchar(32)"}},
      {&O::credit_error, {.sql_type = "text"}},
      {&O::notify_raw_json, {.sql_type = "text", .json = db::JsonAs::kAny}},
      {&O::notify_data_json, {.sql_type = "text", .json = db::JsonAs::kAny}},
      {&O::remark, {.sql_type = "text"}},
  };
  return f;
}

const db::Model<RechargeOrder>& RechargeOrderModel() {
  static const auto m = db::Model<RechargeOrder>::Described("recharge_orders");
  return m;
}

// The JSON key of new_api_user_id is set by hand, so renaming the member does not change it.
const db::RecordFields<QuotaBill>& Fields(const QuotaBill*) {
  using B = QuotaBill;
  static const db::RecordFields<B> f = {
      {&B::user_id, {.not_null = true, .index = true}},
      {&B::order_id, {.index = true}},
      {&B::bill_type, {.sql_type = "varchar(32)", .not_null = true, .default_sql = "'recharge'", .index = true}},
      {&B::direction, {.sql_type = "varchar(16)", .not_null = true, .default_sql = "'income'"}},
      {&B::quota_amount, {.not_null = true}},
      {&B::new_api_user_id, {.json_name = "newapi_user_id"}},
      {&B::operation_status, {.sql_type = "varchar(32)", .not_null = true, .default_sql = "'success'"}},
      {&B::remark, {.sql_type = "text"}},
  };
  return f;
}

const db::Model<QuotaBill>& QuotaBillModel() {
  // An order gets at most one bill of each type: after (7, 'recharge') a second insert of that
  // pair fails. Bills without an order hold NULL in order_id, which the index never finds equal,
  // so they may repeat.
  static const auto m = db::Model<QuotaBill>::Described("quota_bills")
      .Index("uq_quota_bills_order_type", {"order_id", "bill_type"}, true);
  return m;
}

}  // namespace orv::agent::model
