/*
 * Declares the plain records behind the model catalogue and the recharge tables, with the
 * functions that map them. Each record goes through BOOST_DESCRIBE_STRUCT, which makes its member
 * list readable at compile time, and has a Fields overload for column options and a model function
 * for its table. A member added to a record has to be added to its describe list as well, or code
 * that walks the description will not see it.
 */
#pragma once
// newapi_models, recharge_plans, recharge_orders and quota_bills.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::model {

// A model offered by the model gateway.
struct NewAPIModel {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string model_name;
  std::string model_type;
  std::string vendor_name;
  std::string tags_json;  // array of tags
  bool available = true;
  // Empty while no time is recorded, which a plain Time could not tell from a real one.
  std::optional<Time> synced_at;
};
BOOST_DESCRIBE_STRUCT(NewAPIModel, (),
                      (id, created_at, updated_at, model_name, model_type, vendor_name, tags_json, available,
                      synced_at))
const db::RecordFields<NewAPIModel>& Fields(const NewAPIModel*);
const db::Model<NewAPIModel>& NewAPIModelModel();

struct RechargePlan {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string name;
  std::string description;
  // A whole number, so sums and comparisons are exact, unlike the double in quota_amount.
  int64_t amount_cent = 0;
  double quota_amount = 0;
  int64_t sort_order = 0;
  bool enabled = true;
  std::optional<int64_t> created_by;
  std::optional<int64_t> updated_by;
};
BOOST_DESCRIBE_STRUCT(RechargePlan, (),
                      (id, created_at, updated_at, name, description, amount_cent, quota_amount, sort_order, enabled,
                      created_by, updated_by))
const db::RecordFields<RechargePlan>& Fields(const RechargePlan*);
const db::Model<RechargePlan>& RechargePlanModel();

// The *_at columns other than created_at/updated_at are text, not timestamps.
struct RechargeOrder {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t user_id = 0;
  int64_t plan_id = 0;
  std::string out_trade_no;
  // Must stay empty, not "", while there is no transaction: the column is unique, and a second
  // order with "" would be refused, whereas NULLs do not collide.
  std::optional<std::string> wechat_transaction_id;
  int64_t amount_cent = 0;
  double quota_amount = 0;
  std::string status;
  std::string pay_channel;
  std::string code_url;
  std::string prepay_id;
  std::string expires_at;
  std::string paid_at;
  std::string credited_at;
  std::string closed_at;
  std::string credit_error;
  std::string notify_raw_json;   // the raw payment notification
  std::string notify_data_json;  // its decrypted content
  std::string remark;
};
BOOST_DESCRIBE_STRUCT(RechargeOrder, (),
                      (id, created_at, updated_at, user_id, plan_id, out_trade_no, wechat_transaction_id, amount_cent,
                      quota_amount, status, pay_channel, code_url, prepay_id, expires_at, paid_at, credited_at,
                      closed_at, credit_error, notify_raw_json, notify_data_json, remark))
const db::RecordFields<RechargeOrder>& Fields(const RechargeOrder*);
const db::Model<RechargeOrder>& RechargeOrderModel();

struct QuotaBill {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t user_id = 0;
  // Empty for a bill that belongs to no order; such bills are not held to one per order and type.
  std::optional<int64_t> order_id;
  std::string bill_type;
  std::string direction;
  double quota_amount = 0;
  // Optional, as is after_quota, so that an unknown quota is not mistaken for a quota of 0.
  std::optional<double> before_quota;
  std::optional<double> after_quota;
  std::optional<int64_t> new_api_user_id;
  std::string operation_status;
  std::string remark;
  std::optional<int64_t> operator_id;
};
BOOST_DESCRIBE_STRUCT(QuotaBill, (),
                      (id, created_at, updated_at, user_id, order_id, bill_type, direction, quota_amount, before_quota,
                      after_quota, new_api_user_id, operation_status, remark, operator_id))
const db::RecordFields<QuotaBill>& Fields(const QuotaBill*);
const db::Model<QuotaBill>& QuotaBillModel();

}  // namespace orv::agent::model
