#include "modules/agent/model/billing.h"

#include "common/record/json_text.h"

namespace orv::agent::model {

Json NewAPIModel::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["model_name"] = model_name;
  j["model_type"] = model_type;
  j["vendor_name"] = vendor_name;
  j["tags"] = record::JsonTextArray(tags_json);
  j["available"] = available;
  j["synced_at"] = json::OrNull(synced_at);
  return j;
}

const db::Model<NewAPIModel>& NewAPIModelModel() {
  using N = NewAPIModel;
  static const auto m = db::Model<N>("newapi_models")
      .Standard(&N::id, &N::created_at, &N::updated_at)
      .Col("model_name", &N::model_name, {.sql_type = "varchar(200)", .not_null = true, .unique_index = true})
      .Col("model_type", &N::model_type, {.sql_type = "varchar(50)"})
      .Col("vendor_name", &N::vendor_name, {.sql_type = "varchar(100)"})
      .Col("tags_json", &N::tags_json, {.sql_type = "text"})
      .Col("available", &N::available, {.default_sql = "true"})
      .Col("synced_at", &N::synced_at);
  return m;
}

Json RechargePlan::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["name"] = name;
  j["description"] = description;
  j["amount_cent"] = amount_cent;
  j["quota_amount"] = quota_amount;
  j["sort_order"] = sort_order;
  j["enabled"] = enabled;
  j["created_by"] = json::OrNull(created_by);
  j["updated_by"] = json::OrNull(updated_by);
  return j;
}

const db::Model<RechargePlan>& RechargePlanModel() {
  using P = RechargePlan;
  static const auto m = db::Model<P>("recharge_plans")
      .Standard(&P::id, &P::created_at, &P::updated_at)
      .Col("name", &P::name, {.sql_type = "varchar(120)", .not_null = true})
      .Col("description", &P::description, {.sql_type = "varchar(255)"})
      .Col("amount_cent", &P::amount_cent, {.not_null = true, .default_sql = "0"})
      .Col("quota_amount", &P::quota_amount, {.not_null = true, .default_sql = "0"})
      .Col("sort_order", &P::sort_order, {.not_null = true, .default_sql = "0"})
      .Col("enabled", &P::enabled, {.not_null = true, .default_sql = "true"})
      .Col("created_by", &P::created_by)
      .Col("updated_by", &P::updated_by);
  return m;
}

Json RechargeOrder::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["user_id"] = user_id;
  j["plan_id"] = plan_id;
  j["out_trade_no"] = out_trade_no;
  j["wechat_transaction_id"] = json::OrNull(wechat_transaction_id);
  j["amount_cent"] = amount_cent;
  j["quota_amount"] = quota_amount;
  j["status"] = status;
  j["pay_channel"] = pay_channel;
  j["code_url"] = code_url;
  j["prepay_id"] = prepay_id;
  j["expires_at"] = expires_at;
  j["paid_at"] = paid_at;
  j["credited_at"] = credited_at;
  j["closed_at"] = closed_at;
  j["credit_error"] = credit_error;
  j["notify_raw"] = record::JsonTextValue(notify_raw_json);
  j["notify_data"] = record::JsonTextValue(notify_data_json);
  j["remark"] = remark;
  return j;
}

const db::Model<RechargeOrder>& RechargeOrderModel() {
  using O = RechargeOrder;
  static const auto m = db::Model<O>("recharge_orders")
      .Standard(&O::id, &O::created_at, &O::updated_at)
      .Col("user_id", &O::user_id, {.not_null = true, .index = true})
      .Col("plan_id", &O::plan_id, {.not_null = true, .index = true})
      .Col("out_trade_no", &O::out_trade_no, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true})
      .Col("wechat_transaction_id", &O::wechat_transaction_id, {.sql_type = "varchar(80)", .unique_index = true})
      .Col("amount_cent", &O::amount_cent, {.not_null = true})
      .Col("quota_amount", &O::quota_amount, {.not_null = true})
      .Col("status", &O::status, {.sql_type = "varchar(32)", .not_null = true, .default_sql = "'pending'", .index = true})
      .Col("pay_channel", &O::pay_channel,
           {.sql_type = "varchar(32)", .not_null = true, .default_sql = "'wechat_native'"})
      .Col("code_url", &O::code_url, {.sql_type = "text"})
      .Col("prepay_id", &O::prepay_id, {.sql_type = "varchar(128)"})
      .Col("expires_at", &O::expires_at, {.sql_type = "varchar(32)"})
      .Col("paid_at", &O::paid_at, {.sql_type = "varchar(32)"})
      .Col("credited_at", &O::credited_at, {.sql_type = "varchar(32)"})
      .Col("closed_at", &O::closed_at, {.sql_type = "varchar(32)"})
      .Col("credit_error", &O::credit_error, {.sql_type = "text"})
      .Col("notify_raw_json", &O::notify_raw_json, {.sql_type = "text"})
      .Col("notify_data_json", &O::notify_data_json, {.sql_type = "text"})
      .Col("remark", &O::remark, {.sql_type = "text"});
  return m;
}

Json QuotaBill::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["user_id"] = user_id;
  j["order_id"] = json::OrNull(order_id);
  j["bill_type"] = bill_type;
  j["direction"] = direction;
  j["quota_amount"] = quota_amount;
  j["before_quota"] = json::OrNull(before_quota);
  j["after_quota"] = json::OrNull(after_quota);
  j["newapi_user_id"] = json::OrNull(new_api_user_id);
  j["operation_status"] = operation_status;
  j["remark"] = remark;
  j["operator_id"] = json::OrNull(operator_id);
  return j;
}

const db::Model<QuotaBill>& QuotaBillModel() {
  using B = QuotaBill;
  static const auto m = db::Model<B>("quota_bills")
      .Standard(&B::id, &B::created_at, &B::updated_at)
      .Col("user_id", &B::user_id, {.not_null = true, .index = true})
      .Col("order_id", &B::order_id, {.index = true})
      .Col("bill_type", &B::bill_type,
           {.sql_type = "varchar(32)", .not_null = true, .default_sql = "'recharge'", .index = true})
      .Col("direction", &B::direction, {.sql_type = "varchar(16)", .not_null = true, .default_sql = "'income'"})
      .Col("quota_amount", &B::quota_amount, {.not_null = true})
      .Col("before_quota", &B::before_quota)
      .Col("after_quota", &B::after_quota)
      .Col("new_api_user_id", &B::new_api_user_id)
      .Col("operation_status", &B::operation_status,
           {.sql_type = "varchar(32)", .not_null = true, .default_sql = "'success'"})
      .Col("remark", &B::remark, {.sql_type = "text"})
      .Col("operator_id", &B::operator_id)
      .Index("uq_quota_bills_order_type", {"order_id", "bill_type"}, true);
  return m;
}

}  // namespace orv::agent::model
